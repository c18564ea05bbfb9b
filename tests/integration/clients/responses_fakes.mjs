// Fake servers for the Responses tests, on 127.0.0.1: a local model server that speaks chat
// completions, and a remote upstream that speaks the Responses API. Both record what they get.
import http from 'node:http';
import { chatStreamEvents } from './chat_stream.mjs';

export const LOCAL_TEXT = 'Local says: the files are a.txt and b.txt.';
export const REMOTE_TEXT = 'Remote says: rain on the fjord.';
export const TOOL_CALL_ID = 'call_weather_1';
export const OVERFLOW_MARKER = 'OVERFLOW-PLEASE';
const USAGE = { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 };

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

function collect(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (part) => parts.push(part));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

// The chat answer: a call of the first function tool until a tool result is in the conversation, then text.
function chatAnswer(body) {
  const last = body.messages.at(-1);
  if (body.tools?.length && last.role !== 'tool' && body.tools[0].function.name === 'get_weather') {
    const call = { id: TOOL_CALL_ID, type: 'function', function: { name: 'get_weather', arguments: '{"city":"Oslo"}' } };
    return { message: { role: 'assistant', content: null, tool_calls: [call] }, finish: 'tool_calls' };
  }
  return { message: { role: 'assistant', content: LOCAL_TEXT }, finish: 'stop' };
}

// The local model server: chat completions, whole or streamed; a conversation that carries the
// overflow marker is refused as too long for its context.
export async function startFakeLocal() {
  const fake = { received: [] };
  fake.server = http.createServer(async (req, res) => {
    const raw = await collect(req);
    const body = JSON.parse(raw);
    fake.received.push({ url: req.url, headers: req.headers, body });
    if (raw.includes(OVERFLOW_MARKER)) {
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'the request exceeds the available context size' } }));
      return;
    }
    const answer = chatAnswer(body);
    if (body.stream) {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      for (const event of chatStreamEvents(body, answer, { id: 'chatcmpl-local', usage: USAGE })) {
        res.write(event);
        await new Promise((resolve) => setTimeout(resolve, 2));
      }
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({
      id: 'chatcmpl-local', object: 'chat.completion', created: 1700000001, model: body.model,
      choices: [{ index: 0, message: answer.message, finish_reason: answer.finish }], usage: USAGE,
    }));
  });
  fake.port = await listen(fake.server);
  return fake;
}

function remoteResponse(model) {
  return {
    id: 'resp_remote_1', object: 'response', created_at: 1700000003, status: 'completed', model,
    error: null, incomplete_details: null, instructions: null, metadata: {}, parallel_tool_calls: true,
    tool_choice: 'auto', tools: [], temperature: 1, top_p: 1, text: { format: { type: 'text' } },
    output: [{
      id: 'msg_remote_1', type: 'message', status: 'completed', role: 'assistant',
      content: [{ type: 'output_text', text: REMOTE_TEXT, annotations: [] }],
    }],
    usage: { input_tokens: 20, input_tokens_details: { cached_tokens: 0 }, output_tokens: 6,
             output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 26 },
  };
}

function remoteEvents(model) {
  const done = remoteResponse(model);
  const item = done.output[0];
  const part = item.content[0];
  const events = [
    { type: 'response.created', response: { ...done, status: 'in_progress', output: [], usage: null } },
    { type: 'response.in_progress', response: { ...done, status: 'in_progress', output: [], usage: null } },
    { type: 'response.output_item.added', output_index: 0, item: { ...item, status: 'in_progress', content: [] } },
    { type: 'response.content_part.added', item_id: item.id, output_index: 0, content_index: 0, part: { ...part, text: '' } },
    { type: 'response.output_text.delta', item_id: item.id, output_index: 0, content_index: 0, delta: part.text },
    { type: 'response.output_text.done', item_id: item.id, output_index: 0, content_index: 0, text: part.text },
    { type: 'response.content_part.done', item_id: item.id, output_index: 0, content_index: 0, part },
    { type: 'response.output_item.done', output_index: 0, item },
    { type: 'response.completed', response: done },
  ];
  return events.map((e, n) => `event: ${e.type}\ndata: ${JSON.stringify({ ...e, sequence_number: n })}\n\n`);
}

// The remote upstream: the Responses API, whole or streamed. Keeps each raw body.
export async function startFakeRemote() {
  const fake = { received: [] };
  fake.server = http.createServer(async (req, res) => {
    const raw = await collect(req);
    fake.received.push({ url: req.url, headers: req.headers, raw });
    if (req.method !== 'POST' || req.url !== '/v1/responses') {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: `fake remote: no route ${req.method} ${req.url}` } }));
      return;
    }
    const body = JSON.parse(raw);
    if (body.stream) {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      for (const event of remoteEvents(body.model)) res.write(event);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(remoteResponse(body.model)));
  });
  fake.port = await listen(fake.server);
  return fake;
}

export function closeServer(fake) {
  return fake ? new Promise((resolve) => fake.server.close(resolve)) : Promise.resolve();
}

// Varnhold's configuration for the two fakes: Responses decided like chat, nothing fast-local,
// so that only a request naming the local model goes local.
export function responsesConfig({ port, localPort, remotePort, localModel, maxContext = 1000000, fastLocal = false }) {
  return [
    'server:',
    `  bind: "127.0.0.1:${port}"`,
    `  upstream_url: "http://127.0.0.1:${remotePort}/v1"`,
    '  upstream_timeout_secs: 30',
    'llm:',
    `  endpoint: "http://127.0.0.1:${localPort}/v1/chat/completions"`,
    `  model: "${localModel}"`,
    `  max_context: ${maxContext}`,
    'routing:',
    ...(fastLocal ? [] : ['  fast_local_intents: []']),
    '  route_responses: true',
    '',
  ].join('\n');
}
