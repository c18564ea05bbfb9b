#!/usr/bin/env python3
"""Renders the benchmark results as one markdown table and keeps the latest one in the README.

Usage: table.py RESULTS_JSONL [README]
Prints the table; with README, replaces the text between the full-suite result markers
(the rest of the file is left alone). Exits 0 even when targets are missed: the table says so.
"""
import json
import sys

BEGIN = "<!-- full-suite-results:begin -->"
END = "<!-- full-suite-results:end -->"
MB = 1024.0


def load(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def fmt_load(r):
    if r is None:
        return "—"
    text = f"{r['rps']:,.0f} req/s, p99 {r['p99_ms']:.2f} ms, {cpu_per_request(r):.0f} µs CPU/req"
    if r["failed"]:
        text += f", **{r['failed']} failed**"
    return text


def cpu_per_request(r):
    """Server CPU (nginx workers, plus Varnhold on its rows) per answered request, in µs."""
    return r["cpu_ms"] * 1000.0 / r["requests"] if r["requests"] else float("nan")


def met(ok):
    return "yes" if ok else "**no**"


def load_rows(records):
    rows = []
    keys = []
    for r in records:
        if r["kind"] == "load":
            key = (r["what"], r["proto"], r["tool"], r["conns"])
            if key not in keys:
                keys.append(key)
    for what, proto, tool, conns in keys:
        group = {r["who"]: r for r in records if r["kind"] == "load" and
                 (r["what"], r["proto"], r["tool"], r["conns"]) == (what, proto, tool, conns)}
        floor, proxy = group.get("floor"), group.get("proxy")
        for who in ("varnhold", "varnhold-info"):
            v = group.get(who)
            if v is None:
                continue
            label = {"health": '"/health"', "chat": "chat, non-streaming",
                     "embeddings": "forwarded /v1/embeddings"}[what]
            if who == "varnhold-info":
                label += ", Varnhold at log level info into a file"
            label += f", {proto} ({tool}), {conns} conns"
            ratio = "—"
            if proxy and proxy["rps"] > 0 and proxy["p99_ms"] > 0:
                ratio = (f"{v['rps'] / proxy['rps']:.2f}× req/s, {v['p99_ms'] / proxy['p99_ms']:.2f}× p99, "
                         f"{cpu_per_request(v) / cpu_per_request(proxy):.2f}× CPU/req")
            target, ok = "—", None
            if what == "health" and proto == "HTTP/1.1" and conns == 64 and floor:
                share = v["rps"] / floor["rps"]
                target = f"≥ 80% of nginx static: {share:.0%}"
                ok = share >= 0.80 and v["failed"] == 0
            elif what == "chat" and conns == 64 and proxy:
                target = "≥ 0.70× req/s, p99 ≤ 2×"
                ok = (v["rps"] >= 0.70 * proxy["rps"] and v["p99_ms"] <= 2.0 * proxy["p99_ms"]
                      and v["failed"] == 0)
                if who == "varnhold-info":
                    target += " (shown for reference)"
            elif what == "embeddings" and conns == 64 and proxy:
                target = "≥ 0.85× req/s, p99 ≤ 1.5×"
                ok = (v["rps"] >= 0.85 * proxy["rps"] and v["p99_ms"] <= 1.5 * proxy["p99_ms"]
                      and v["failed"] == 0)
            elif v["failed"]:
                ok = False
            rows.append([label, fmt_load(floor), fmt_load(proxy), fmt_load(v), ratio, target,
                         "—" if ok is None else met(ok)])
    return rows


def other_rows(records):
    rows = []
    for door in ("chat", "messages"):
        rows += sse_rows({r["who"]: r for r in records if r["kind"] == "sse" and r.get("door", "chat") == door},
                         door)
    rows += record_rows(records)
    return rows


def sse_rows(sse, door):
    """Time to first byte and total time of one door's streams, Varnhold against nginx-proxy."""
    rows = []
    what = "Streaming" if door == "chat" else "Messages streaming (/v1/messages)"
    # The Messages door's own target: under 0.1 ms added to the time to first byte.
    limit = 1.0 if door == "chat" else 0.1
    if "varnhold" in sse and "proxy" in sse:
        v, p = sse["varnhold"], sse["proxy"]
        wrong = v["wrong"] + p["wrong"]
        note = f" ({v['wrong']} wrong)" if v["wrong"] else ""
        pnote = f" ({p['wrong']} wrong)" if p["wrong"] else ""
        if v["ttfb_ms"] is not None and p["ttfb_ms"] is not None:
            added = v["ttfb_ms"] - p["ttfb_ms"]
            rows.append([f"{what}, 50 events: time to first byte, median of {v['requests']} sequential",
                         "—", f"{p['ttfb_ms']:.3f} ms{pnote}", f"{v['ttfb_ms']:.3f} ms{note}",
                         f"{added:+.3f} ms", f"added < {limit:g} ms", met(added < limit and wrong == 0)])
            rows.append([f"{what}, 50 events: total time, median of {v['requests']} sequential",
                         "—", f"{p['total_ms']:.3f} ms", f"{v['total_ms']:.3f} ms",
                         f"{v['total_ms'] - p['total_ms']:+.3f} ms", "—", "—"])
        else:
            rows.append([f"{what}, 50 events", "—", f"{p['wrong']} wrong", f"{v['wrong']} wrong", "—",
                         f"added < {limit:g} ms", met(False)])
    return rows


def record_rows(records):
    rows = []
    for r in records:
        if r["kind"] == "streams":
            complete = r["succeeded"] == r["streams"] and r["bytes"] == r["expected_bytes"]
            peak = r["peak_rss_kb"] / MB
            cell = (f"{r['succeeded']}/{r['streams']} complete, bytes {'right' if r['bytes'] == r['expected_bytes'] else 'WRONG'}"
                    f", peak RSS {peak:.1f} MB, {r['seconds']:.1f} s")
            if "cpu_user_ms" in r:
                cell += f", CPU {r['cpu_user_ms'] / 1000:.2f} s user + {r['cpu_sys_ms'] / 1000:.2f} s system"
            if r.get("ttfb_mean_ms") is not None:
                cell += f"; burst time to first byte mean {r['ttfb_mean_ms']:.0f} ms, max {r['ttfb_max_ms']:.0f} ms"
            messages = r.get("door") == "messages"
            limit = 48 if messages else 64
            rows.append([f"{r['streams']:,} concurrent paced {'Messages ' if messages else ''}streams "
                         f"({r['events']} events, 20 ms apart)", "—", "—",
                         cell, "—", f"all complete, peak RSS < {limit} MB", met(complete and peak < limit)])
        elif r["kind"] == "slow":
            growth = r["growth_kb"] / MB
            cell = (f"RSS {r['baseline_kb'] / MB:.1f} → {r['peak_kb'] / MB:.1f} MB (+{growth:.2f} MB), "
                    f"{r['bytes'] / MB / MB:.1f} MB in {r['seconds']:.1f} s, bytes {'right' if r['bytes_ok'] else 'WRONG'}")
            rows.append(["Slow reader at 256 KB/s, 8 MB stream available at once", "—", "—", cell, "—",
                         "growth < 4 MB", met(growth < 4 and r["bytes_ok"])])
        elif r["kind"] == "upload":
            growth = r["growth_kb"] / MB
            cell = (f"RSS {r['baseline_kb'] / MB:.1f} → {r['peak_kb'] / MB:.1f} MB (+{growth:.2f} MB), "
                    f"{r['bytes'] / MB / MB:.0f} MB in {r['seconds']:.1f} s, status {r['status']}")
            rows.append(["Upload of 50 MB (not JSON) streamed to the upstream", "—", "—", cell, "—",
                         "growth < 8 MB", met(growth < 8 and r["status"] == 200)])
        elif r["kind"] == "startup":
            rss = r["idle_rss_kb_max"] / MB
            rows.append([f"Idle RSS right after start-up (worst of {r['runs']})", "—", "—", f"{rss:.1f} MB", "—",
                         "< 20 MB", met(rss < 20)])
            rows.append([f"Start-up to first \"/health\" answer (median of {r['runs']}, worst)", "—", "—",
                         f"{r['startup_ms_median']:.1f} ms ({r['startup_ms_max']:.1f} ms)", "—", "< 100 ms",
                         met(r["startup_ms_median"] < 100)])
    return rows


def render(records):
    meta = next((r for r in records if r["kind"] == "meta"), {})
    header = ["Measurement", "nginx static (floor)", "nginx-proxy", "Varnhold", "Varnhold / nginx-proxy",
              "Target", "Met"]
    lines = []
    if meta:
        lines.append(f"Run {meta['date']} on {meta['cpus']} × {meta['cpu']} ({meta['kernel']}), "
                     f"commit {meta['commit']}, {meta['nginx']}; load generators and servers share the cores.")
        lines.append("")
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "---|" * len(header))
    for row in load_rows(records) + other_rows(records):
        lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines) + "\n"


def main():
    table = render(load(sys.argv[1]))
    sys.stdout.write(table)
    if len(sys.argv) > 2:
        path = sys.argv[2]
        text = open(path).read()
        start, end = text.find(BEGIN), text.find(END)
        if start < 0 or end < start:
            raise SystemExit(f"{path} has no full-suite result markers")
        text = text[:start + len(BEGIN)] + "\n" + table + text[end:]
        with open(path, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
