#!/usr/bin/python3
"""Writes docs/performance.md from the load generator's JSON lines (one per run) and the programs'
own costs. Medians over the repetitions; ratios are Parlix over the other system, so below 1 means
Parlix used less (time, CPU, memory) and above 1 means more (deliveries/s: more is better).
With --tls-only it rewrites only the section on what TLS costs, in the page as it stands."""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
from datetime import datetime, timezone

SYSTEMS = [("parlix", "Parlix"), ("irc", "ngIRCd"), ("floor", "floor")]
TLS_HEADING = "## What TLS costs"


def system_of(run):
    """The benchmark's unencrypted build of Parlix counts as a system of its own, and so do
    Parlix's session-library joiners (runs that name no adapter came before the wire joiners)."""
    if run.get("system") == "parlix":
        if run.get("encrypted") is False:
            return "parlix-plain"
        if run.get("adapter", "library") == "library":
            return "parlix-library"
    return run.get("system")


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


def goal_rows(by, programs, library_runs):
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
    first = median(library_runs, "join.first_ms")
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


def spread_cell(values, digits):
    if not values:
        return "–"
    mid = statistics.median(values)
    if len(values) == 1:
        return fmt(mid, digits)
    return f"{fmt(mid, digits)} ({fmt(min(values), digits)}–{fmt(max(values), digits)})"


def connections(run):
    """The connections a run's server held: Parlix's own player has none."""
    n = run.get("participants", 0)
    return n - 1 if run.get("system") == "parlix" else n


def per_connection(run, key):
    """KiB of the server's resident memory per connection: with them all joined (or at the peak)
    against the same server with no one connected."""
    base, now = run.get("server_rss_empty_kib"), run.get(key)
    if not base or not now or connections(run) < 1:
        return None
    return (now - base) / connections(run)


def per_join_us(run):
    cpu = get(run, "join.joiners_server_cpu_s")
    if cpu is None or connections(run) < 1:
        return None
    return cpu * 1e6 / connections(run)


def median_of(runs, read):
    values = [v for v in (read(r) for r in runs) if isinstance(v, (int, float))]
    return statistics.median(values) if values else None


def mib(path):
    return lambda r: None if not isinstance(get(r, path), (int, float)) else get(r, path) / 1024


def busy(phase):
    """The generator loop's CPU over the span from the first line sent to the last delivery."""
    def read(r):
        span = get(r, f"{phase}.span_s")
        cpu = get(r, f"{phase}.cost.loop_cpu_s")
        return None if not span or cpu is None else 100 * cpu / span
    return read


# (measure, how to read it from a run, digits) for the joining, idle and memory table.
JOIN_ROWS = [
    ("all N connected and joined (s)", lambda r: get(r, "join.seconds"), 3),
    ("server CPU from the first connection until all joined (s)",
     lambda r: get(r, "join.joiners_server_cpu_s"), 3),
    ("server CPU per join (µs)", per_join_us, 0),
    ("generator process CPU while they joined (s)", lambda r: get(r, "join.generator_cpu_s"), 3),
    ("server RSS, no one connected (MiB)", mib("server_rss_empty_kib"), 1),
    ("server RSS, all joined and idle (MiB)", mib("server_rss_joined_kib"), 1),
    ("server peak RSS (MiB)", mib("server_peak_rss_kib"), 1),
    ("server RSS per connection, all joined and idle (KiB)",
     lambda r: per_connection(r, "server_rss_joined_kib"), 1),
    ("server RSS per connection at the peak (KiB)", lambda r: per_connection(r, "server_peak_rss_kib"), 1),
    ("idle server CPU (s)", lambda r: get(r, "idle.server_cpu_s"), 4),
    ("idle generator loop CPU (s)", lambda r: get(r, "idle.loop_cpu_s"), 4),
    ("generator peak RSS (MiB)", mib("generator_peak_rss_kib"), 1),
]

