#!/usr/bin/python3
"""Writes docs/performance.md from the load generator's JSON lines (one per run) and the programs'
own costs. Medians over the repetitions; ratios are Parlix over the other system, so below 1 means
Parlix used less (time, CPU, memory) and above 1 means more (deliveries/s: more is better)."""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
from datetime import datetime, timezone

SYSTEMS = [("parlix", "Parlix"), ("irc", "ngIRCd"), ("floor", "floor")]


def get(run, path):
    value = run
    for key in path.split("."):
        if not isinstance(value, dict) or key not in value:
            return None
        value = value[key]
    return value


def median(runs, path):
    values = [v for v in (get(r, path) for r in runs) if isinstance(v, (int, float))]
    return statistics.median(values) if values else None


def total(runs, path):
    values = [v for v in (get(r, path) for r in runs) if isinstance(v, (int, float))]
    return sum(values) if values else None


def fmt(value, digits=2):
    if value is None:
        return "–"
    if isinstance(value, int) or (isinstance(value, float) and value.is_integer() and abs(value) >= 100):
        return f"{int(value):,}".replace(",", " ")
    if abs(value) >= 1000:
        return f"{value:,.0f}".replace(",", " ")
    return f"{value:.{digits}f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "–"
    return f"{a / b:.2f}×"


def machine():
    model = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    cores = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
    return {"cores": cores, "model": model, "kernel": platform.release(),
            "date": datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}


METRICS = [
    ("deliveries expected", "{p}.expected", "total"),
    ("deliveries received", "{p}.received", "total"),
    ("lost / duplicated / reordered", None, "faults"),
    ("deliveries/s", "{p}.deliveries_per_s", "median"),
    ("latency p50 (ms)", "{p}.latency.p50_ms", "median"),
    ("latency p90 (ms)", "{p}.latency.p90_ms", "median"),
    ("latency p99 (ms)", "{p}.latency.p99_ms", "median"),
    ("latency max (ms)", "{p}.latency.max_ms", "median"),
    ("line reached all, p50 (ms)", "{p}.reach_all.p50_ms", "median"),
    ("line reached all, p99 (ms)", "{p}.reach_all.p99_ms", "median"),
    ("server CPU (s)", "{p}.cost.server_cpu_s", "median"),
    ("server CPU per delivery (µs)", "{p}.server_cpu_us_per_delivery", "median"),
    ("generator loop CPU (s)", "{p}.cost.loop_cpu_s", "median"),
    ("generator process CPU (s)", "{p}.cost.generator_cpu_s", "median"),
    ("generator loop busy (% of the span)", None, "busy"),
]


def fan_out_table(runs_by_system, phase, out):
    out.append("| measure | Parlix | ngIRCd | floor | Parlix / ngIRCd | Parlix / floor |")
    out.append("|---|---:|---:|---:|---:|---:|")
    for title, path, how in METRICS:
        cells = []
        for key, _ in SYSTEMS:
            runs = runs_by_system.get(key, [])
            if how == "busy":
                shares = [100 * get(r, f"{phase}.cost.loop_cpu_s") / get(r, f"{phase}.span_s")
                          for r in runs if get(r, f"{phase}.span_s")]
                cells.append(statistics.median(shares) if shares else None)
                continue
            if how == "faults":
                faults = [total(runs, f"{phase}.{k}") for k in ("lost", "duplicates", "reordered")]
                cells.append(None if faults[0] is None else " / ".join(fmt(f or 0) for f in faults))
                continue
            value = (total if how == "total" else median)(runs, path.format(p=phase))
            cells.append(value)
        if how == "faults":
            out.append(f"| {title} | " + " | ".join(c or "–" for c in cells) + " | | |")
            continue
        if how == "busy":
            out.append(f"| {title} | " + " | ".join(fmt(c, 0) for c in cells) + " | | |")
            continue
        out.append(f"| {title} | " + " | ".join(fmt(c) for c in cells) +
                   f" | {ratio(cells[0], cells[1]) if how == 'median' else ''}"
                   f" | {ratio(cells[0], cells[2]) if how == 'median' else ''} |")


