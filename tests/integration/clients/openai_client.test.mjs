// Drives the built varnhold binary with real clients: the official OpenAI library for
// Node.js over HTTP/1.1 and curl over HTTP/2 (prior knowledge), against a fake
// OpenAI-compatible upstream served by this file. Everything stays on 127.0.0.1.
//
// Run: node --test openai_client.test.mjs (VARNHOLD_BINARY names the executable).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startVarnhold, stopVarnhold } from './varnhold_process.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

let OpenAI;
let RateLimitError;
let NotFoundError;
try {
  ({ default: OpenAI, RateLimitError, NotFoundError } = await import('openai'));
} catch (error) {
  throw new Error(
    `the "openai" package is not installed in ${here}/node_modules; ` +
      `run ${here}/install.sh (npm ci) first (${error.message})`,
  );
}

const STEP_TIMEOUT_MS = 30_000;
const CLIENT_KEY = 'sk-client-test-0123456789';
const UPSTREAM_KEY = 'sk-upstream-test-9876543210';
const LOCAL_MODEL = 'local-test-model';
const REMOTE_MODEL = 'fake-remote-model'; // listed by no upstream entry: goes to server.upstream_url
const ROUTED_MODEL = 'fake-routed-model'; // listed by the upstreams entry, sent with its key
const LIMITED_MODEL = 'fake-rate-limited'; // the fake answers 429 for this one
const POEM = [{ role: 'user', content: 'Please write a poem about the sea' }];

// What the fake upstream answers.
const NON_STREAM_USAGE = { prompt_tokens: 13, completion_tokens: 21, total_tokens: 34 };
const STREAM_USAGE = { prompt_tokens: 17, completion_tokens: 5, total_tokens: 22 };
const STREAM_TEXT = ['The', ' sea', ' is', ' wide'];
const RATE_LIMIT_BODY = JSON.stringify({
  error: {
    message: 'Rate limit reached for fake-rate-limited',
    type: 'requests',
    param: null,
    code: 'rate_limit_exceeded',
  },
});

function completionBody(model) {
  return JSON.stringify({
    id: 'chatcmpl-fake-1',
    object: 'chat.completion',
    created: 1700000001,
    model,
    choices: [
      {
        index: 0,
        message: { role: 'assistant', content: 'Waves fold into waves.' },
        finish_reason: 'stop',
      },
    ],
    usage: NON_STREAM_USAGE,
  });
}

// Answers of the other endpoints, which varnhold forwards as they are.
const EMBEDDING_USAGE = { prompt_tokens: 8, total_tokens: 8 };
const COMPLETION_USAGE = { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 };
const RESPONSE_USAGE = { input_tokens: 11, output_tokens: 4, total_tokens: 15 };
const COMPLETION_TEXT = ['Hel', 'lo', ' there'];

function forwardedAnswer(url, body) {
  if (url === '/v1/embeddings') {
    return {
      json: {
        object: 'list',
        data: [{ object: 'embedding', index: 0, embedding: [0.25, -0.5] }],
        model: body.model,
        usage: EMBEDDING_USAGE,
      },
    };
  }
  if (url === '/v1/completions' && body.stream === true) {
    const event = (text, finish) => ({
      id: 'cmpl-fake-2',
      object: 'text_completion',
      created: 1700000003,
      model: body.model,
      choices: [{ index: 0, text, finish_reason: finish, logprobs: null }],
    });
    const events = COMPLETION_TEXT.map((text, i) => event(text, i === COMPLETION_TEXT.length - 1 ? 'stop' : null));
    events.push({ ...event('', null), choices: [], usage: COMPLETION_USAGE });
    return { events: [...events.map((e) => `data: ${JSON.stringify(e)}\n\n`), 'data: [DONE]\n\n'] };
  }
  if (url === '/v1/completions') {
    return {
      json: {
        id: 'cmpl-fake-1',
        object: 'text_completion',
        created: 1700000003,
        model: body.model,
        choices: [{ index: 0, text: COMPLETION_TEXT.join(''), finish_reason: 'stop', logprobs: null }],
        usage: COMPLETION_USAGE,
      },
    };
  }
  if (url === '/v1/responses') {
    return {
      json: {
        id: 'resp_fake_1',
        object: 'response',
        created_at: 1700000004,
        status: 'completed',
        model: body.model,
        output: [
          {
            type: 'message',
            id: 'msg_fake_1',
            status: 'completed',
            role: 'assistant',
            content: [{ type: 'output_text', text: 'Answered remotely.', annotations: [] }],
          },
        ],
        usage: RESPONSE_USAGE,
      },
    };
  }
  return null;
}

