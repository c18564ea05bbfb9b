// Drives the built varnhold binary with the client libraries that coding agents are built on:
// the AI SDK (OpenAI-compatible and OpenAI providers), LangChain's ChatOpenAI and the official
// OpenAI library, against a fake OpenAI-compatible upstream served by this file. Each request
// the libraries send is recorded on its way in and compared with what reaches the upstream.
// Everything stays on 127.0.0.1.
//
// Run: node --test agent_clients.test.mjs (VARNHOLD_BINARY names the executable).
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chatStreamEvents } from './chat_stream.mjs';
import { startVarnhold, stopVarnhold } from './varnhold_process.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

let ai, openaiCompatible, aiOpenai, langchainOpenai, langchainMessages, langchainTools, z, OpenAI;
try {
  [ai, openaiCompatible, aiOpenai, langchainOpenai, langchainMessages, langchainTools, z, { default: OpenAI }] =
    await Promise.all([
      import('ai'),
      import('@ai-sdk/openai-compatible'),
      import('@ai-sdk/openai'),
      import('@langchain/openai'),
      import('@langchain/core/messages'),
      import('@langchain/core/tools'),
      import('zod').then((m) => m.z),
      import('openai'),
    ]);
} catch (error) {
  throw new Error(
    `the client libraries are not installed in ${here}/node_modules; ` +
      `run ${here}/install.sh (npm ci) first (${error.message})`,
  );
}

const STEP_TIMEOUT_MS = 30_000;
const CLIENT_KEY = 'sk-client-agent-0123456789';
const LOCAL_MODEL = 'local-test-model'; // served at a closed port: a request routed local fails
// Remote model names and prompts that no fast-local rule matches.
const CHAT_MODEL = 'gpt-4o';
const REASONING_MODEL = 'gpt-5';
const PROMPT = 'Write a poem about the weather in Oslo';
const SYSTEM = 'You are a poet who answers in short lines.';

// What the fake upstream answers.
const TOOL_CALL_ID = 'call_weather_1';
const TOOL_ARGS = { city: 'Oslo' };
const FINAL_TEXT = 'Rain on the fjord, seven degrees of grey.';
const POEM_OBJECT = { title: 'Oslo', lines: ['Rain on the fjord', 'seven degrees of grey'] };
const USAGE = { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 };
const RATE_LIMIT_BODY = JSON.stringify({
  error: { message: 'Rate limit reached', type: 'requests', param: null, code: 'rate_limit_exceeded' },
});

// The answer to a chat request: a call of the first tool until a tool result is in the
// conversation, then text (JSON for a json_schema response format).
function answerFor(body) {
  const last = body.messages.at(-1);
  if (body.tools?.length && last.role !== 'tool') {
    const name = body.tools[0].function.name;
    return {
      message: {
        role: 'assistant',
        content: null,
        tool_calls: [{ id: TOOL_CALL_ID, type: 'function', function: { name, arguments: JSON.stringify(TOOL_ARGS) } }],
      },
      finish: 'tool_calls',
    };
  }
  const content = body.response_format?.type === 'json_schema' ? JSON.stringify(POEM_OBJECT) : FINAL_TEXT;
  return { message: { role: 'assistant', content }, finish: 'stop' };
}

// Fake OpenAI-compatible upstream: records every request; answers the next `rateLimitNext`
// requests with 429 and `retry-after: 1`.
function startFakeUpstream() {
  const fake = { received: [], rateLimitNext: 0 };
  fake.server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (part) => parts.push(part));
    req.on('end', async () => {
      let body = null;
      try {
        body = JSON.parse(Buffer.concat(parts).toString('utf8'));
      } catch {
        // recorded as null; the assertions on the request will show it
      }
      fake.received.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions' || !Array.isArray(body?.messages)) {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: `fake upstream: no route ${req.method} ${req.url}` } }));
        return;
      }
      if (fake.rateLimitNext > 0) {
        fake.rateLimitNext -= 1;
        res.writeHead(429, { 'content-type': 'application/json', 'retry-after': '1' });
        res.end(RATE_LIMIT_BODY);
        return;
      }
      const answer = answerFor(body);
      if (body.stream === true) {
        res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
        for (const event of chatStreamEvents(body, answer, { id: 'chatcmpl-fake-s', usage: USAGE })) {
          res.write(event);
          await new Promise((resolve) => setTimeout(resolve, 2));
        }
        res.end();
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(
        JSON.stringify({
          id: 'chatcmpl-fake-1',
          object: 'chat.completion',
          created: 1700000001,
          model: body.model,
          choices: [{ index: 0, message: answer.message, finish_reason: answer.finish }],
          usage: USAGE,
        }),
      );
    });
  });
  return new Promise((resolve, reject) => {
    fake.server.once('error', reject);
    fake.server.listen(0, '127.0.0.1', () => {
      fake.port = fake.server.address().port;
      resolve(fake);
    });
  });
}