# The wire joiners against the session library's, on the same host.
ADAPTER_ROWS = [
    ("all N connected and joined (s)", lambda r: get(r, "join.seconds"), 3),
    ("host CPU per join (µs)", per_join_us, 0),
    ("generator process CPU while they joined (s)", lambda r: get(r, "join.generator_cpu_s"), 3),
    ("paced: latency p50 (ms)", lambda r: get(r, "paced.latency.p50_ms"), 2),
    ("paced: latency p99 (ms)", lambda r: get(r, "paced.latency.p99_ms"), 2),
    ("paced: line reached all, p99 (ms)", lambda r: get(r, "paced.reach_all.p99_ms"), 2),
    ("paced: host CPU per delivery (µs)", lambda r: get(r, "paced.server_cpu_us_per_delivery"), 2),
    ("paced: generator loop CPU (s)", lambda r: get(r, "paced.cost.loop_cpu_s"), 2),
    ("paced: generator process CPU (s)", lambda r: get(r, "paced.cost.generator_cpu_s"), 2),
    ("burst: deliveries/s", lambda r: get(r, "burst.deliveries_per_s"), 0),
    ("burst: latency p99 (ms)", lambda r: get(r, "burst.latency.p99_ms"), 2),
    ("burst: host CPU per delivery (µs)", lambda r: get(r, "burst.server_cpu_us_per_delivery"), 2),
    ("burst: generator loop CPU (s)", lambda r: get(r, "burst.cost.loop_cpu_s"), 2),
    ("burst: generator process CPU (s)", lambda r: get(r, "burst.cost.generator_cpu_s"), 2),
    ("burst: generator loop busy (% of the span)", busy("burst"), 0),
    ("idle host CPU (s)", lambda r: get(r, "idle.server_cpu_s"), 4),
    ("idle generator process CPU (s)", lambda r: get(r, "idle.generator_cpu_s"), 4),
    ("host peak RSS (MiB)", mib("server_peak_rss_kib"), 1),
    ("generator peak RSS (MiB)", mib("generator_peak_rss_kib"), 1),
]


def adapter_section(by, n, out):
    wire, library = by.get("parlix", []), by.get("parlix-library", [])
    if not library:
        return
    out.append(f"## Parlix with real clients, one network thread each (N = {n})")
    out.append("")
    out.append("The tables above drive Parlix as they drive ngIRCd and the floor: the generator's own "
               "joiners speak the session protocol (TLS 1.3 on OpenSSL, written from docs/protocol.md) "
               "on its one event loop. Here the same host is driven by N − 1 clients of the session "
               "library instead, as the programs use it: each searches (UDP discovery on 127.0.0.1), "
               "joins on a pool of 32 threads, and keeps its own network thread, so that every delivery "
               "wakes a thread, as it wakes a client process. Their threads' CPU is in the generator "
               f"process's figures. {len(wire)} and {len(library)} run(s).")
    out.append("")
    out.append("| measure | wire joiners (one loop) | real clients (a thread each) | real / wire |")
    out.append("|---|---:|---:|---:|")
    for title, read, digits in ADAPTER_ROWS:
        a, b = median_of(wire, read), median_of(library, read)
        if a is None and b is None:
            continue
        out.append(f"| {title} | {fmt(a, digits)} | {fmt(b, digits)} | {ratio(b, a)} |")
    for title, path in (("one client alone, search start to joined (ms)", "join.first_ms"),
                        ("its search, EnumSessions to the first session (ms)", "join.first_discovery_ms"),
                        ("search, p50 while the others join at once (ms)", "join.discovery.p50_ms")):
        out.append(f"| {title} | | {fmt(median(library, path))} | |")
    out.append("")


