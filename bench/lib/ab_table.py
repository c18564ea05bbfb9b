#!/usr/bin/env python3
"""Renders the results of bench/ab as one markdown table of medians and ratios.

Usage: ab_table.py RESULTS_JSONL [--sse-bytes N] [--readme README TITLE] [--note TEXT]
Prints the table; with --readme, writes it into README as the section "## TITLE": the
section is replaced up to the next "## " heading when present, appended otherwise.
--sse-bytes flags streaming runs whose answers average fewer bytes than the event stream.
"""
import argparse
import json
import statistics

MEASUREMENTS = [
    # (what, proto, label)
    ("chat", "HTTP/1.1", "Non-streaming chat, HTTP/1.1 (wrk), {conns} conns"),
    ("chat", "h2c", "Non-streaming chat, h2c (h2load), {conns} conns"),
    ("sse", "HTTP/1.1", "Streaming, 50 events per answer, HTTP/1.1 (wrk), {conns} conns"),
    ("embeddings", "HTTP/1.1", "Forwarded /v1/embeddings, HTTP/1.1 (wrk), {conns} conns"),
]
METRICS = [
    # (key, label, format)
    ("rps", "req/s", "{:,.0f}"),
    ("p99_ms", "p99 ms", "{:.2f}"),
    ("cpu_per_1k", "CPU ms / 1000 req", "{:.1f}"),
]
YARDSTICK = "nginx-proxy"


def load(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def value(r, key):
    if key == "cpu_per_1k":
        return r["cpu_ms"] * 1000.0 / r["requests"] if r["requests"] else float("nan")
    return r[key]


def problems(r, sse_bytes):
    """Failed requests of a run, plus a whole run counted as failed when its streamed answers
    are shorter on average than the event stream itself."""
    failed = r["failed"]
    if r["what"] == "sse" and sse_bytes and r.get("bytes") is not None and r["requests"]:
        if r["bytes"] / r["requests"] < sse_bytes:
            failed = max(failed, 1)
    return failed


def fmt_range(fmt, values):
    text = fmt.format(statistics.median(values))
    if len(values) > 1:
        text += f" ({fmt.format(min(values))}–{fmt.format(max(values))})"
    return text


def build_table(records, sse_bytes):
    meta = next(r for r in records if r["kind"] == "meta")
    names = meta["targets"]
    whos = names + [YARDSTICK]
    runs = [r for r in records if r["kind"] == "load"]
    a = names[0]
    header = ["Measurement"] + whos + [f"{n} / {a}" for n in names[1:]]
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    any_failed = False
    for what, proto, label in MEASUREMENTS:
        group = [r for r in runs if r["what"] == what and r["proto"] == proto]
        if not group:
            continue
        conns = group[0]["conns"]
        by_who = {w: sorted((r for r in group if r["who"] == w), key=lambda r: r["rep"]) for w in whos}
        failed = {w: sum(problems(r, sse_bytes) for r in by_who[w]) for w in whos}
        for key, metric, fmt in METRICS:
            row = [f"{label.format(conns=conns)}: {metric}"]
            for w in whos:
                values = [value(r, key) for r in by_who[w]]
                cell = fmt_range(fmt, values) if values else "—"
                if failed[w] and key == "rps":
                    cell += f", **{failed[w]} failed**"
                    any_failed = True
                row.append(cell)
            base = {r["rep"]: value(r, key) for r in by_who[a]}
            for n in names[1:]:
                values = [value(r, key) for r in by_who[n]]
                if not values or not base or statistics.median(base.values()) <= 0:
                    row.append("—")
                    continue
                ratio = statistics.median(values) / statistics.median(base.values())
                paired = [value(r, key) / base[r["rep"]] for r in by_who[n] if base.get(r["rep"])]
                cell = f"{ratio:.2f}×"
                if len(paired) > 1:
                    cell += f" ({min(paired):.2f}–{max(paired):.2f})"
                row.append(cell)
            lines.append("| " + " | ".join(row) + " |")
    reps = meta["reps"]
    if reps > 1:
        first = (f"Medians of {reps} runs of {meta['duration']} s each, lowest–highest run in parentheses. "
                 f"Ratios: median of {' and '.join(names[1:])} over median of {a}; in parentheses the lowest "
                 f"and highest ratio within one repetition (the runs of a repetition follow each other). ")
    else:
        first = f"One run of {meta['duration']} s each. Ratios: {' and '.join(names[1:])} over {a}. "
    notes = [
        first + "Above 1 is better for req/s, below 1 for p99 and CPU.",
        "CPU: user + system time of the server under test only (the Varnhold process with all its "
        "threads, or the nginx-proxy workers; the nginx mock behind them is not counted) per 1,000 "
        "answered requests.",
    ]
    if any_failed:
        notes.append("**Some runs had failed requests or short streamed answers: see the cells marked failed.**")
    return "\n".join(lines), notes


def conditions(records):
    meta = next(r for r in records if r["kind"] == "meta")
    after = next((r for r in records if r["kind"] == "after"), {})
    cpus = meta["cpus"]
    before_load, after_load = meta["load_before"], after.get("load_after")
    builds = (meta.get("builds_before", 0), after.get("builds_after", 0))
    text = f"Load average (1 min) {before_load:.2f} before the run"
    if after_load is not None:
        text += f" and {after_load:.2f} after it (which includes the benchmark itself)"
    text += f", on {cpus} cores; compiler or linker processes running: {builds[0]} before, {builds[1]} after. "
    if any(builds):
        text += "The machine was shared with other developers' builds during the run."
    elif before_load > cpus:
        text += "The machine was busy with other work during the run."
    else:
        text += "The machine was otherwise quiet."
    return text


def section_body(records, table, notes, note):
    meta = next(r for r in records if r["kind"] == "meta")
    targets = [r for r in records if r["kind"] == "target"]
    lines = [
        f"Run {meta['date']} with `bench/ab` on {meta['cpus']} × {meta['cpu']} ({meta['kernel']}), "
        f"{meta['nginx']}; load generators, the nginx mock, nginx-proxy and every target share the cores. "
        f"Each repetition runs every measurement for {', '.join(meta['targets'])} and nginx-proxy in turn.",
        "",
    ]
    for t in targets:
        extra = f", configuration extended with `{t['extra']}`" if t.get("extra") else ""
        lines.append(f"- **{t['who']}**: `{t['binary']}` ({t['version']}){extra}")
    lines.append("")
    if note:
        lines += [note, ""]
    lines += [conditions(records), "", table, ""]
    for n in notes:
        lines += [n, ""]
    return "\n".join(lines).rstrip() + "\n"


def write_readme(path, title, body):
    heading = f"## {title}"
    with open(path) as f:
        lines = f.read().split("\n")
    start = next((i for i, line in enumerate(lines) if line.rstrip() == heading), None)
    new = [heading, ""] + body.rstrip("\n").split("\n")
    if start is None:
        while lines and lines[-1] == "":
            lines.pop()
        lines += [""] + new + [""]
    else:
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
        tail = lines[end:]
        lines = lines[:start] + new + ([""] + tail if tail else [""])
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--sse-bytes", type=int, default=0)
    parser.add_argument("--readme", nargs=2, metavar=("README", "TITLE"))
    parser.add_argument("--note", default="")
    args = parser.parse_args()
    records = load(args.results)
    table, notes = build_table(records, args.sse_bytes)
    print(conditions(records))
    print()
    print(table)
    print()
    for n in notes:
        print(n)
    if args.readme:
        write_readme(args.readme[0], args.readme[1], section_body(records, table, notes, args.note))


if __name__ == "__main__":
    main()