// The SSE events of one streamed answer, each written as its own chunk.
function streamEvents(model) {
  const chunk = (delta, finish) => ({
    id: 'chatcmpl-fake-2',
    object: 'chat.completion.chunk',
    created: 1700000002,
    model,
    choices: [{ index: 0, delta, finish_reason: finish }],
  });
  const events = [chunk({ role: 'assistant', content: '' }, null)];
  for (const piece of STREAM_TEXT) events.push(chunk({ content: piece }, null));
  events.push(chunk({}, 'stop'));
  events.push({ ...chunk({}, null), choices: [], usage: STREAM_USAGE });
  return [...events.map((e) => `data: ${JSON.stringify(e)}\n\n`), 'data: [DONE]\n\n'];
}

// Fake OpenAI-compatible upstream: records every request it receives.
function startFakeUpstream() {
  const received = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (part) => parts.push(part));
    req.on('end', async () => {
      const text = Buffer.concat(parts).toString('utf8');
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {
        // recorded as null; the assertions on the request will show it
      }
      received.push({ method: req.method, url: req.url, headers: req.headers, body });
      const forwarded = body === null ? null : forwardedAnswer(req.url, body);
      if (forwarded?.json) {
        res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': 'req-fake-forward' });
        res.end(JSON.stringify(forwarded.json));
        return;
      }
      if (forwarded?.events) {
        res.writeHead(200, { 'content-type': 'text/event-stream' });
        for (const event of forwarded.events) {
          res.write(event);
          await sleep(5);
        }
        res.end();
        return;
      }
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions' || body === null) {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: `fake upstream: no route ${req.method} ${req.url}` } }));
        return;
      }
      if (body.model === LIMITED_MODEL) {
        res.writeHead(429, { 'content-type': 'application/json', 'retry-after': '20' });
        res.end(RATE_LIMIT_BODY);
        return;
      }
      if (body.stream === true) {
        res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
        for (const event of streamEvents(body.model)) {
          res.write(event);
          await new Promise((resolve) => setTimeout(resolve, 5));
        }
        res.end();
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': 'req-fake-42' });
      res.end(completionBody(body.model));
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve({ server, received, port: server.address().port }));
  });
}

// A port nothing listens on right now.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function configText({ port, upstreamPort, closedPort }) {
  const base = `http://127.0.0.1:${upstreamPort}/v1`;
  return [
    'server:',
    `  bind: "127.0.0.1:${port}"`,
    `  upstream_url: "${base}"`,
    '  upstream_timeout_secs: 15',
    'llm:',
    `  endpoint: "http://127.0.0.1:${closedPort}/v1/chat/completions"`,
    `  model: "${LOCAL_MODEL}"`,
    'upstreams:',
    '  - name: "fake-routed"',
    `    url: "${base}"`,
    `    api_key: "${UPSTREAM_KEY}"`,
    `    models: ["${ROUTED_MODEL}"]`,
    '',
  ].join('\n');
}

// Runs curl over HTTP/2 without upgrade; returns status line, headers (lower-case names) and body bytes.
function curlH2(urlPath, { json } = {}) {
  const args = ['--http2-prior-knowledge', '-sS', '-i', '-N', '--max-time', '10', '--noproxy', '*'];
  if (json !== undefined) {
    args.push('-H', 'content-type: application/json', '-H', `authorization: Bearer ${CLIENT_KEY}`);
    args.push('--data-binary', JSON.stringify(json));
  }
  args.push(`${ctx.baseUrl}${urlPath}`);
  return new Promise((resolve, reject) => {
    execFile('curl', args, { encoding: 'buffer', timeout: 15_000 }, (error, stdout, stderr) => {
      if (error) {
        reject(new Error(`curl ${args.join(' ')} failed: ${error.message} ${stderr.toString()}`));
        return;
      }
      const split = stdout.indexOf('\r\n\r\n');
      assert.ok(split > 0, `curl output without a header block: ${stdout.toString()}`);
      const [statusLine, ...headerLines] = stdout.subarray(0, split).toString('latin1').split('\r\n');
      const headers = {};
      for (const line of headerLines) {
        const colon = line.indexOf(':');
        headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
      }
      resolve({ statusLine: statusLine.trim(), headers, body: stdout.subarray(split + 4) });
    });
  });
}