# (measure, how to read it from a run, digits, target): targets are ("ratio ≤", x), ("ratio ≥", x),
# ("noise",) or None (reported only).
TLS_ROWS = [
    ("host CPU per delivery, paced (µs)", lambda r: get(r, "paced.server_cpu_us_per_delivery"), 2,
     ("ratio ≤", 1.3)),
    ("host CPU per delivery, burst (µs)", lambda r: get(r, "burst.server_cpu_us_per_delivery"), 2,
     ("ratio ≤", 1.3)),
    ("paced latency p99 (ms)", lambda r: get(r, "paced.latency.p99_ms"), 2, ("noise",)),
    ("paced, line reached everyone, p99 (ms)", lambda r: get(r, "paced.reach_all.p99_ms"), 2, None),
    ("burst deliveries/s", lambda r: get(r, "burst.deliveries_per_s"), 0, ("ratio ≥", 0.8)),
    ("burst latency p99 (ms)", lambda r: get(r, "burst.latency.p99_ms"), 2, None),
    ("all connected and joined (s)", lambda r: get(r, "join.seconds"), 3, ("ratio ≤", 1.5)),
    ("host CPU per join, from the first connection on (µs)", per_join_us, 0, None),
    ("host CPU for the first joiner, alone (ms)", lambda r: get(r, "join.first_server_cpu_ms"), 2, None),
    ("host RSS with no one joined (MiB)",
     lambda r: None if not r.get("server_rss_empty_kib") else r["server_rss_empty_kib"] / 1024, 1, None),
    ("host RSS per connection, all joined and idle (KiB)",
     lambda r: per_connection(r, "server_rss_joined_kib"), 1, None),
    ("host RSS per connection at the peak, after the burst (KiB)",
     lambda r: per_connection(r, "server_peak_rss_kib"), 1, None),
    ("generator process CPU in the burst (s): the joiners' side", lambda r: get(r, "burst.cost.generator_cpu_s"), 2,
     None),
    ("idle host CPU over 10 s (s): heartbeats", lambda r: get(r, "idle.server_cpu_s"), 4, None),
]


def tls_section(runs, when):
    """The TLS build against the plaintext build, both with N = 200, from the same run."""
    n = 200
    tls = [r for r in runs if system_of(r) == "parlix" and r.get("participants") == n]
    plain = [r for r in runs if system_of(r) == "parlix-plain" and r.get("participants") == n]
    out = [f"{TLS_HEADING} (N = {n})", ""]
    if not tls or not plain:
        out.append("Not measured in this run (both builds are needed).")
        out.append("")
        return out, None
    out.append(f"Parlix as users get it (every connection in TLS 1.3) against the same code built with "
               f"`-DPARLIX_BENCH_PLAINTEXT=ON` (`build-release-plain`, made by `scripts/bench` for this "
               f"comparison only: its host and the generator's wire joiners speak unencrypted frames), under the workloads "
               f"above, alternating in the same run ({when}): {len(tls)} run(s) of the TLS build and "
               f"{len(plain)} of the plaintext one. Cells: median (lowest–highest run); the ratio is of "
               f"the medians. Re-run just this table with `scripts/bench --tls-only` (about 3 minutes).")
    out.append("")
    out.append("| measure | TLS | plaintext build | TLS / plaintext | target | met |")
    out.append("|---|---:|---:|---:|---|:-:|")
    figures = {}
    for title, read, digits, target in TLS_ROWS:
        a = [v for v in (read(r) for r in tls) if isinstance(v, (int, float))]
        b = [v for v in (read(r) for r in plain) if isinstance(v, (int, float))]
        if not a and not b:
            continue
        ma = statistics.median(a) if a else None
        mb = statistics.median(b) if b else None
        figures[title] = (ma, mb)
        goal, met = "reported", None
        if target and ma is not None and mb is not None and mb > 0:
            if target[0] == "ratio ≤":
                goal, met = f"≤ {target[1]}×", ma / mb <= target[1]
            elif target[0] == "ratio ≥":
                goal, met = f"≥ {target[1]}×", ma / mb >= target[1]
            else:
                # Noise: the widest spread between two runs of one build; the medians must differ
                # by no more than that.
                noise = max(max(a) - min(a), max(b) - min(b))
                goal = f"within noise: Δ {fmt(ma - mb)} ms, noise {fmt(noise)} ms"
                met = abs(ma - mb) <= noise
        out.append(f"| {title} | {spread_cell(a, digits)} | {spread_cell(b, digits)} | {ratio(ma, mb)} | "
                   f"{goal} | {'–' if met is None else ('yes' if met else '**no**')} |")
    out.append("")
    join_a, join_b = figures.get("host CPU per join, from the first connection on (µs)", (None, None))
    paced_a, paced_b = figures.get("host CPU per delivery, paced (µs)", (None, None))
    burst_a, burst_b = figures.get("host CPU per delivery, burst (µs)", (None, None))
    if None not in (join_a, join_b, paced_a, paced_b):
        out.append(f"**In short:** the handshake cost per join is about **{fmt(join_a - join_b, 0)} µs of "
                   f"the host's CPU** (TLS minus plaintext, per joiner of 199, at most 32 in their handshake at once: {fmt(join_a, 0)} µs "
                   f"against {fmt(join_b, 0)} µs; it holds the handshake itself and the encryption of the "
                   f"records that each join's announcements make, see below). A delivery costs the host "
                   f"**{fmt(paced_a)} µs of CPU with TLS "
                   f"and {fmt(paced_b)} µs without** when paced ({ratio(paced_a, paced_b)}), "
                   f"{fmt(burst_a)} µs and {fmt(burst_b)} µs in the burst ({ratio(burst_a, burst_b)}).")
        out.append("")
    out.append("RSS per connection: the host's resident memory with all N − 1 joiners connected (after the "
               "joins settled, before any line), or its peak at the end of the run, minus its resident memory "
               "once its session was open and no one had joined, divided by the N − 1 connections.")
    out.append("")
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tls_notes.md")
    if os.path.exists(notes):
        out.extend(open(notes).read().rstrip().splitlines())
        out.append("")
    return out, figures


