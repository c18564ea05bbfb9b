#!/usr/bin/env python3
"""Turns load-generator output into one JSON record.

Usage:
  measure.py wrk OUTPUT_FILE                 (output of wrk with wrk_report.lua)
  measure.py h2load OUTPUT_FILE LOG_FILE     (h2load output and its --log-file)
Prints {"rps":..., "p50_ms":..., "p99_ms":..., "requests":..., "failed":...}; "failed" counts
non-2xx answers and transport errors.
"""
import json
import re
import sys


def wrk(path):
    text = open(path).read()
    match = re.search(r"^WRK_RESULT (\{.*\})$", text, re.M)
    if not match:
        raise SystemExit(f"no wrk result in {path}:\n{text[-2000:]}")
    r = json.loads(match.group(1))
    failed = r["err_connect"] + r["err_read"] + r["err_write"] + r["err_status"] + r["err_timeout"]
    return {
        "rps": r["requests"] / (r["duration_us"] / 1e6),
        "p50_ms": r["p50_us"] / 1000.0,
        "p99_ms": r["p99_us"] / 1000.0,
        "requests": r["requests"],
        "failed": failed,
    }


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, max(0, int(round(q / 100.0 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[index]


def h2load(path, log_path):
    text = open(path).read()
    finished = re.search(r"finished in ([\d.]+)(m?s), ([\d.]+) req/s", text)
    requests = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                         r"(\d+) errored, (\d+) timeout", text)
    if not (finished and requests):
        raise SystemExit(f"unexpected h2load output in {path}:\n{text[-2000:]}")
    durations = []
    bad_status = 0
    with open(log_path) as log:
        for line in log:
            fields = line.split("\t")
            if len(fields) < 3:
                continue
            status = int(fields[1])
            if status == 0:  # still in flight when the run ended
                continue
            if not 200 <= status <= 299:
                bad_status += 1
            durations.append(int(fields[2]) / 1000.0)
    durations.sort()
    return {
        "rps": float(finished.group(3)),
        "p50_ms": percentile(durations, 50),
        "p99_ms": percentile(durations, 99),
        "requests": int(requests.group(3)),
        "failed": int(requests.group(5)) + bad_status,
    }


def main():
    if sys.argv[1] == "wrk":
        record = wrk(sys.argv[2])
    elif sys.argv[1] == "h2load":
        record = h2load(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(f"unknown tool {sys.argv[1]}")
    print(json.dumps(record))


if __name__ == "__main__":
    main()
