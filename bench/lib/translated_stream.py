#!/usr/bin/env python3
"""Time to first byte and CPU per event of local streams through Varnhold: the chat path's
stream relayed as it is against the Responses door's stream translated from the same chat
chunks. The two take turns request by request, one keep-alive connection each.

Usage: translated_stream.py VARNHOLD_PORT VARNHOLD_PID MODEL EVENTS COUNT
Prints one JSON line per path: median time to first byte (ms), Varnhold's CPU time per
local event (µs, user + system over COUNT more requests of that path alone), wrong answers.
"""
import http.client
import json
import os
import statistics
import sys
import time

WARM_UP = 10


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one(conn, path, body, marker):
    start = time.perf_counter()
    conn.request("POST", path, body=body, headers={"content-type": "application/json"})
    resp = conn.getresponse()
    first = resp.read1(65536)
    ttfb = (time.perf_counter() - start) * 1000.0
    rest = resp.read()
    return resp.status == 200 and marker in first + rest, ttfb


def main():
    port, pid, model, events, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    paths = [
        {"name": "chat stream (relayed)", "path": "/v1/chat/completions", "marker": b"data: [DONE]",
         "body": json.dumps({"model": model, "stream": True,
                             "messages": [{"role": "user", "content": "list the files"}]}).encode()},
        {"name": "Responses stream (translated)", "path": "/v1/responses", "marker": b"event: response.completed",
         "body": json.dumps({"model": model, "stream": True, "input": "list the files"}).encode()},
    ]
    for p in paths:
        p.update(conn=http.client.HTTPConnection("127.0.0.1", int(port), timeout=10), ttfb=[], wrong=0)
    for i in range(WARM_UP + count):
        for p in paths:
            ok, ttfb = one(p["conn"], p["path"], p["body"], p["marker"])
            if i < WARM_UP:
                continue
            if ok:
                p["ttfb"].append(ttfb)
            else:
                p["wrong"] += 1
    for p in paths:
        before = cpu_seconds(pid)
        for _ in range(count):
            ok, _ = one(p["conn"], p["path"], p["body"], p["marker"])
            p["wrong"] += 0 if ok else 1
        p["cpu_us_per_event"] = (cpu_seconds(pid) - before) * 1e6 / (count * (events + 2))
    for p in paths:
        p["conn"].close()
        print(json.dumps({"who": p["name"], "requests": count, "wrong": p["wrong"],
                          "ttfb_ms": statistics.median(p["ttfb"]) if p["ttfb"] else None,
                          "cpu_us_per_event": p["cpu_us_per_event"]}))


if __name__ == "__main__":
    main()