def splice_tls_section(path, section):
    """Replaces the TLS section of the page (up to the next second-level heading), or puts it before
    the profiles' section when the page has none yet."""
    lines = open(path).read().rstrip("\n").split("\n")
    start = next((i for i, l in enumerate(lines) if l.startswith(TLS_HEADING)), None)
    if start is None:
        start = next((i for i, l in enumerate(lines) if l.startswith("## Where Parlix falls short")),
                     len(lines))
        end = start
    else:
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    lines[start:end] = section
    open(path, "w").write("\n".join(lines).rstrip() + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--programs", help="JSON of the programs' own costs")
    parser.add_argument("--settings", required=True, help="JSON: what was relaxed, build, versions")
    parser.add_argument("--out", required=True)
    parser.add_argument("--tls-only", action="store_true",
                        help="rewrite only the TLS section of the page that --out names")
    args = parser.parse_args()

    runs = [json.loads(line) for line in open(args.results) if line.strip()]
    settings = json.load(open(args.settings))
    programs = json.load(open(args.programs)) if args.programs else None
    m = machine()
    failed = [r for r in runs if not r.get("ok")]
    when = f"{m['date']}, {m['cores']} cores, Linux {m['kernel']}"
    failed_pairs = [r for r in failed if system_of(r) in ("parlix", "parlix-plain")]
    if failed_pairs:
        when += "; " + "; ".join(f"failed: {system_of(r)} N={r['participants']}: {r.get('error', '?')}"
                                 for r in failed_pairs)
    tls_lines, _ = tls_section(runs, when)
    if args.tls_only:
        splice_tls_section(args.out, tls_lines)
        return 0
    # The comparison's extra pairs (labelled tls…) are for the TLS section only: the other tables
    # hold the same number of repetitions of every system.
    main_runs = [r for r in runs if not str(r.get("label", "")).startswith(("tls", "reptls"))]
    by = {}
    for r in main_runs:
        by.setdefault(r["participants"], {}).setdefault(system_of(r), []).append(r)
    keys = [k for k, _ in SYSTEMS]
    sizes = sorted(n for n, systems in by.items() if any(k in systems for k in keys))
    reps = {n: max((len(by[n].get(k, [])) for k in keys), default=0) for n in sizes}
    rep_text = ", ".join(f"{reps[n]} at N = {n}" for n in sizes)

    out = ["# Performance", ""]
    out.append("Parlix's session service measured side by side with an IRC server (ngIRCd from Debian) "
               "and with the cheapest relay this machine can run (the floor: a C++ fan-out server that "
               "reads a line and writes it to every other socket), under the same workload, from the same "
               "load generator, in the same run, alternating, on 127.0.0.1 only. "
               f"Figures are medians of the repetitions ({rep_text}); ratios hold better than the absolute "
               "figures on a noisy machine. Regenerate with `scripts/bench`.")
    out.append("")
    out.append(f"- Machine: {m['cores']} cores ({m['model']}), Linux {m['kernel']}; run {m['date']}.")
    out.append(f"- Build: {settings.get('build', '')}; ngIRCd {settings.get('ngircd_version', '')}.")
    out.append(f"- Parlix server: `{settings.get('parlix_server', '')}` (the headless host, with "
               "`--max-players N`); its own player is one of the N participants. The other N − 1 are the "
               "generator's own joiners, which speak the session protocol themselves from its one event "
               "loop, as it speaks IRC to ngIRCd and lines to the floor: every connection in TLS 1.3, as "
               "users get it. A section below drives the same host with real clients of the session "
               "library instead, and another compares TLS with the same code built without it.")
    out.append("- Workload: one channel of N participants; S = 10 senders × M = 100 lines of 64 bytes, "
               "once all at once (burst) and once at 100 lines/s in all (paced); every participant "
               "timestamps every line; nothing may be lost.")
    out.append("- The generator is one thread. Where its loop is busy for most of a phase's span (the "
               "last row of each table), it, not the server, sets the pace, and latencies are the "
               "generator's as much as the server's: at N = 1000 and above, paced, every line is read "
               "on N sockets one at a time, which costs the generator as much kernel time as any server.")
    if failed:
        out.append(f"- **{len(failed)} run(s) failed**: " +
                   "; ".join(f"{system_of(r)} N={r['participants']}: {r.get('error', '?')}" for r in failed))
    out.append("")

    for n in sizes:
        for phase, title in (("paced", "paced at 100 lines/s"), ("burst", "burst (1000 lines at once)")):
            out.append(f"## Fan-out, N = {n}, {title}")
            out.append("")
            fan_out_table(by[n], phase, out)
            out.append("")

    out.append("## Joining, idle, memory")
    out.append("")
    out.append("Joining: the generator keeps at most a few connections waiting for the server's first "
               "answer (32 for Parlix, whose answer is its Welcome after the TLS handshake and the Hello; "
               "8 for ngIRCd, whose accept queue holds 10, and the floor); registration and joining "
               "after that answer overlap freely. Server CPU from the first connection on. RSS per "
               "connection: the server's resident memory with everyone joined (after the joins settled, "
               "before any line) or at its peak (at the end of the run), minus its resident memory "
               "before anyone connected, over the connections (N − 1 for Parlix, whose own player has "
               "none; N for the others).")
    out.append("")
    out.append("| measure | N | Parlix | ngIRCd | floor | Parlix / ngIRCd | Parlix / floor |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for index, (title, read, digits) in enumerate(JOIN_ROWS):
        for n in sizes:
            row = [median_of(by[n].get(k, []), read) for k in keys]
            if all(v is None for v in row):
                continue
            label = title
            if title.startswith("idle"):
                wall = median(by[n].get("parlix", []) or by[n].get("irc", []), "idle.wall_s")
                label = f"{title[:-4]} over {fmt(wall, 0)} s (s)"
            cells = [fmt(c, digits) for c in row]
            if index == 0:
                # A system whose every run ran out of time joining: say how far it came.
                for i, k in enumerate(keys):
                    runs = by[n].get(k, [])
                    short = [r for r in runs if (get(r, "join.joined") or 0) < r.get("participants", 0)]
                    if runs and len(short) == len(runs):
                        joined = median(short, "join.joined")
                        cells[i] = f"not in {fmt(row[i], 0)} s ({fmt(joined, 0)} joined)"
                        row[i] = None
            out.append(f"| {label} | {n} | " + " | ".join(cells) +
                       f" | {ratio(row[0], row[1])} | {ratio(row[0], row[2])} |")
    out.append("")

    goal_n = 200 if 200 in sizes else (max(sizes) if sizes else 0)
    if goal_n in by:
        adapter_section(by[goal_n], goal_n, out)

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

    out.append("## Against the goals (N = %d)" % goal_n)
    out.append("")
    out.append("| goal | measured | met |")
    out.append("|---|---|:-:|")
    for goal, measured, met in goal_rows(by.get(goal_n, {}), programs,
                                         by.get(goal_n, {}).get("parlix-library", [])):
        out.append(f"| {goal} | {measured} | {'–' if met is None else ('yes' if met else '**no**')} |")
    out.append("")

    out.extend(tls_lines)

    # Hand-written sections, measured by other means than this script's runs: the profiles, and
    # what resuming costs (two builds compared, places held).
    for name in ("profile_notes.md", "resume_notes.md"):
        notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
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
