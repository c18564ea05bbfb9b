// The Responses door driven by the official OpenAI library: local answers translated from the
// local model's chat completions (whole, streamed, and a function-call round trip), requests
// the local model cannot take going to the remote upstream unchanged, and the overflow fallback.
// Everything stays on 127.0.0.1.
//
// Run: node --test responses_openai.test.mjs (VARNHOLD_BINARY names the executable).
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startVarnhold, stopVarnhold } from './varnhold_process.mjs';
import {
  LOCAL_TEXT, OVERFLOW_MARKER, REMOTE_TEXT, TOOL_CALL_ID, closeServer, responsesConfig, startFakeLocal,
  startFakeRemote,
} from './responses_fakes.mjs';

const { default: OpenAI } = await import('openai');

const STEP_TIMEOUT_MS = 30_000;
const LOCAL_MODEL = 'local-responses-model';
const ctx = {};

before(async () => {
  ctx.local = await startFakeLocal();
  ctx.remote = await startFakeRemote();
  ctx.dir = await mkdtemp(path.join(os.tmpdir(), 'varnhold-responses-'));
  ({ proc: ctx.proc, baseUrl: ctx.baseUrl } = await startVarnhold(ctx.dir, (port) =>
    responsesConfig({ port, localPort: ctx.local.port, remotePort: ctx.remote.port, localModel: LOCAL_MODEL }),
  ));
  // Records the raw body of every request the library sends.
  ctx.sent = [];
  ctx.client = new OpenAI({
    baseURL: `${ctx.baseUrl}/v1`,
    apiKey: 'sk-client-responses',
    maxRetries: 0,
    fetch: async (input, init) => {
      if (typeof init?.body === 'string') ctx.sent.push(init.body);
      return fetch(input, init);
    },
  });
});

after(async () => {
  await stopVarnhold(ctx.proc);
  await closeServer(ctx.local);
  await closeServer(ctx.remote);
  if (ctx.dir) await rm(ctx.dir, { recursive: true, force: true });
});

test('responses.create answered by the local model', { timeout: STEP_TIMEOUT_MS }, async () => {
  const response = await ctx.client.responses.create({
    model: LOCAL_MODEL, instructions: 'Answer briefly.', input: 'Which files are there?', store: false,
  });
  assert.equal(response.object, 'response');
  assert.match(response.id, /^resp_/);
  assert.equal(response.status, 'completed');
  assert.equal(response.model, LOCAL_MODEL);
  assert.equal(response.output_text, LOCAL_TEXT);
  assert.deepEqual(
    { input: response.usage.input_tokens, output: response.usage.output_tokens, total: response.usage.total_tokens },
    { input: 11, output: 7, total: 18 },
  );
  const asked = ctx.local.received.at(-1).body;
  assert.deepEqual(asked.messages, [
    { role: 'system', content: 'Answer briefly.' },
    { role: 'user', content: 'Which files are there?' },
  ]);
});

test('responses.stream(...).finalResponse() from local chat chunks', { timeout: STEP_TIMEOUT_MS }, async () => {
  const stream = ctx.client.responses.stream({ model: LOCAL_MODEL, input: 'Which files are there?', store: false });
  const sequence = [];
  let text = '';
  stream.on('event', (event) => sequence.push(event.sequence_number));
  stream.on('response.output_text.delta', (event) => (text += event.delta));
  const response = await stream.finalResponse();
  assert.equal(response.status, 'completed');
  assert.equal(response.output_text, LOCAL_TEXT);
  assert.equal(text, LOCAL_TEXT);
  assert.deepEqual(sequence, [...sequence.keys()]);
  assert.equal(response.usage.total_tokens, 18);
});

test('a function call and its output make a round trip', { timeout: STEP_TIMEOUT_MS }, async () => {
  const tools = [{
    type: 'function', name: 'get_weather', description: 'Weather for a city', strict: false,
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  }];
  const input = [{ role: 'user', content: 'What is the weather in Oslo?' }];
  const first = await ctx.client.responses.create({ model: LOCAL_MODEL, input, tools, store: false });
  const call = first.output.find((item) => item.type === 'function_call');
  assert.ok(call, JSON.stringify(first.output));
  assert.equal(call.call_id, TOOL_CALL_ID);
  assert.equal(call.name, 'get_weather');
  assert.deepEqual(JSON.parse(call.arguments), { city: 'Oslo' });
  assert.equal(ctx.local.received.at(-1).body.tools[0].function.name, 'get_weather');

  const stream = ctx.client.responses.stream({
    model: LOCAL_MODEL, tools, store: false,
    input: [...input, call, { type: 'function_call_output', call_id: call.call_id, output: '7 degrees, rain' }],
  });
  const second = await stream.finalResponse();
  assert.equal(second.output_text, LOCAL_TEXT);
  const messages = ctx.local.received.at(-1).body.messages;
  assert.deepEqual(messages.slice(1), [
    { role: 'assistant', content: null, tool_calls: [{ id: TOOL_CALL_ID, type: 'function',
      function: { name: 'get_weather', arguments: '{"city":"Oslo"}' } }] },
    { role: 'tool', content: '7 degrees, rain', tool_call_id: TOOL_CALL_ID },
  ]);
});

test('requests the local model cannot take go remote unchanged', { timeout: STEP_TIMEOUT_MS }, async () => {
  const localBefore = ctx.local.received.length;
  const cases = [
    { model: LOCAL_MODEL, input: 'Hello', previous_response_id: 'resp_earlier' },
    { model: LOCAL_MODEL, input: [{ type: 'computer_call_output', call_id: 'c1', output: { type: 'computer_screenshot', image_url: 'data:image/png;base64,AA' } }] },
    { model: LOCAL_MODEL, input: 'Search it', tools: [{ type: 'web_search' }], tool_choice: { type: 'web_search' } },
    { model: 'gpt-5', input: 'Write a poem about the weather in Oslo' },
  ];
  for (const params of cases) {
    const response = await ctx.client.responses.create(params);
    assert.equal(response.output_text, REMOTE_TEXT, JSON.stringify(params));
    assert.equal(ctx.remote.received.at(-1).raw, ctx.sent.at(-1), 'the body reaches the remote unchanged');
  }
  assert.equal(ctx.local.received.length, localBefore);
});

test('a context overflow on the local model falls back to remote', { timeout: STEP_TIMEOUT_MS }, async () => {
  const whole = await ctx.client.responses.create({ model: LOCAL_MODEL, input: `Hello ${OVERFLOW_MARKER}` });
  assert.equal(whole.output_text, REMOTE_TEXT);
  assert.equal(ctx.remote.received.at(-1).raw, ctx.sent.at(-1));

  const streamed = await ctx.client.responses
    .stream({ model: LOCAL_MODEL, input: `Hello ${OVERFLOW_MARKER}` })
    .finalResponse();
  assert.equal(streamed.output_text, REMOTE_TEXT);
  assert.equal(ctx.remote.received.at(-1).raw, ctx.sent.at(-1));

  const stats = await (await fetch(`${ctx.baseUrl}/stats`)).json();
  const entry = stats.endpoints['/v1/responses'];
  assert.equal(entry.requests, ctx.sent.length, JSON.stringify(entry));
  assert.equal(entry.local_requests, 6, JSON.stringify(entry));
  assert.equal(entry.errors, 0);
});
