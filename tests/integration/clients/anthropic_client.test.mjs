// Drives the built varnhold binary with Anthropic's official TypeScript library through the
// Messages door: remote requests to a fake Anthropic upstream (byte for byte, credentials by
// the header rules), local ones to a fake chat completions server (translated both ways),
// count_tokens, and the context-overflow fallback. Everything stays on 127.0.0.1.
//
// Run: node --test anthropic_client.test.mjs (VARNHOLD_BINARY names the executable).
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import {
  LOCAL_MODEL,
  LOCAL_TEXT,
  REMOTE_TEXT,
  TOOL_INPUT,
  WEATHER_TOOL,
  startAll,
  stopAll,
} from './anthropic_fakes.mjs';
import { freePort } from './varnhold_process.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
let Anthropic;
try {
  ({ default: Anthropic } = await import('@anthropic-ai/sdk'));
} catch (error) {
  throw new Error(`@anthropic-ai/sdk is not installed in ${here}/node_modules; run ${here}/install.sh (${error.message})`);
}

const STEP_TIMEOUT_MS = 30_000;
const CLIENT_KEY = 'sk-ant-client-0123456789';
const ENTRY_KEY = 'sk-ant-entry-abcdef';
const REMOTE_MODEL = 'claude-remote'; // served by server.anthropic_upstream_url
const KEYED_MODEL = 'claude-keyed'; // served by an api: anthropic entry with its own key
const DEAD_MODEL = 'claude-dead'; // an entry at a closed port
const PROMPT = 'Write a poem about the weather in Oslo';

let ctx = {};

before(async () => {
  ctx = await startAll('anthropic', async ({ anthropic }) => {
    const deadPort = await freePort();
    return {
      upstreams: [
        `{name: keyed, api: anthropic, url: "http://127.0.0.1:${anthropic.port}/", api_key: "${ENTRY_KEY}", models: [${KEYED_MODEL}]}`,
        `{name: dead, api: anthropic, url: "http://127.0.0.1:${deadPort}", models: [${DEAD_MODEL}]}`,
        // An OpenAI entry for the same name must not catch Messages requests.
        `{name: openai-side, url: "http://127.0.0.1:${deadPort}/v1", models: [${REMOTE_MODEL}]}`,
      ],
    };
  });
  // The key as Anthropic's API takes it, in x-api-key (this library sends apiKey as a bearer token).
  ctx.client = new Anthropic({
    apiKey: null,
    authToken: null,
    defaultHeaders: { 'x-api-key': CLIENT_KEY },
    baseURL: ctx.baseUrl,
    maxRetries: 0,
    timeout: STEP_TIMEOUT_MS,
  });
});

after(() => stopAll(ctx));

async function endpointStats() {
  const res = await fetch(`${ctx.baseUrl}/stats`, { signal: AbortSignal.timeout(5000) });
  return (await res.json()).endpoints?.['/v1/messages'] ?? {};
}

// Runs `call`; returns its result and the requests each fake received meanwhile.
async function observed(call) {
  const a = ctx.anthropic.received.length;
  const l = ctx.local.received.length;
  const result = await call();
  return { result, remote: ctx.anthropic.received.slice(a), local: ctx.local.received.slice(l) };
}

const ask = (model, extra = {}) => ({ model, max_tokens: 256, messages: [{ role: 'user', content: PROMPT }], ...extra });