async function getStats() {
  const res = await fetch(`${ctx.baseUrl}/stats`, { signal: AbortSignal.timeout(5000) });
  assert.equal(res.status, 200, '/stats status');
  return res.json();
}

// Chat requests this file sent, by the path varnhold takes for them; the last test
// compares them with /stats.
const sent = { remote: 0, remoteStream: 0, perModel: {} };
function countSent(model, kind) {
  sent[kind] += 1;
  const entry = (sent.perModel[model] ??= { requests: 0, stream_requests: 0 });
  entry[kind === 'remote' ? 'requests' : 'stream_requests'] += 1;
}
const usageExpected = { input: 0, output: 0, streamInput: 0, streamOutput: 0 };

const ctx = {};

before(async () => {
  ctx.fake = await startFakeUpstream();
  ctx.dir = await mkdtemp(path.join(os.tmpdir(), 'varnhold-clients-'));
  ({ proc: ctx.proc, baseUrl: ctx.baseUrl } = await startVarnhold(ctx.dir, (port, closedPort) =>
    configText({ port, upstreamPort: ctx.fake.port, closedPort }),
  ));
  ctx.client = new OpenAI({
    baseURL: `${ctx.baseUrl}/v1`,
    apiKey: CLIENT_KEY,
    maxRetries: 0,
    timeout: 15_000,
  });
});

after(async () => {
  await stopVarnhold(ctx.proc);
  if (ctx.fake) await new Promise((resolve) => ctx.fake.server.close(resolve));
  if (ctx.dir) await rm(ctx.dir, { recursive: true, force: true });
});

// The last request the fake upstream received.
function lastUpstreamRequest() {
  assert.ok(ctx.fake.received.length > 0, 'the fake upstream received no request');
  return ctx.fake.received.at(-1);
}

test('openai library: models, completions, streaming and a rate limit', { timeout: STEP_TIMEOUT_MS }, async (t) => {
  const client = ctx.client;

  await t.test('models.list shows the local model and the upstream models', async () => {
    const page = await client.models.list();
    const owners = Object.fromEntries(page.data.map((m) => [m.id, m.owned_by]));
    assert.deepEqual(owners, { [LOCAL_MODEL]: 'varnhold-local', [ROUTED_MODEL]: 'fake-routed' });
    assert.ok(page.data.every((m) => m.object === 'model' && m.created === 1700000000), JSON.stringify(page.data));
  });

  await t.test('non-streaming completion returns what the upstream sent', async () => {
    countSent(REMOTE_MODEL, 'remote');
    usageExpected.input += NON_STREAM_USAGE.prompt_tokens;
    usageExpected.output += NON_STREAM_USAGE.completion_tokens;
    const { data, response } = await client.chat.completions
      .create({ model: REMOTE_MODEL, messages: POEM })
      .withResponse();
    assert.equal(data.choices[0].message.content, 'Waves fold into waves.');
    assert.deepEqual(data.usage, NON_STREAM_USAGE);
    assert.equal(response.headers.get('x-varnhold-request-id'), 'req-fake-42', 'upstream request id echoed');

    const forwarded = lastUpstreamRequest();
    assert.equal(forwarded.headers.authorization, `Bearer ${CLIENT_KEY}`, 'client key passed through');
    assert.deepEqual(forwarded.body.messages, POEM);
    assert.equal(forwarded.body.model, REMOTE_MODEL);
  });

  await t.test('streaming completion is read to its end with the usage chunk', async () => {
    countSent(ROUTED_MODEL, 'remoteStream');
    usageExpected.streamInput += STREAM_USAGE.prompt_tokens;
    usageExpected.streamOutput += STREAM_USAGE.completion_tokens;
    const stream = await client.chat.completions.create({
      model: ROUTED_MODEL,
      messages: POEM,
      stream: true,
      stream_options: { include_usage: true },
    });
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);

    const text = chunks.map((c) => c.choices[0]?.delta?.content ?? '').join('');
    assert.equal(text, STREAM_TEXT.join(''));
    const last = chunks.at(-1);
    assert.deepEqual(last.choices, [], 'the final chunk carries no choices');
    assert.deepEqual(last.usage, STREAM_USAGE);
    assert.equal(chunks.filter((c) => c.usage).length, 1, 'exactly one usage chunk');

    const forwarded = lastUpstreamRequest();
    assert.equal(forwarded.headers.authorization, `Bearer ${UPSTREAM_KEY}`, 'configured key wins');
    assert.deepEqual(forwarded.body.stream_options, { include_usage: true });
  });

  await t.test('an upstream 429 surfaces as RateLimitError, plain and streaming', async () => {
    for (const stream of [false, true]) {
      countSent(LIMITED_MODEL, stream ? 'remoteStream' : 'remote');
      await assert.rejects(
        client.chat.completions.create({ model: LIMITED_MODEL, messages: POEM, stream }),
        (error) => {
          assert.ok(error instanceof RateLimitError, `stream=${stream}: got ${error?.constructor?.name}: ${error}`);
          assert.equal(error.status, 429);
          assert.equal(error.code, 'rate_limit_exceeded', `stream=${stream}: upstream error body kept`);
          assert.match(error.message, /Rate limit reached for fake-rate-limited/);
          return true;
        },
      );
    }
  });
});