// A port nothing listens on right now.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function configText({ port, upstreamPort, closedPort }) {
  return [
    'server:',
    `  bind: "127.0.0.1:${port}"`,
    `  upstream_url: "http://127.0.0.1:${upstreamPort}/v1"`,
    '  upstream_timeout_secs: 15',
    'llm:',
    `  endpoint: "http://127.0.0.1:${closedPort}/v1/chat/completions"`,
    `  model: "${LOCAL_MODEL}"`,
    '',
  ].join('\n');
}

async function getStats() {
  const res = await fetch(`${ctx.baseUrl}/stats`, { signal: AbortSignal.timeout(5000) });
  assert.equal(res.status, 200, '/stats status');
  return res.json();
}

const ctx = {};

before(async () => {
  ctx.fake = await startFakeUpstream();
  ctx.dir = await mkdtemp(path.join(os.tmpdir(), 'varnhold-agents-'));
  ({ proc: ctx.proc, baseUrl: ctx.baseUrl } = await startVarnhold(ctx.dir, (port, closedPort) =>
    configText({ port, upstreamPort: ctx.fake.port, closedPort }),
  ));
});

after(async () => {
  await stopVarnhold(ctx.proc);
  if (ctx.fake) await new Promise((resolve) => ctx.fake.server.close(resolve));
  if (ctx.dir) await rm(ctx.dir, { recursive: true, force: true });
});

// A fetch for the libraries that records each chat request they send (parsed body, and a
// clone of the answer for reading its raw bytes later).
function recordingFetch() {
  const sent = [];
  const wrapped = async (input, init) => {
    const response = await fetch(input, init);
    if (typeof init?.body === 'string') sent.push({ body: JSON.parse(init.body), response: response.clone() });
    return response;
  };
  return { sent, fetch: wrapped };
}

// What the upstream should receive for a request body a client sent: the same, except that
// a stream asks for usage when the client did not, and an assistant message without content
// carries "content": null.
function expectedUpstreamBody(clientBody) {
  const expected = structuredClone(clientBody);
  if (expected.stream === true && expected.stream_options === undefined) {
    expected.stream_options = { include_usage: true };
  }
  for (const message of expected.messages) {
    if (message.role === 'assistant' && !('content' in message)) message.content = null;
  }
  return expected;
}

// Runs `call` and returns the requests the client sent and those the upstream received meanwhile;
// each client request must have reached the upstream whole.
async function exchanges(recorder, call) {
  const firstSent = recorder.sent.length;
  const firstReceived = ctx.fake.received.length;
  const result = await call();
  const sent = recorder.sent.slice(firstSent);
  const received = ctx.fake.received.slice(firstReceived);
  assert.equal(received.length, sent.length, 'one upstream request per client request');
  sent.forEach((s, i) => {
    assert.equal(received[i].url, '/v1/chat/completions');
    assert.deepEqual(received[i].body, expectedUpstreamBody(s.body), `request ${i + 1} passed whole`);
  });
  return { result, sent, received };
}

// The second request of a tool round trip carries the assistant's tool call (its content as the
// library writes it: null or "") and the tool's answer.
function assertToolRoundTrip(received, { toolName, assistantContent, resultPattern }) {
  assert.equal(received.length, 2, 'the tool call and the request with its result');
  const first = received[0].body;
  assert.equal(first.tools[0].function.name, toolName);
  assert.deepEqual(first.tools[0].function.parameters.required, ['city']);
  const messages = received[1].body.messages;
  const assistant = messages.find((m) => m.role === 'assistant');
  assert.ok(assistant, `no assistant message in ${JSON.stringify(messages)}`);
  assert.equal(assistant.content, assistantContent);
  assert.equal(assistant.tool_calls.length, 1);
  assert.equal(assistant.tool_calls[0].id, TOOL_CALL_ID);
  assert.equal(assistant.tool_calls[0].type, 'function');
  assert.equal(assistant.tool_calls[0].function.name, toolName);
  assert.deepEqual(JSON.parse(assistant.tool_calls[0].function.arguments), TOOL_ARGS);
  const toolMessage = messages.at(-1);
  assert.equal(toolMessage.role, 'tool');
  assert.equal(toolMessage.tool_call_id, TOOL_CALL_ID);
  assert.match(toolMessage.content, resultPattern);
}

