#!/usr/bin/env python3
"""A local model server for bench/responses-stream: every POST gets the same chat completion
event stream of EVENTS text chunks plus a usage chunk, one chunk of the chunked body per event.

Usage: local_chat_sse.py PORT EVENTS
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def events(count):
    out = []
    for n in range(count):
        chunk = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "model": "bench-local",
                 "choices": [{"index": 0, "delta": {"content": f"word{n} "}, "finish_reason": None}]}
        out.append(f"data: {json.dumps(chunk)}\n\n".encode())
    last = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "model": "bench-local",
            "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}
    usage = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "model": "bench-local", "choices": [],
             "usage": {"prompt_tokens": 20, "completion_tokens": count}}
    out.append(f"data: {json.dumps(last)}\n\n".encode())
    out.append(f"data: {json.dumps(usage)}\n\ndata: [DONE]\n\n".encode())
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        # Head and body in one write: no small segments held back by Nagle's algorithm.
        self.wfile.write(ANSWER)

    def log_message(self, *args):
        pass


EVENTS = events(int(sys.argv[2]))
ANSWER = (b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n" +
          b"".join(b"%x\r\n%s\r\n" % (len(event), event) for event in EVENTS) + b"0\r\n\r\n")
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