describe('remote route', () => {
  test('messages.create is relayed byte for byte with its query and headers', async () => {
    const { result, remote, local } = await observed(() =>
      ctx.client.messages.create(ask(REMOTE_MODEL, { system: [{ type: 'text', text: 'Be brief.' }] }), {
        query: { beta: 'true' },
        headers: { 'anthropic-beta': 'fake-beta-2025', 'anthropic-version': '2023-06-01' },
      }),
    );
    assert.equal(local.length, 0);
    assert.equal(remote.length, 1);
    assert.equal(remote[0].url, '/v1/messages?beta=true');
    assert.equal(remote[0].headers['anthropic-beta'], 'fake-beta-2025');
    assert.equal(remote[0].headers['anthropic-version'], '2023-06-01');
    assert.deepEqual(remote[0].body, ask(REMOTE_MODEL, { system: [{ type: 'text', text: 'Be brief.' }] }));
    assert.equal(result.content[0].text, REMOTE_TEXT);
    assert.equal(result.usage.cache_read_input_tokens, 5);
  });

  test('messages.stream().finalMessage() counts cumulative usage once, cache tokens included', async () => {
    const before = await endpointStats();
    const message = await ctx.client.messages.stream(ask(REMOTE_MODEL)).finalMessage();
    assert.equal(message.content[0].text, REMOTE_TEXT);
    assert.equal(message.usage.output_tokens, 8);
    const after = await endpointStats();
    assert.equal(after.input_tokens - (before.input_tokens ?? 0), 21);
    assert.equal(after.output_tokens - (before.output_tokens ?? 0), 8);
    assert.equal(after.cache_read_input_tokens - (before.cache_read_input_tokens ?? 0), 5);
    assert.equal(after.cache_creation_input_tokens - (before.cache_creation_input_tokens ?? 0), 3);
  });

  test('credentials: an entry key replaces the client key; otherwise the client key passes', async () => {
    const cases = [
      { model: REMOTE_MODEL, headers: {}, apiKey: CLIENT_KEY, authorization: undefined },
      { model: REMOTE_MODEL, headers: { authorization: 'Bearer client-token' }, apiKey: CLIENT_KEY, authorization: 'Bearer client-token' },
      { model: KEYED_MODEL, headers: {}, apiKey: ENTRY_KEY, authorization: undefined },
      { model: KEYED_MODEL, headers: { authorization: 'Bearer client-token' }, apiKey: ENTRY_KEY, authorization: undefined },
    ];
    for (const c of cases) {
      const { remote } = await observed(() => ctx.client.messages.create(ask(c.model), { headers: c.headers }));
      assert.equal(remote.length, 1, c.model);
      assert.equal(remote[0].headers['x-api-key'], c.apiKey, JSON.stringify(c));
      assert.equal(remote[0].headers.authorization, c.authorization, JSON.stringify(c));
    }
  });

  test('tool-use round trip', async () => {
    const first = await ctx.client.messages.create(ask(REMOTE_MODEL, { tools: [WEATHER_TOOL] }));
    assert.equal(first.stop_reason, 'tool_use');
    const use = first.content.find((b) => b.type === 'tool_use');
    assert.deepEqual(use.input, TOOL_INPUT);
    const second = await ctx.client.messages
      .stream(
        ask(REMOTE_MODEL, {
          tools: [WEATHER_TOOL],
          messages: [
            { role: 'user', content: PROMPT },
            { role: 'assistant', content: first.content },
            { role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: '7 degrees, rain' }] },
          ],
        }),
      )
      .finalMessage();
    assert.equal(second.content[0].text, REMOTE_TEXT);
  });

  test('count_tokens for a remote model is forwarded', async () => {
    const { result, remote } = await observed(() => ctx.client.messages.countTokens({ model: REMOTE_MODEL, messages: [{ role: 'user', content: 'hi' }] }));
    assert.equal(result.input_tokens, 4242);
    assert.equal(remote[0].url, '/v1/messages/count_tokens');
  });

  test('an unreachable upstream is a 502 in Anthropic shape', async () => {
    const res = await fetch(`${ctx.baseUrl}/v1/messages`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'x-api-key': CLIENT_KEY },
      body: JSON.stringify(ask(DEAD_MODEL)),
    });
    assert.equal(res.status, 502);
    const body = await res.json();
    assert.equal(body.type, 'error');
    assert.equal(body.error.type, 'api_error');
    assert.match(body.error.message, /^Upstream error: /);
    assert.ok(!JSON.stringify(body).includes(CLIENT_KEY));
  });
});