def goal_rows(by, programs):
    def m(system, path):
        return median(by.get(system, []), path)

    def check(value, limit, at_most=True):
        if value is None or limit is None:
            return None
        return value <= limit if at_most else value >= limit

    rows = []
    for what, path in (("paced p99 latency", "paced.latency.p99_ms"),
                       ("paced, line reached everyone (p99)", "paced.reach_all.p99_ms")):
        px, irc = m("parlix", path), m("irc", path)
        rows.append((f"{what} ≤ ¼ of ngIRCd's", f"{fmt(px)} ms vs {fmt(irc)} ms ({ratio(px, irc)})",
                     check(px, None if irc is None else irc / 4)))
    px, irc, floor = (m(s, "burst.deliveries_per_s") for s in ("parlix", "irc", "floor"))
    rows.append(("burst deliveries/s ≥ ngIRCd's", f"{fmt(px)} vs {fmt(irc)} ({ratio(px, irc)})",
                 check(px, irc, at_most=False)))
    rows.append(("burst deliveries/s ≥ 75 % of the floor's", f"{fmt(px)} vs {fmt(floor)} ({ratio(px, floor)})",
                 check(px, None if floor is None else 0.75 * floor, at_most=False)))
    px, irc = m("parlix", "burst.latency.p99_ms"), m("irc", "burst.latency.p99_ms")
    rows.append(("burst p99 no worse than ngIRCd's", f"{fmt(px)} ms vs {fmt(irc)} ms", check(px, irc)))
    for phase in ("paced", "burst"):
        px, floor = (m(s, f"{phase}.server_cpu_us_per_delivery") for s in ("parlix", "floor"))
        rows.append((f"{phase}: server CPU per delivery ≤ 1.2 × the floor's",
                     f"{fmt(px)} µs vs {fmt(floor)} µs ({ratio(px, floor)})",
                     check(px, None if floor is None else 1.2 * floor)))
    px, irc = m("parlix", "join.seconds"), m("irc", "join.seconds")
    rows.append(("all connected and joined no slower than ngIRCd", f"{fmt(px, 3)} s vs {fmt(irc, 3)} s",
                 check(px, irc)))
    px, irc = m("parlix", "server_peak_rss_kib"), m("irc", "server_peak_rss_kib")
    rows.append(("headless host peak RSS ≤ 2 × ngIRCd's",
                 f"{fmt(None if px is None else px / 1024, 1)} MiB vs {fmt(None if irc is None else irc / 1024, 1)} MiB",
                 check(px, None if irc is None else 2 * irc)))
    first = m("parlix", "join.first_ms")
    rows.append(("joined ≤ 50 ms after the search starts (loopback): one session-library client",
                 f"{fmt(first)} ms", check(first, 50)))
    program = get(programs, "client.greeting_to_joined_ms") if programs else None
    rows.append(("the same for parlix-client, from its greeting dismissed",
                 "–" if program is None else f"{fmt(program)} ms", check(program, 50)))
    for role in ("host", "client"):
        share = get(programs, f"{role}.idle_core_percent") if programs else None
        rows.append((f"parlix-{role} idle ≤ 0.1 % of a core", "–" if share is None else f"{fmt(share, 4)} %",
                     check(share, 0.1)))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--programs", help="JSON of the programs' own costs")
    parser.add_argument("--settings", required=True, help="JSON: what was relaxed, build, versions")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    runs = [json.loads(line) for line in open(args.results) if line.strip()]
    settings = json.load(open(args.settings))
    programs = json.load(open(args.programs)) if args.programs else None
    sizes = sorted({r["participants"] for r in runs})
    by = {}
    for r in runs:
        by.setdefault(r["participants"], {}).setdefault(r["system"], []).append(r)
    reps = max((len(v) for s in by.values() for v in s.values()), default=0)
    m = machine()
    failed = [r for r in runs if not r.get("ok")]

    out = ["# Performance", ""]
    out.append("Parlix's session service measured side by side with an IRC server (ngIRCd from Debian) "
               "and with the cheapest relay this machine can run (the floor: a C++ fan-out server that "
               "reads a line and writes it to every other socket), under the same workload, from the same "
               "load generator, in the same run, alternating, on 127.0.0.1 only. "
               f"Figures are medians of {reps} repetitions; ratios hold better than the absolute figures "
               "on a noisy machine. Regenerate with `scripts/bench`.")
    out.append("")
    out.append(f"- Machine: {m['cores']} cores ({m['model']}), Linux {m['kernel']}; run {m['date']}.")
    out.append(f"- Build: {settings.get('build', '')}; ngIRCd {settings.get('ngircd_version', '')}.")
    out.append(f"- Parlix server: `{settings.get('parlix_server', '')}` (the headless host); its own player "
               "is one of the N participants, the other N−1 join through the session library.")
    out.append("- Workload: one channel of N participants; S = 10 senders × M = 100 lines of 64 bytes, "
               "once all at once (burst) and once at 100 lines/s in all (paced); every participant "
               "timestamps every line; nothing may be lost.")
    if failed:
        out.append(f"- **{len(failed)} run(s) failed**: " +
                   "; ".join(f"{r['system']} N={r['participants']}: {r.get('error', '?')}" for r in failed))
    out.append("")

    for n in sizes:
        for phase, title in (("paced", "paced at 100 lines/s"), ("burst", "burst (1000 lines at once)")):
            out.append(f"## Fan-out, N = {n}, {title}")
            out.append("")
            fan_out_table(by[n], phase, out)
            out.append("")

    out.append("## Joining, idle, memory")
    out.append("")
    out.append("| measure | N | Parlix | ngIRCd | floor | Parlix / ngIRCd |")
    out.append("|---|---:|---:|---:|---:|---:|")
    for n in sizes:
        row = [median(by[n].get(k, []), "join.seconds") for k, _ in SYSTEMS]
        out.append(f"| all N connected and joined (s) | {n} | " + " | ".join(fmt(c, 3) for c in row) +
                   f" | {ratio(row[0], row[1])} |")
    for n in sizes:
        row = [median(by[n].get(k, []), "join.server_cpu_s") for k, _ in SYSTEMS]
        out.append(f"| server CPU while they joined (s) | {n} | " + " | ".join(fmt(c, 3) for c in row) +
                   f" | {ratio(row[0], row[1])} |")
    for n in sizes:
        row = [median(by[n].get(k, []), "server_peak_rss_kib") for k, _ in SYSTEMS]
        row = [None if v is None else v / 1024 for v in row]
        out.append(f"| server peak RSS (MiB) | {n} | " + " | ".join(fmt(c, 1) for c in row) +
                   f" | {ratio(row[0], row[1])} |")
    for n in sizes:
        row = [median(by[n].get(k, []), "idle.server_cpu_s") for k, _ in SYSTEMS]
        wall = median(by[n].get("parlix", []), "idle.wall_s")
        if all(v is None for v in row):
            continue
        out.append(f"| idle server CPU over {fmt(wall, 0)} s (s) | {n} | " +
                   " | ".join(fmt(c, 4) for c in row) + f" | {ratio(row[0], row[1])} |")
    for n in sizes:
        first = median(by[n].get("parlix", []), "join.first_ms")
        disc = median(by[n].get("parlix", []), "join.first_discovery_ms")
        many = median(by[n].get("parlix", []), "join.discovery.p50_ms")
        out.append(f"| Parlix: one client, search start to joined (ms) | {n} | {fmt(first)} | | | |")
        out.append(f"| Parlix: EnumSessions to first session, alone (ms) | {n} | {fmt(disc)} | | | |")
        out.append(f"| Parlix: the same, p50 while the others join at once (ms) | {n} | {fmt(many)} | | | |")
    out.append("")

    if programs:
        out.append("## The programs' own costs (under Xvfb)")
        out.append("")
        out.append("| measure | parlix-host | parlix-client |")
        out.append("|---|---:|---:|")
        for title, key, digits in (("CPU over the idle window (s)", "idle_cpu_s", 4),
                                   ("idle window (s)", "idle_s", 0),
                                   ("share of one core while idle (%)", "idle_core_percent", 4),
                                   ("peak RSS (MiB)", "peak_rss_mib", 1)):
            out.append(f"| {title} | {fmt(get(programs, 'host.' + key), digits)} | "
                       f"{fmt(get(programs, 'client.' + key), digits)} |")
        out.append(f"| greeting dismissed → joined (ms) | | {fmt(get(programs, 'client.greeting_to_joined_ms'))} |")
        if programs.get("note"):
            out.append("")
            out.append(programs["note"])
        out.append("")

    out.append("## Against the goals (N = %d)" % max(sizes))
    out.append("")
    out.append("| goal | measured | met |")
    out.append("|---|---|:-:|")
    for goal, measured, met in goal_rows(by[max(sizes)], programs):
        out.append(f"| {goal} | {measured} | {'–' if met is None else ('yes' if met else '**no**')} |")
    out.append("")

    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "profile_notes.md")
    if os.path.exists(notes):
        out.extend(open(notes).read().rstrip().splitlines())
        out.append("")

    out.append("## What was relaxed, and how")
    out.append("")
    for line in settings.get("relaxed", []):
        out.append(f"- {line}")
    out.append("")
    for line in settings.get("notes", []):
        out.append(line)
    open(args.out, "w").write("\n".join(out).rstrip() + "\n")


if __name__ == "__main__":
    sys.exit(main())
