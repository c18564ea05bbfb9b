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


def find(records, kind, door, who):
    return next((r for r in records if r["kind"] == kind and r.get("door", "chat") == (door or "chat")
                 and r.get("who", "varnhold") == who), None)


def streams_cell(r):
    """Completeness, peak RSS and CPU of one held-streams run."""
    exact = r["bytes"] == r["expected_bytes"]
    return (f"{r['succeeded']}/{r['streams']} complete, bytes {'right' if exact else 'WRONG'}, "
            f"peak RSS {r['peak_rss_kb'] / MB:.1f} MiB, CPU {r['cpu_user_ms'] / 1000:.2f} s user + "
            f"{r['cpu_sys_ms'] / 1000:.2f} s system, {r['seconds']:.1f} s")


def streams_complete(r):
    return r is not None and r["succeeded"] == r["streams"] and r["bytes"] == r["expected_bytes"]


def streams_rows(v, p):
    """1,000 held streams (h2load opens them at once): CPU and peak RSS against nginx-proxy."""
    what = (f"{v['streams']:,} held paced {'Messages ' if v.get('door') == 'messages' else ''}streams "
            f"({v['events']} events, 20 ms apart, h2load)")
    cpu_v = v["cpu_user_ms"] + v["cpu_sys_ms"]
    complete = streams_complete(v) and streams_complete(p)
    peak_v = v["peak_rss_kb"] / MB
    if p is None:  # a results file from before nginx-proxy ran in this phase
        return [[what, "—", "—", streams_cell(v), "—", "all complete, peak RSS < 36 MiB",
                 met(streams_complete(v) and peak_v < 36)]]
    cpu_p = p["cpu_user_ms"] + p["cpu_sys_ms"]
    cpu_ratio = cpu_v / cpu_p if cpu_p else float("inf")
    rss_ratio = v["peak_rss_kb"] / p["peak_rss_kb"] if p["peak_rss_kb"] else float("inf")
    return [
        [f"{what}: CPU user + system over the phase", "—", streams_cell(p), streams_cell(v),
         f"{cpu_ratio:.2f}× CPU", "all complete, CPU ≤ 1.2×", met(complete and cpu_ratio <= 1.2)],
        [f"{what}: peak RSS (nginx: master + workers)", "—", f"{p['peak_rss_kb'] / MB:.1f} MiB",
         f"{peak_v:.1f} MiB", f"{rss_ratio:.2f}× peak RSS", "< 36 MiB and below nginx-proxy",
         met(complete and peak_v < 36 and v["peak_rss_kb"] < p["peak_rss_kb"])],
    ]


def burst_cell(r, key):
    text = f"{r[key]:.1f} ms"
    if r["complete"] != r["streams"]:
        text += f" (**{r['complete']}/{r['streams']} complete**)"
    return text


def burst_rows(v, p):
    """A burst of opens: time to first body byte per stream, median and maximum."""
    what = (f"Burst: {v['streams']:,} {'Messages ' if v['door'] == 'messages' else ''}streams opened "
            f"within 0.5 s, time to first body byte")
    if p is None:
        return [[f"{what}, median (max)", "—", "—", f"{v['ttfb_median_ms']:.1f} ms ({v['ttfb_max_ms']:.1f} ms)",
                 "—", "—", "—"]]
    complete = v["complete"] == v["streams"] and p["complete"] == p["streams"]
    median_ratio = v["ttfb_median_ms"] / p["ttfb_median_ms"] if p["ttfb_median_ms"] > 0 else float("inf")
    added = v["ttfb_max_ms"] - p["ttfb_max_ms"]
    return [
        [f"{what}, median", "—", burst_cell(p, "ttfb_median_ms"), burst_cell(v, "ttfb_median_ms"),
         f"{median_ratio:.2f}×", "≤ 1.5× nginx-proxy, all complete", met(complete and median_ratio <= 1.5)],
        [f"{what}, maximum", "—", burst_cell(p, "ttfb_max_ms"), burst_cell(v, "ttfb_max_ms"),
         f"{added:+.0f} ms", "≤ nginx-proxy + 500 ms", met(complete and added <= 500)],
    ]


def record_rows(records):
    rows = []
    for r in records:
        if r["kind"] == "streams" and r.get("who", "varnhold") == "varnhold":
            rows += streams_rows(r, find(records, "streams", r.get("door"), "proxy"))
        elif r["kind"] == "burst" and r["who"] == "varnhold":
            rows += burst_rows(r, find(records, "burst", r["door"], "proxy"))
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
