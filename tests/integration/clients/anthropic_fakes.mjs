// Fake servers for the Messages door's client tests: an Anthropic API and a local chat
// completions server, both on 127.0.0.1, each recording what it receives.
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chatStreamEvents } from './chat_stream.mjs';
import { startVarnhold, stopVarnhold } from './varnhold_process.mjs';

export const REMOTE_TEXT = 'Grey rain over the fjord.';
export const LOCAL_TEXT = 'Local rain, local fjord.';
export const TOOL_INPUT = { city: 'Oslo' };
export const WEATHER_TOOL = {
  name: 'get_weather',
  description: 'The weather of a city',
  input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};

// Whether a Messages conversation should get a tool call now: the weather tool is offered (an
// agent's own tools are not called), and the last turn carries no tool result yet.
function wantsTool(toolNames, lastTurn) {
  const results = Array.isArray(lastTurn.content) && lastTurn.content.some((b) => b.type === 'tool_result');
  return lastTurn.role !== 'tool' && !results && toolNames.includes(WEATHER_TOOL.name);
}

function collect(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (p) => parts.push(p));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// Writes `parts` a couple of milliseconds apart, then ends the answer.
async function writePaced(res, parts) {
  for (const part of parts) {
    res.write(part);
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
  res.end();
}

const sse = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;

// Fake Anthropic API: records requests; answers /v1/messages whole or streamed (usage with cache
// tokens) and /v1/messages/count_tokens.
export async function startFakeAnthropic() {
  const fake = { received: [] };
  fake.server = http.createServer(async (req, res) => {
    const raw = await collect(req);
    const body = JSON.parse(raw || 'null');
    fake.received.push({ url: req.url, headers: req.headers, raw, body });
    if (req.url.startsWith('/v1/messages/count_tokens')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ input_tokens: 4242 }));
      return;
    }
    if (!req.url.startsWith('/v1/messages')) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: req.url } }));
      return;
    }
    const tool = wantsTool((body.tools ?? []).map((t) => t.name), body.messages.at(-1));
    const block = tool
      ? { type: 'tool_use', id: 'toolu_remote_1', name: body.tools[0].name, input: TOOL_INPUT }
      : { type: 'text', text: REMOTE_TEXT };
    const message = {
      id: 'msg_remote_1',
      type: 'message',
      role: 'assistant',
      model: body.model,
      content: [block],
      stop_reason: tool ? 'tool_use' : 'end_turn',
      stop_sequence: null,
      usage: { input_tokens: 21, output_tokens: 8, cache_read_input_tokens: 5, cache_creation_input_tokens: 3 },
    };
    if (!body.stream) {
      res.writeHead(200, { 'content-type': 'application/json', 'request-id': 'req_fake' });
      res.end(JSON.stringify(message));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    const start = { ...message, content: [], stop_reason: null, usage: { ...message.usage, output_tokens: 1 } };
    const events = [sse('message_start', { message: start })];
    if (tool) {
      events.push(sse('content_block_start', { index: 0, content_block: { ...block, input: {} } }));
      const json = JSON.stringify(TOOL_INPUT);
      for (const part of [json.slice(0, 5), json.slice(5)])
        events.push(sse('content_block_delta', { index: 0, delta: { type: 'input_json_delta', partial_json: part } }));
    } else {
      events.push(sse('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }));
      for (const part of REMOTE_TEXT.match(/.{1,6}/g))
        events.push(sse('content_block_delta', { index: 0, delta: { type: 'text_delta', text: part } }));
    }
    events.push(sse('content_block_stop', { index: 0 }));
    // Cumulative: repeats the input and cache counts, which must not be added twice.
    events.push(
      sse('message_delta', {
        delta: { stop_reason: message.stop_reason, stop_sequence: null },
        usage: { input_tokens: 21, cache_read_input_tokens: 5, output_tokens: 8 },
      }),
    );
    events.push(sse('message_stop', {}));
    await writePaced(res, events);
  });
  fake.port = await listen(fake.server);
  return fake;
}

// Fake local chat completions server; `overflowNext` answers that many requests with a
// context-overflow 400.
export async function startFakeLocal() {
  const fake = { received: [], overflowNext: 0 };
  fake.server = http.createServer(async (req, res) => {
    const body = JSON.parse((await collect(req)) || 'null');
    fake.received.push({ url: req.url, headers: req.headers, body });
    if (fake.overflowNext > 0) {
      fake.overflowNext -= 1;
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'the request exceeds the available context size' } }));
      return;
    }
    const tool = wantsTool((body.tools ?? []).map((t) => t.function.name), body.messages.at(-1));
    const call = { id: 'call_1', type: 'function', function: { name: body.tools?.[0].function.name, arguments: JSON.stringify(TOOL_INPUT) } };
    const usage = { prompt_tokens: 13, completion_tokens: 6, total_tokens: 19 };
    const message = tool ? { role: 'assistant', content: null, tool_calls: [call] } : { role: 'assistant', content: LOCAL_TEXT };
    if (!body.stream) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id: 'c1', object: 'chat.completion', model: body.model, choices: [{ index: 0, message, finish_reason: tool ? 'tool_calls' : 'stop' }], usage }));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    const chunks = chatStreamEvents(body, { message, finish: tool ? 'tool_calls' : 'stop' }, { id: 'c1', usage });
    await writePaced(res, chunks);
  });
  fake.port = await listen(fake.server);
  return fake;
}

export const LOCAL_MODEL = 'local-test-model';

// Varnhold's configuration: Messages models go to `anthropic` unless an `upstreams` line (YAML
// flow mappings) says otherwise; the local model is served by `local`. Without `fastLocal` only
// requests naming the local model go local, whatever their intent.
export function messagesConfig({ port, anthropic, local, upstreams = [], localModel = LOCAL_MODEL, fastLocal = true,
                                maxContext = null, extra = [] }) {
  return [
    'server:',
    `  bind: "127.0.0.1:${port}"`,
    `  anthropic_upstream_url: "http://127.0.0.1:${anthropic.port}"`,
    '  upstream_timeout_secs: 15',
    'llm:',
    `  endpoint: "http://127.0.0.1:${local.port}/v1/chat/completions"`,
    `  model: "${localModel}"`,
    ...(maxContext ? [`  max_context: ${maxContext}`] : []),
    'routing:',
    '  route_messages: true',
    ...(fastLocal ? [] : ['  fast_local_intents: []']),
    ...(upstreams.length ? ['upstreams:', ...upstreams.map((u) => `  - ${u}`)] : []),
    ...extra,
    '',
  ].join('\n');
}

function closeServer(fake) {
  return fake ? new Promise((resolve) => fake.server.close(resolve)) : undefined;
}

// Both fakes and a varnhold in a temporary directory; `configFor(ctx, port)` gives the
// messagesConfig options. Returns the context that stopAll ends.
export async function startAll(name, configFor) {
  const ctx = { anthropic: await startFakeAnthropic(), local: await startFakeLocal() };
  ctx.dir = await mkdtemp(path.join(os.tmpdir(), `varnhold-${name}-`));
  const options = await configFor(ctx);
  ({ proc: ctx.proc, baseUrl: ctx.baseUrl } = await startVarnhold(ctx.dir, (port) =>
    messagesConfig({ port, anthropic: ctx.anthropic, local: ctx.local, ...options }),
  ));
  return ctx;
}

export async function stopAll(ctx) {
  await stopVarnhold(ctx.proc);
  await closeServer(ctx.anthropic);
  await closeServer(ctx.local);
  if (ctx.dir) await rm(ctx.dir, { recursive: true, force: true });
}
