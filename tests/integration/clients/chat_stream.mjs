// The chat completions event stream the fake servers answer with: the role chunk, text in
// pieces of 8 characters or a tool call as its head and then its arguments in two pieces, the
// finish reason, and the usage-only chunk when the request asked for it.
export function chatStreamEvents(body, { message, finish }, { id, usage }) {
  const chunk = (delta, finishReason) => ({
    id,
    object: 'chat.completion.chunk',
    created: 1700000002,
    model: body.model,
    choices: [{ index: 0, delta, finish_reason: finishReason }],
  });
  const events = [chunk({ role: 'assistant', content: message.tool_calls ? null : '' }, null)];
  if (message.tool_calls) {
    const { id: callId, type, function: fn } = message.tool_calls[0];
    events.push(chunk({ tool_calls: [{ index: 0, id: callId, type, function: { name: fn.name, arguments: '' } }] }, null));
    const half = Math.floor(fn.arguments.length / 2);
    for (const piece of [fn.arguments.slice(0, half), fn.arguments.slice(half)]) {
      events.push(chunk({ tool_calls: [{ index: 0, function: { arguments: piece } }] }, null));
    }
  } else {
    for (const piece of message.content.match(/.{1,8}/gs)) events.push(chunk({ content: piece }, null));
  }
  events.push(chunk({}, finish));
  if (body.stream_options?.include_usage) events.push({ ...chunk({}, null), choices: [], usage });
  return [...events.map((e) => `data: ${JSON.stringify(e)}\n\n`), 'data: [DONE]\n\n'];
}
