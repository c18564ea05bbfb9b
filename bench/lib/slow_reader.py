#!/usr/bin/env python3
"""Reads a large event stream through the proxy at a fixed slow rate while sampling the
proxy's resident memory.

Usage: slow_reader.py PID PORT WARM_BODY_FILE BODY_FILE EXPECTED_BYTES [RATE_BYTES_PER_S]
First one small stream (WARM_BODY_FILE) is read at full speed so that first-use costs are
paid, then the baseline RSS is taken, then BODY_FILE's answer is read at RATE (default
256 KB/s) with a small receive buffer. Prints one JSON line: baseline and peak VmRSS in KB
during the transfer, the growth, the bytes received and whether they match.
"""
import http.client
import json
import socket
import sys
import threading
import time


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, vm_rss_kb(self.pid))
            time.sleep(0.02)


def decode_chunked(data):
    out = bytearray()
    pos = 0
    while True:
        eol = data.index(b"\r\n", pos)
        size = int(data[pos:eol].split(b";")[0], 16)
        pos = eol + 2
        if size == 0:
            return bytes(out)
        out += data[pos:pos + size]
        pos += size + 2


def main():
    pid = int(sys.argv[1])
    port = int(sys.argv[2])
    warm_body = open(sys.argv[3], "rb").read()
    body = open(sys.argv[4], "rb").read()
    expected = int(sys.argv[5])
    rate = int(sys.argv[6]) if len(sys.argv) > 6 else 256 * 1024

    warm = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    warm.request("POST", "/v1/chat/completions", body=warm_body, headers={"content-type": "application/json"})
    warm.getresponse().read()
    warm.close()
    time.sleep(0.5)
    baseline = vm_rss_kb(pid)

    sampler = Sampler(pid)
    sampler.start()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
    sock.settimeout(30)
    sock.connect(("127.0.0.1", port))
    head = (f"POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\ncontent-type: application/json\r\n"
            f"content-length: {len(body)}\r\nconnection: close\r\n\r\n").encode()
    sock.sendall(head + body)
    received = bytearray()
    start = time.monotonic()
    while True:
        chunk = sock.recv(8192)
        if not chunk:
            break
        received += chunk
        ahead = len(received) / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    elapsed = time.monotonic() - start
    sock.close()
    sampler.stop.set()
    sampler.join()

    head_end = received.find(b"\r\n\r\n")
    status_line = bytes(received[:received.find(b"\r\n")]).decode(errors="replace")
    head = bytes(received[:head_end]).lower()
    raw = bytes(received[head_end + 4:])
    payload = decode_chunked(raw) if b"transfer-encoding: chunked" in head else raw
    print(json.dumps({
        "status": status_line,
        "baseline_kb": baseline,
        "peak_kb": sampler.peak,
        "growth_kb": sampler.peak - baseline,
        "bytes": len(payload),
        "bytes_ok": len(payload) == expected,
        "seconds": elapsed,
    }))


if __name__ == "__main__":
    main()