// The data events of a raw event stream, parsed, without the closing [DONE].
function dataEvents(text) {
  assert.ok(text.trimEnd().endsWith('data: [DONE]'), `stream not closed by [DONE]: ${text.slice(-200)}`);
  return text
    .split('\n\n')
    .filter((block) => block.startsWith('data: ') && block !== 'data: [DONE]')
    .map((block) => JSON.parse(block.slice('data: '.length)));
}

test('AI SDK, OpenAI-compatible provider: a tool round trip', { timeout: STEP_TIMEOUT_MS }, async (t) => {
  const recorder = recordingFetch();
  const provider = openaiCompatible.createOpenAICompatible({
    name: 'varnhold',
    baseURL: `${ctx.baseUrl}/v1`,
    apiKey: CLIENT_KEY,
    fetch: recorder.fetch,
  });
  const weather = ai.tool({
    description: 'Current weather of a city',
    inputSchema: z.object({ city: z.string() }),
    execute: async ({ city }) => ({ city, sky: 'rain', celsius: 7 }),
  });
  const aiSdkRoundTrip = { toolName: 'weather', assistantContent: null, resultPattern: /"sky":"rain"/ };
  const request = {
    model: provider(CHAT_MODEL),
    prompt: PROMPT,
    tools: { weather },
    stopWhen: ai.stepCountIs(3),
    maxRetries: 0,
  };

  await t.test('generateText', async () => {
    const { result, received } = await exchanges(recorder, () => ai.generateText(request));
    assert.equal(result.text, FINAL_TEXT);
    assert.equal(result.steps.length, 2);
    assert.deepEqual(result.steps[0].toolCalls.map((c) => [c.toolCallId, c.input]), [[TOOL_CALL_ID, TOOL_ARGS]]);
    assertToolRoundTrip(received, aiSdkRoundTrip);
  });

  await t.test('streamText without usage asked: every chunk has choices, /stats counts the tokens', async () => {
    const before = await getStats();
    const { result, sent, received } = await exchanges(recorder, async () => {
      const stream = ai.streamText(request);
      for await (const part of stream.fullStream) {
        if (part.type === 'error') throw part.error;
      }
      return { text: await stream.text, steps: await stream.steps };
    });
    assert.equal(result.text, FINAL_TEXT);
    assert.equal(result.steps.length, 2);
    assertToolRoundTrip(received, aiSdkRoundTrip);

    for (const [i, { body, response }] of sent.entries()) {
      assert.equal(body.stream, true);
      assert.equal(body.stream_options, undefined, 'the client asked for no usage');
      assert.deepEqual(received[i].body.stream_options, { include_usage: true }, 'varnhold asks for usage');
      const events = dataEvents(await response.text());
      assert.ok(events.length >= 3, `too few events: ${events.length}`);
      for (const event of events) {
        assert.ok(event.choices?.length > 0, `a chunk without choices reached the client: ${JSON.stringify(event)}`);
      }
    }

    // The usage chunks were held back but counted (counters may settle just after the stream ends).
    const want = { input: 2 * USAGE.prompt_tokens, output: 2 * USAGE.completion_tokens, requests: 2 };
    let got;
    for (const deadline = Date.now() + 3000; ; await sleep(50)) {
      const now = await getStats();
      got = {
        input: now.remote.stream_input_tokens - before.remote.stream_input_tokens,
        output: now.remote.stream_output_tokens - before.remote.stream_output_tokens,
        requests: now.remote.stream_requests - before.remote.stream_requests,
      };
      if (Date.now() > deadline || (got.input === want.input && got.output === want.output)) break;
    }
    assert.deepEqual(got, want, '/stats stream counters for the two streamed requests');
  });
});