test('curl over HTTP/2 with prior knowledge', { timeout: STEP_TIMEOUT_MS }, async (t) => {
  await t.test('/health', async () => {
    const res = await curlH2('/health');
    assert.equal(res.statusLine, 'HTTP/2 200');
    assert.match(res.headers['content-type'], /^application\/json/);
    assert.equal(res.body.toString(), '{"service":"varnhold","status":"healthy","version":"0.1.0"}');
  });

  await t.test('/v1/models', async () => {
    const res = await curlH2('/v1/models');
    assert.equal(res.statusLine, 'HTTP/2 200');
    const list = JSON.parse(res.body.toString());
    assert.equal(list.object, 'list');
    assert.deepEqual(
      list.data.map((m) => [m.id, m.owned_by]),
      [
        [LOCAL_MODEL, 'varnhold-local'],
        [ROUTED_MODEL, 'fake-routed'],
      ],
    );
  });

  await t.test('non-streaming chat passes the upstream body through', async () => {
    countSent(REMOTE_MODEL, 'remote');
    usageExpected.input += NON_STREAM_USAGE.prompt_tokens;
    usageExpected.output += NON_STREAM_USAGE.completion_tokens;
    const res = await curlH2('/v1/chat/completions', { json: { model: REMOTE_MODEL, messages: POEM } });
    assert.equal(res.statusLine, 'HTTP/2 200');
    assert.match(res.headers['content-type'], /^application\/json/);
    assert.equal(res.headers['x-varnhold-request-id'], 'req-fake-42');
    assert.equal(res.body.toString(), completionBody(REMOTE_MODEL), 'body relayed byte for byte');
  });

  await t.test('streaming chat relays the event stream byte for byte', async () => {
    countSent(REMOTE_MODEL, 'remoteStream');
    usageExpected.streamInput += STREAM_USAGE.prompt_tokens;
    usageExpected.streamOutput += STREAM_USAGE.completion_tokens;
    const res = await curlH2('/v1/chat/completions', {
      json: { model: REMOTE_MODEL, messages: POEM, stream: true, stream_options: { include_usage: true } },
    });
    assert.equal(res.statusLine, 'HTTP/2 200');
    assert.equal(res.headers['content-type'], 'text/event-stream');
    assert.equal(res.headers['cache-control'], 'no-cache');
    assert.equal(res.body.toString(), streamEvents(REMOTE_MODEL).join(''));
  });

  await t.test('a stream the client asked no usage of comes without the usage chunk', async () => {
    countSent(REMOTE_MODEL, 'remoteStream');
    usageExpected.streamInput += STREAM_USAGE.prompt_tokens;
    usageExpected.streamOutput += STREAM_USAGE.completion_tokens;
    const res = await curlH2('/v1/chat/completions', {
      json: { model: REMOTE_MODEL, messages: POEM, stream: true },
    });
    assert.equal(res.statusLine, 'HTTP/2 200');
    const events = streamEvents(REMOTE_MODEL);
    assert.equal(res.body.toString(), [...events.slice(0, -2), events.at(-1)].join(''));
    const forwarded = lastUpstreamRequest();
    assert.deepEqual(forwarded.body.stream_options, { include_usage: true }, 'usage asked for when absent');
  });

  await t.test('an upstream 429 is passed through with its body', async () => {
    countSent(LIMITED_MODEL, 'remote');
    const res = await curlH2('/v1/chat/completions', { json: { model: LIMITED_MODEL, messages: POEM } });
    assert.equal(res.statusLine, 'HTTP/2 429');
    assert.match(res.headers['content-type'], /^application\/json/);
    assert.equal(res.body.toString(), RATE_LIMIT_BODY);
  });
});

