#!/usr/bin/env python3
"""Start-up time to the first "/health" answer and resident memory right after it.

Usage: startup.py BINARY CONFIG_TEMPLATE RUNS
CONFIG_TEMPLATE contains @PORT@; each run gets a fresh free port. The process is started,
"/health" is polled in a tight loop (a new connection per attempt), and once it answers 200
VmRSS is read at once and again after 300 ms of idling. One start before the counted ones
warms the page cache. Prints one JSON line with the
median and worst start-up time in milliseconds and the worst idle RSS in KB.
"""
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REQUEST = b"GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def health_ok(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as s:
            s.sendall(REQUEST)
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def one_run(binary, template, workdir):
    port = free_port()
    config = os.path.join(workdir, f"startup-{port}.yaml")
    with open(config, "w") as f:
        f.write(template.replace("@PORT@", str(port)))
    start = time.perf_counter()
    proc = subprocess.Popen([binary, "--config", config, "--log-level", "warn"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not health_ok(port):
            if proc.poll() is not None:
                raise SystemExit(f"varnhold exited with {proc.returncode} during start-up")
            if time.perf_counter() - start > 10:
                raise SystemExit("no /health answer within 10 s")
            time.sleep(0.0005)
        elapsed_ms = (time.perf_counter() - start) * 1000.0
        rss_first = vm_rss_kb(proc.pid)
        time.sleep(0.3)
        rss_idle = vm_rss_kb(proc.pid)
        return elapsed_ms, max(rss_first, rss_idle)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    binary = sys.argv[1]
    template = open(sys.argv[2]).read()
    runs = int(sys.argv[3])
    times, rss = [], []
    with tempfile.TemporaryDirectory() as workdir:
        one_run(binary, template, workdir)  # not counted: brings the binary and its libraries into the page cache
        for _ in range(runs):
            t, r = one_run(binary, template, workdir)
            times.append(t)
            rss.append(r)
    print(json.dumps({
        "startup_ms_median": statistics.median(times),
        "startup_ms_max": max(times),
        "idle_rss_kb_max": max(rss),
        "runs": runs,
    }))


if __name__ == "__main__":
    main()