test('LangChain ChatOpenAI: bindTools with a ToolMessage round trip', { timeout: STEP_TIMEOUT_MS }, async () => {
  const recorder = recordingFetch();
  const model = new langchainOpenai.ChatOpenAI({
    model: CHAT_MODEL,
    apiKey: CLIENT_KEY,
    maxRetries: 0,
    timeout: 15_000,
    configuration: { baseURL: `${ctx.baseUrl}/v1`, fetch: recorder.fetch },
  });
  const weather = langchainTools.tool(async ({ city }) => `${city}: rain, 7 °C`, {
    name: 'get_weather',
    description: 'Current weather of a city',
    schema: z.object({ city: z.string() }),
  });
  const withTools = model.bindTools([weather]);

  const { result: reply, received } = await exchanges(recorder, async () => {
    const messages = [new langchainMessages.SystemMessage(SYSTEM), new langchainMessages.HumanMessage(PROMPT)];
    const call = await withTools.invoke(messages);
    assert.deepEqual(call.tool_calls.map((c) => [c.id, c.name, c.args]), [[TOOL_CALL_ID, 'get_weather', TOOL_ARGS]]);
    const toolMessage = await weather.invoke(call.tool_calls[0]);
    assert.ok(toolMessage instanceof langchainMessages.ToolMessage, `tool answered ${toolMessage?.constructor?.name}`);
    return withTools.invoke([...messages, call, toolMessage]);
  });
  assert.equal(reply.content, FINAL_TEXT);
  assertToolRoundTrip(received, {
    toolName: 'get_weather',
    assistantContent: '',
    resultPattern: /^Oslo: rain, 7 °C$/,
  });
  assert.deepEqual(received[1].body.messages[0], { role: 'system', content: SYSTEM });
});

test('AI SDK, OpenAI provider on gpt-5: developer role, structured output', { timeout: STEP_TIMEOUT_MS }, async () => {
  const recorder = recordingFetch();
  const provider = aiOpenai.createOpenAI({ baseURL: `${ctx.baseUrl}/v1`, apiKey: CLIENT_KEY, fetch: recorder.fetch });
  const schema = z.object({ title: z.string(), lines: z.array(z.string()) });
  const { result, received } = await exchanges(recorder, () =>
    ai.generateText({
      model: provider.chat(REASONING_MODEL),
      system: SYSTEM,
      prompt: PROMPT,
      output: ai.Output.object({ schema }),
      maxOutputTokens: 400,
      seed: 7,
      providerOptions: { openai: { reasoningEffort: 'low', user: 'agent-test' } },
      maxRetries: 0,
    }),
  );
  assert.deepEqual(result.output, POEM_OBJECT);

  assert.equal(received.length, 1);
  const body = received[0].body;
  assert.deepEqual(body.messages, [
    { role: 'developer', content: SYSTEM },
    { role: 'user', content: PROMPT },
  ]);
  assert.equal(body.reasoning_effort, 'low');
  assert.equal(body.max_completion_tokens, 400);
  assert.equal(body.seed, 7);
  assert.equal(body.user, 'agent-test');
  assert.equal(body.response_format.type, 'json_schema');
  assert.deepEqual(body.response_format.json_schema.schema.required, ['title', 'lines']);
});

test('openai library honours retry-after of an upstream 429', { timeout: STEP_TIMEOUT_MS }, async (t) => {
  const client = new OpenAI({ baseURL: `${ctx.baseUrl}/v1`, apiKey: CLIENT_KEY, maxRetries: 2, timeout: 15_000 });
  for (const stream of [false, true]) {
    await t.test(stream ? 'streaming' : 'non-streaming', async () => {
      const firstReceived = ctx.fake.received.length;
      ctx.fake.rateLimitNext = 1;
      const started = performance.now();
      const { data, response } = await client.chat.completions
        .create({ model: CHAT_MODEL, messages: [{ role: 'user', content: PROMPT }], stream })
        .withResponse();
      let text = '';
      if (stream) for await (const chunk of data) text += chunk.choices[0]?.delta?.content ?? '';
      else text = data.choices[0].message.content;
      const elapsed = (performance.now() - started) / 1000;

      assert.equal(response.status, 200);
      assert.equal(text, FINAL_TEXT);
      assert.equal(ctx.fake.rateLimitNext, 0, 'the 429 was served');
      const received = ctx.fake.received.slice(firstReceived);
      assert.equal(received.length, 2, 'the refused request and its retry');
      assert.deepEqual(received[1].body, received[0].body, 'the retry is the same request');
      // Without the header the library waits about half a second before its first retry.
      assert.ok(elapsed >= 0.9, `retried after ${elapsed.toFixed(2)} s, before the 1 s the upstream asked for`);
      assert.ok(elapsed < 10, `took ${elapsed.toFixed(2)} s`);
    });
  }
});
