#!/usr/bin/env python3
"""Uploads a large body that is not JSON through the proxy (streamed to the upstream, never
held whole) while sampling the proxy's resident memory.

Usage: upload_rss.py PID PORT SIZE_MB
Sends one small upload first so that first-use costs are paid, then takes the baseline RSS,
then POSTs SIZE_MB of application/octet-stream to /v1/files in 64 KB writes. Prints one
JSON line: baseline and peak VmRSS in KB during the upload, the growth, the bytes sent, the
answer's status and the seconds taken.
"""
import http.client
import json
import sys
import time

from slow_reader import Sampler, vm_rss_kb

PIECE = b"u" * (64 * 1024)


def upload(port, size):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.putrequest("POST", "/v1/files")
    conn.putheader("content-type", "application/octet-stream")
    conn.putheader("content-length", str(size))
    conn.endheaders()
    sent = 0
    while sent < size:
        piece = PIECE[: min(len(PIECE), size - sent)]
        conn.send(piece)
        sent += len(piece)
    response = conn.getresponse()
    response.read()
    conn.close()
    return sent, response.status


def main():
    pid, port, size_mb = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    upload(port, 1024 * 1024)  # warm-up
    time.sleep(0.3)
    baseline = vm_rss_kb(pid)
    sampler = Sampler(pid)
    sampler.start()
    start = time.monotonic()
    sent, status = upload(port, size_mb * 1024 * 1024)
    seconds = time.monotonic() - start
    sampler.stop.set()
    sampler.join()
    peak = max(sampler.peak, baseline)
    print(json.dumps({"baseline_kb": baseline, "peak_kb": peak, "growth_kb": peak - baseline,
                      "bytes": sent, "status": status, "seconds": seconds}))


if __name__ == "__main__":
    main()