test('/stats adds up to the requests sent and shows no credential', { timeout: STEP_TIMEOUT_MS }, async () => {
  const stats = await getStats();
  const chatRequests = sent.remote + sent.remoteStream;
  assert.ok(chatRequests > 0, 'no chat request was sent');
  assert.equal(stats.requests_processed, chatRequests, 'requests_processed');
  assert.equal(stats.remote.requests, sent.remote, 'remote.requests');
  assert.equal(stats.remote.stream_requests, sent.remoteStream, 'remote.stream_requests');
  assert.equal(stats.remote.bypass_requests, 0, 'remote.bypass_requests');
  assert.equal(stats.remote.stream_mid_errors, 0, 'remote.stream_mid_errors');
  assert.equal(stats.remote.input_tokens, usageExpected.input, 'remote.input_tokens');
  assert.equal(stats.remote.output_tokens, usageExpected.output, 'remote.output_tokens');
  assert.equal(stats.remote.stream_input_tokens, usageExpected.streamInput, 'remote.stream_input_tokens');
  assert.equal(stats.remote.stream_output_tokens, usageExpected.streamOutput, 'remote.stream_output_tokens');
  assert.equal(
    stats.remote.total_tokens,
    usageExpected.input + usageExpected.output + usageExpected.streamInput + usageExpected.streamOutput,
    'remote.total_tokens',
  );
  assert.equal(stats.llm.requests + stats.llm.stream_requests, 0, 'nothing went to the local model');

  // Per model: the request counts sent, and tokens that sum to the section totals.
  const perModelCounts = Object.fromEntries(
    Object.entries(stats.per_model).map(([model, m]) => [
      model,
      { requests: m.requests, stream_requests: m.stream_requests },
    ]),
  );
  assert.deepEqual(perModelCounts, sent.perModel, 'per_model request counts');
  const sum = (key) => Object.values(stats.per_model).reduce((total, m) => total + m[key], 0);
  assert.equal(sum('input_tokens'), stats.remote.total_input_tokens, 'per_model input tokens');
  assert.equal(sum('output_tokens'), stats.remote.total_output_tokens, 'per_model output tokens');

  assert.match(ctx.proc.output, /Chat completion request: model=/, 'log output was captured');
  const upstream = stats.upstreams[0];
  assert.equal(upstream.has_api_key, true);
  for (const [where, text] of [
    ['/stats', JSON.stringify(stats)],
    ['the log output', ctx.proc.output],
  ]) {
    for (const key of [CLIENT_KEY, UPSTREAM_KEY]) assert.ok(!text.includes(key), `${where} shows a credential`);
  }
});