describe('local route', () => {
  test('messages.create becomes a chat request and its answer a Message', async () => {
    const { result, remote, local } = await observed(() =>
      ctx.client.messages.create(ask(LOCAL_MODEL, { system: 'Be brief.', stop_sequences: ['END'], temperature: 0.5 })),
    );
    assert.equal(remote.length, 0);
    assert.equal(local.length, 1);
    assert.equal(local[0].url, '/v1/chat/completions');
    assert.equal(local[0].headers['x-api-key'], undefined, 'no credential goes to the local model');
    assert.deepEqual(local[0].body.messages, [
      { role: 'system', content: 'Be brief.' },
      { role: 'user', content: PROMPT },
    ]);
    assert.deepEqual(local[0].body.stop, ['END']);
    assert.equal(local[0].body.max_tokens, 256);
    assert.match(result.id, /^msg_/);
    assert.equal(result.content[0].text, LOCAL_TEXT);
    assert.equal(result.stop_reason, 'end_turn');
    assert.deepEqual(result.usage, { input_tokens: 13, output_tokens: 6 });
  });

  test('messages.stream().finalMessage() gets the Messages events', async () => {
    const before = await endpointStats();
    const stream = ctx.client.messages.stream(ask(LOCAL_MODEL));
    const types = [];
    stream.on('streamEvent', (event) => types.push(event.type));
    const message = await stream.finalMessage();
    assert.equal(message.content[0].text, LOCAL_TEXT);
    assert.equal(message.usage.output_tokens, 6);
    assert.equal(types[0], 'message_start');
    assert.deepEqual(types.slice(-3), ['content_block_stop', 'message_delta', 'message_stop']);
    const after = await endpointStats();
    assert.equal(after.local_requests - (before.local_requests ?? 0), 1);
    assert.equal(after.local_output_tokens - (before.local_output_tokens ?? 0), 6);
  });

  test('tool-use round trip, streamed', async () => {
    const first = await ctx.client.messages.stream(ask(LOCAL_MODEL, { tools: [WEATHER_TOOL] })).finalMessage();
    assert.equal(first.stop_reason, 'tool_use');
    const use = first.content.find((b) => b.type === 'tool_use');
    assert.match(use.id, /^toolu_/);
    assert.deepEqual(use.input, TOOL_INPUT);
    const { result, local } = await observed(() =>
      ctx.client.messages.create(
        ask(LOCAL_MODEL, {
          tools: [WEATHER_TOOL],
          messages: [
            { role: 'user', content: PROMPT },
            { role: 'assistant', content: first.content },
            { role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: '7 degrees, rain' }] },
          ],
        }),
      ),
    );
    assert.equal(result.content[0].text, LOCAL_TEXT);
    const messages = local[0].body.messages;
    assert.equal(messages[1].tool_calls[0].id, use.id);
    assert.deepEqual(JSON.parse(messages[1].tool_calls[0].function.arguments), TOOL_INPUT);
    assert.deepEqual(messages[2], { role: 'tool', content: '7 degrees, rain', tool_call_id: use.id });
    assert.deepEqual(local[0].body.tools[0].function.parameters, WEATHER_TOOL.input_schema);
  });

  test('count_tokens for the local model is answered by varnhold', async () => {
    const { result, remote } = await observed(() =>
      ctx.client.messages.countTokens({ model: LOCAL_MODEL, system: 'abcd', messages: [{ role: 'user', content: 'hi' }] }),
    );
    assert.equal(remote.length, 0);
    assert.deepEqual(result, { input_tokens: 103 }); // ceil((4 + 2 + 200) / 2)
  });

  for (const stream of [false, true]) {
    test(`a context overflow is sent once, complete, to the Anthropic upstream (stream=${stream})`, async () => {
      ctx.local.overflowNext = 1;
      const request = ask(LOCAL_MODEL, { stream });
      const { result, remote, local } = await observed(async () => {
        const res = await fetch(`${ctx.baseUrl}/v1/messages`, {
          method: 'POST',
          headers: { 'content-type': 'application/json', 'x-api-key': CLIENT_KEY, 'anthropic-version': '2023-06-01' },
          body: JSON.stringify(request),
        });
        return { status: res.status, route: res.headers.get('x-varnhold-route'), text: await res.text() };
      });
      assert.equal(local.length, 1);
      assert.equal(remote.length, 1);
      assert.equal(remote[0].raw, JSON.stringify(request));
      assert.equal(remote[0].headers['x-api-key'], CLIENT_KEY);
      assert.equal(result.status, 200);
      assert.equal(result.route, 'remote');
      assert.ok(result.text.includes(REMOTE_TEXT.slice(0, 6)), result.text);
    });
  }
});

// The response cache as Anthropic's library reads it: a repeated Message, whole or streamed, is the
// same Message, and the upstream is asked once for each.
test('answers replayed from the response cache', { timeout: STEP_TIMEOUT_MS }, async () => {
  const cached = await startAll('anthropic-cache', ({ anthropic }) => ({
    extra: ['cache:', '  mode: exact', `  cache_dir: "${path.join(ctx.dir, 'cache-' + anthropic.port)}"`],
  }));
  try {
    const client = new Anthropic({
      apiKey: null, authToken: null, defaultHeaders: { 'x-api-key': CLIENT_KEY }, baseURL: cached.baseUrl,
      maxRetries: 0, timeout: STEP_TIMEOUT_MS,
    });
    const ask = { model: REMOTE_MODEL, max_tokens: 64, messages: [{ role: 'user', content: PROMPT }] };
    const first = await client.messages.create(ask).withResponse();
    const again = await client.messages.create(ask).withResponse();
    assert.equal(first.response.headers.get('x-varnhold-cache'), 'miss');
    assert.equal(again.response.headers.get('x-varnhold-cache'), 'hit');
    assert.deepEqual(again.data, first.data);

    const streamed = [];
    for (let i = 0; i < 2; i++) {
      const stream = client.messages.stream(ask);
      streamed.push(await stream.finalMessage());
    }
    assert.deepEqual(streamed[1], streamed[0]);
    assert.match(streamed[1].content[0].text, new RegExp(REMOTE_TEXT));
    const asked = cached.anthropic.received.filter((r) => r.url.startsWith('/v1/messages'));
    assert.equal(asked.length, 2, 'one upstream request per kind');
  } finally {
    await stopAll(cached);
  }
});
