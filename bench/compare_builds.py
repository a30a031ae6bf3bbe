#!/usr/bin/env python3
"""Compares the Parlix host of two builds from the raw figures of `scripts/bench` runs (the
.jsonl each run leaves in its build folder): the medians of each build's runs, the ratio after /
before, and whether it stays within a tolerance. Runs of the two builds should alternate, so that
the machine's drift falls on both alike.

  bench/compare_builds.py --before a.jsonl c.jsonl --after b.jsonl d.jsonl [--tolerance 0.05]

Prints a Markdown table; exits 1 when a checked figure is worse than the tolerance allows."""
import argparse
import json
import statistics
import sys

from report import get  # the same reading of a run's nested figures

# (what, path in a run, larger is better, checked against the tolerance)
FIGURES = [
    ("paced: host CPU per delivery (µs)", "paced.server_cpu_us_per_delivery", False, True),
    ("burst: deliveries/s", "burst.deliveries_per_s", True, True),
    ("burst: host CPU per delivery (µs)", "burst.server_cpu_us_per_delivery", False, False),
    ("paced: latency p50 (ms)", "paced.latency.p50_ms", False, False),
    ("paced: latency p99 (ms)", "paced.latency.p99_ms", False, False),
    ("host CPU per join (µs)", None, False, False),
    ("host RSS per connection, joined (KiB)", None, False, False),
    ("idle host CPU (s)", "idle.server_cpu_s", False, False),
]


def derived(run, what):
    if what.startswith("host CPU per join"):
        cpu, joined = get(run, "join.server_cpu_s"), get(run, "join.joined")
        return cpu / joined * 1e6 if cpu is not None and joined else None
    if what.startswith("host RSS per connection"):
        joined, empty, n = (run.get("server_rss_joined_kib"), run.get("server_rss_empty_kib"),
                            run.get("participants"))
        return (joined - empty) / (n - 1) if None not in (joined, empty, n) and n > 1 else None
    return None


def parlix_runs(paths):
    runs = []
    for path in paths:
        for line in open(path):
            if not line.strip():
                continue
            run = json.loads(line)
            # The host driven by the generator's own wire joiners, in TLS: the main tables' Parlix.
            if run.get("system") == "parlix" and run.get("adapter") == "wire" and \
                    run.get("encrypted") and run.get("ok"):
                runs.append(run)
    return runs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", nargs="+", required=True)
    parser.add_argument("--after", nargs="+", required=True)
    parser.add_argument("--tolerance", type=float, default=0.05)
    args = parser.parse_args()
    before, after = parlix_runs(args.before), parlix_runs(args.after)
    if not before or not after:
        print("compare_builds: no successful Parlix runs on one side", file=sys.stderr)
        return 2
    print(f"| measure | before ({len(before)} runs) | after ({len(after)} runs) | after / before |"
          " within |")
    print("|---|---:|---:|---:|:-:|")
    worse = []
    for what, path, larger_better, checked in FIGURES:
        def values(runs):
            vs = [get(r, path) if path else derived(r, what) for r in runs]
            return [v for v in vs if v is not None]
        b, a = values(before), values(after)
        if not b or not a:
            continue
        mb, ma = statistics.median(b), statistics.median(a)
        ratio = ma / mb if mb else float("nan")
        ok = ratio >= 1 - args.tolerance if larger_better else ratio <= 1 + args.tolerance
        mark = ("yes" if ok else "**no**") if checked else "–"
        if checked and not ok:
            worse.append(what)
        spread = lambda vs: f" ({min(vs):.3g}–{max(vs):.3g})" if len(vs) > 1 else ""
        print(f"| {what} | {mb:.4g}{spread(b)} | {ma:.4g}{spread(a)} | {ratio:.3f} | {mark} |")
    if worse:
        print(f"\noutside {args.tolerance:.0%}: " + ", ".join(worse), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