// After the /stats check of the chat path, which these forwarded requests would disturb.
test('openai library: the other endpoints through the forward door', { timeout: STEP_TIMEOUT_MS }, async (t) => {
  const client = ctx.client;

  await t.test('models.retrieve answers a listed id and 404s an unknown one', async () => {
    const model = await client.models.retrieve(ROUTED_MODEL);
    assert.equal(model.id, ROUTED_MODEL);
    assert.equal(model.owned_by, 'fake-routed');
    await assert.rejects(client.models.retrieve('no-such-model'), (error) => {
      assert.ok(error instanceof NotFoundError, `got ${error?.constructor?.name}: ${error}`);
      assert.equal(error.code, 'model_not_found');
      assert.equal(error.type, 'invalid_request_error');
      assert.match(error.message, /The model 'no-such-model' does not exist/);
      return true;
    });
  });

  await t.test('embeddings.create reaches the upstream with the client key', async () => {
    const { data, response } = await client.embeddings
      .create({ model: REMOTE_MODEL, input: 'index this code', encoding_format: 'float' })
      .withResponse();
    assert.deepEqual(data.data[0].embedding, [0.25, -0.5]);
    assert.deepEqual(data.usage, EMBEDDING_USAGE);
    assert.equal(response.headers.get('x-request-id'), 'req-fake-forward', 'upstream header kept');
    const forwarded = lastUpstreamRequest();
    assert.equal(forwarded.url, '/v1/embeddings');
    assert.equal(forwarded.headers.authorization, `Bearer ${CLIENT_KEY}`);
    assert.equal(forwarded.body.input, 'index this code');
  });

  await t.test('completions.create, plain and streaming', async () => {
    const plain = await client.completions.create({ model: REMOTE_MODEL, prompt: 'Say hello' });
    assert.equal(plain.choices[0].text, COMPLETION_TEXT.join(''));
    assert.deepEqual(plain.usage, COMPLETION_USAGE);

    const stream = await client.completions.create({
      model: ROUTED_MODEL,
      prompt: 'Say hello',
      stream: true,
      stream_options: { include_usage: true },
    });
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);
    assert.equal(chunks.map((c) => c.choices[0]?.text ?? '').join(''), COMPLETION_TEXT.join(''));
    assert.deepEqual(chunks.at(-1).usage, COMPLETION_USAGE);
    const forwarded = lastUpstreamRequest();
    assert.equal(forwarded.url, '/v1/completions');
    assert.equal(forwarded.headers.authorization, `Bearer ${UPSTREAM_KEY}`, 'the listed upstream\'s key wins');
  });

  await t.test('responses.create for a remote model is relayed from the upstream', async () => {
    const response = await client.responses.create({ model: REMOTE_MODEL, input: 'Where did this come from?' });
    assert.equal(response.output_text, 'Answered remotely.');
    assert.deepEqual(response.usage, RESPONSE_USAGE);
    const forwarded = lastUpstreamRequest();
    assert.equal(forwarded.url, '/v1/responses');
    assert.equal(forwarded.body.input, 'Where did this come from?');
  });

  await t.test('/stats counts each endpoint with its usage', async () => {
    const { endpoints } = await getStats();
    const pick = (e) => ({ requests: e.requests, errors: e.errors, input: e.input_tokens, output: e.output_tokens });
    assert.deepEqual(pick(endpoints['/v1/embeddings']), { requests: 1, errors: 0, input: 8, output: 0 });
    assert.deepEqual(pick(endpoints['/v1/completions']), { requests: 2, errors: 0, input: 6, output: 4 });
    assert.deepEqual(pick(endpoints['/v1/responses']), { requests: 1, errors: 0, input: 11, output: 4 });
  });
});

// The response cache as the official library reads it: a hit is the same completion, whole or
// streamed, and a stored whole answer serves a streaming request as chunks.
test('openai library: answers replayed from the response cache', { timeout: STEP_TIMEOUT_MS }, async () => {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'varnhold-cache-clients-'));
  let proc;
  try {
    let baseUrl;
    ({ proc, baseUrl } = await startVarnhold(dir, (port, closedPort) =>
      configText({ port, upstreamPort: ctx.fake.port, closedPort }) +
        ['cache:', '  mode: exact', `  cache_dir: "${path.join(dir, 'cache')}"`, ''].join('\n'),
    ));
    const client = new OpenAI({ baseURL: `${baseUrl}/v1`, apiKey: CLIENT_KEY, maxRetries: 0, timeout: 15_000 });
    const ask = { model: REMOTE_MODEL, messages: [{ role: 'user', content: 'please write a poem about caching' }] };
    const upstreamBefore = ctx.fake.received.length;

    const first = await client.chat.completions.create(ask).withResponse();
    assert.equal(first.response.headers.get('x-varnhold-cache'), 'miss');
    const again = await client.chat.completions.create(ask).withResponse();
    assert.equal(again.response.headers.get('x-varnhold-cache'), 'hit');
    assert.deepEqual(again.data, first.data, 'the same completion');

    // The stored whole answer, streamed: the library adds the chunks up to the same text.
    let text = '';
    let finish = null;
    for await (const chunk of await client.chat.completions.create({ ...ask, stream: true })) {
      text += chunk.choices[0]?.delta?.content ?? '';
      finish = chunk.choices[0]?.finish_reason ?? finish;
    }
    assert.equal(text, first.data.choices[0].message.content);
    assert.equal(finish, first.data.choices[0].finish_reason);
    assert.equal(ctx.fake.received.length - upstreamBefore, 1, 'one upstream request for all three');
  } finally {
    if (proc) await stopVarnhold(proc);
    await rm(dir, { recursive: true, force: true });
  }
});
