#!/usr/bin/env python3
"""Time to first byte and total time of a streamed chat answer, sequential requests.

Usage: sse_timing.py BODY_FILE EXPECTED_BYTES COUNT NAME=PORT:PATH [NAME=PORT:PATH ...]
Each target gets COUNT requests over one keep-alive HTTP/1.1 connection; the targets take
turns request by request so that both see the same machine load. Time to first byte is
measured from sending the request to the first byte of the event stream's body. Prints one
JSON line per target with medians in milliseconds and the number of wrong answers.
"""
import http.client
import json
import statistics
import sys
import time

WARM_UP = 10


def one(conn, path, body):
    start = time.perf_counter()
    conn.request("POST", path, body=body, headers={"content-type": "application/json"})
    resp = conn.getresponse()
    first = resp.read1(65536)
    first_at = time.perf_counter()
    rest = resp.read()
    end = time.perf_counter()
    return resp.status, len(first) + len(rest), (first_at - start) * 1000.0, (end - start) * 1000.0


def main():
    body = open(sys.argv[1], "rb").read()
    expected = int(sys.argv[2])
    count = int(sys.argv[3])
    targets = []
    for target in sys.argv[4:]:
        name, _, rest = target.partition("=")
        port, _, path = rest.partition(":")
        targets.append({"name": name, "port": int(port), "path": path, "ttfb": [], "total": [], "wrong": 0})
    for t in targets:
        t["conn"] = http.client.HTTPConnection("127.0.0.1", t["port"], timeout=10)
    for i in range(WARM_UP + count):
        for t in targets:
            try:
                status, size, ttfb, total = one(t["conn"], t["path"], body)
            except (OSError, http.client.HTTPException):
                t["conn"].close()
                t["conn"] = http.client.HTTPConnection("127.0.0.1", t["port"], timeout=10)
                status, size, ttfb, total = 0, 0, 0.0, 0.0
            if i < WARM_UP:
                continue
            if status != 200 or size != expected:
                t["wrong"] += 1
                continue
            t["ttfb"].append(ttfb)
            t["total"].append(total)
    for t in targets:
        t["conn"].close()
        ok = len(t["ttfb"])
        print(json.dumps({
            "who": t["name"],
            "requests": count,
            "wrong": t["wrong"],
            "ttfb_ms": statistics.median(t["ttfb"]) if ok else None,
            "total_ms": statistics.median(t["total"]) if ok else None,
        }))


if __name__ == "__main__":
    main()
