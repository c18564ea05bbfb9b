#!/usr/bin/env python3
"""Writes the request and answer bodies the benchmark sends and serves.

Usage: bodies.py WORK_DIR
Creates in WORK_DIR: chat-request.json (about 1 KB, routed remote), embeddings-request.json
(about 1 KB) and embeddings-response.json (about 6 KB), stream-request.json,
big-request.json, paced-request.json, chat-response.json, health.json, sse-50.txt,
sse-8m.txt, paced-sse.txt (the paced fake's whole stream), and sizes.env with the byte counts the clients check against.
"""
import json
import pathlib
import sys

MODEL = "gpt-4o-mini"
PACED_EVENTS = 250  # the paced fake's stream: 250 events 20 ms apart, about 5 s

SYSTEM = (
    "You are a careful writing assistant inside a developer's editor. Answer in plain prose unless "
    "the user asks for another form. Keep answers short, warm and concrete; prefer everyday words "
    "over jargon, and never invent facts about people or places. When the user asks for verse, "
    "keep a steady rhythm, avoid forced rhymes and give the piece a title on its own line. "
    "Respect the user's language: answer in the language of the latest message. If a request is "
    "unclear, make a sensible choice and mention it in one sentence at the end."
)
# No keyword of a locally answered intent, so the classifier sends it to the remote upstream.
USER = (
    "Please write a poem about the sea at dawn, seen from a small harbour in the north: grey water, "
    "seabirds over the fishing boats, the smell of salt and tar, and an old woman mending nets on the "
    "quay. Twelve to sixteen lines, free verse, calm in tone, with one surprising image near the end. "
    "No rhyme scheme, please, and leave out any mention of storms."
)


def chat_request(model, stream):
    body = {
        "model": model,
        "messages": [
            {"role": "system", "content": SYSTEM},
            {"role": "user", "content": USER},
        ],
        "temperature": 0.7,
        "max_tokens": 512,
    }
    if stream:
        body["stream"] = True
        # Asked for, the usage event is relayed as the mock sends it (else Varnhold leaves it out).
        body["stream_options"] = {"include_usage": True}
    return json.dumps(body, separators=(",", ":"))


def messages_request(model):
    """A streamed Anthropic Messages request with the chat request's conversation."""
    body = {"model": model, "max_tokens": 512, "system": SYSTEM, "stream": True,
            "messages": [{"role": "user", "content": USER}]}
    return json.dumps(body, separators=(",", ":"))


def messages_sse_body(deltas):
    """An Anthropic event stream: message_start, DELTAS text deltas, the closing events."""
    def event(kind, data):
        return f"event: {kind}\ndata: {json.dumps({'type': kind, **data}, separators=(',', ':'))}\n\n"
    usage = {"input_tokens": 120, "cache_read_input_tokens": 0, "output_tokens": 1}
    parts = [event("message_start", {"message": {"id": "msg_bench", "type": "message", "role": "assistant",
                                                  "model": "bench-messages", "content": [], "stop_reason": None,
                                                  "stop_sequence": None, "usage": usage}}),
             event("content_block_start", {"index": 0, "content_block": {"type": "text", "text": ""}})]
    parts += [event("content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": f" wave{i}"}})
              for i in range(deltas)]
    parts += [event("content_block_stop", {"index": 0}),
              event("message_delta", {"delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                      "usage": {"output_tokens": deltas}}),
              event("message_stop", {})]
    return "".join(parts)


def chat_response():
    return json.dumps(
        {
            "id": "chatcmpl-bench0001",
            "object": "chat.completion",
            "created": 1765843200,
            "model": MODEL,
            "choices": [
                {
                    "index": 0,
                    "message": {
                        "role": "assistant",
                        "content": "Harbour at First Light. Grey water folds against the stones, "
                        "gulls stitch the air above the boats...",
                    },
                    "finish_reason": "stop",
                }
            ],
            "usage": {"prompt_tokens": 212, "completion_tokens": 48, "total_tokens": 260},
        },
        separators=(",", ":"),
    )


def embeddings_request():
    """About 1 KB: a few code snippets to index, routed to the default upstream."""
    snippets = [f"def handler_{i}(request):\n    return route(request, table[{i}]) if request else None" for i in range(12)]
    return json.dumps({"model": "text-embedding-3-small", "input": snippets, "encoding_format": "float"},
                      separators=(",", ":"))


def embeddings_response():
    """About 6 KB: one embedding of 384 floats and its usage."""
    vector = [round(((i * 7919) % 2000 - 1000) / 1000.0, 6) for i in range(384)]
    return json.dumps(
        {"object": "list", "data": [{"object": "embedding", "index": 0, "embedding": vector}],
         "model": "text-embedding-3-small", "usage": {"prompt_tokens": 240, "total_tokens": 240}},
        separators=(",", ":"))


def sse_event(i, text):
    chunk = {
        "id": "chatcmpl-bench0001",
        "object": "chat.completion.chunk",
        "created": 1765843200,
        "model": MODEL,
        "choices": [{"index": 0, "delta": {"content": text}, "finish_reason": None}],
    }
    return "data: " + json.dumps(chunk, separators=(",", ":")) + "\n\n"


def sse_usage_and_done():
    usage = {
        "id": "chatcmpl-bench0001",
        "object": "chat.completion.chunk",
        "created": 1765843200,
        "model": MODEL,
        "choices": [],
        "usage": {"prompt_tokens": 212, "completion_tokens": 50, "total_tokens": 262},
    }
    return "data: " + json.dumps(usage, separators=(",", ":")) + "\n\ndata: [DONE]\n\n"


def sse_body(events, word="wave"):
    """A stream of `events` content events, then the usage event and [DONE]."""
    parts = [sse_event(i, f" {word}{i}") for i in range(events - 1)]
    return "".join(parts) + sse_usage_and_done()


def main():
    work = pathlib.Path(sys.argv[1])
    files = {
        "chat-request.json": chat_request(MODEL, False),
        "stream-request.json": chat_request("bench-sse", True),
        "big-request.json": chat_request("bench-big", True),
        "paced-request.json": chat_request("bench-paced", True),
        "chat-response.json": chat_response(),
        "embeddings-request.json": embeddings_request(),
        "embeddings-response.json": embeddings_response(),
        "health.json": json.dumps({"service": "varnhold", "status": "healthy", "version": "0.1.0"},
                                  separators=(",", ":")),
        "sse-50.txt": sse_body(50),
        "messages-stream-request.json": messages_request("bench-messages"),
        "messages-paced-request.json": messages_request("bench-paced-messages"),
        "messages-sse-50.txt": messages_sse_body(45),
        "paced-sse.txt": sse_body(PACED_EVENTS),
    }
    big = []
    size = 0
    i = 0
    while size < 8 * 1024 * 1024:
        event = sse_event(i, " " + "tide " * 40)
        big.append(event)
        size += len(event)
        i += 1
    files["sse-8m.txt"] = "".join(big) + sse_usage_and_done()
    for name, text in files.items():
        (work / name).write_text(text)
    sizes = {
        "CHAT_REQUEST_BYTES": len(files["chat-request.json"]),
        "SSE50_BYTES": len(files["sse-50.txt"]),
        "MESSAGES_SSE50_BYTES": len(files["messages-sse-50.txt"]),
        "SSE8M_BYTES": len(files["sse-8m.txt"]),
        "PACED_BYTES": len(files["paced-sse.txt"]),
    }
    (work / "sizes.env").write_text("".join(f"{k}={v}\n" for k, v in sizes.items()))


if __name__ == "__main__":
    main()
