#!/usr/bin/python3
"""The desktop programs' own costs, as a person runs them: parlix-host and parlix-client windows on
a private Xvfb display, in a live session (with a parlix-cli participant watching), idle for a while.

    /usr/bin/python3 bench/program_costs.py --host PATH --client PATH --cli PATH --out FILE [--idle S]

Writes JSON: each program's CPU seconds over the idle window, its share of one core, its peak RSS,
and the time from the client's greeting being dismissed (Return) to its player being in the root
channel, as the watcher sees it. Loopback only (PARLIX_SEARCH must name a loopback address).
"""

import argparse
import glob
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import e2e_setup  # noqa: E402
from Xlib import X, XK  # noqa: E402
from Xlib import display as xdisplay  # noqa: E402
from Xlib.ext import xtest  # noqa: E402
from cli_participant import CliParticipant  # noqa: E402
from desktop import Desktop  # noqa: E402
from program_window import ProgramWindow  # noqa: E402
from x11_windows import Screen  # noqa: E402


def cpu_seconds(pid):
    """CPU time of every thread of the process, from the scheduler's nanosecond counters."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return None


def main():
    e2e_setup.require_loopback_search()
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--idle", type=float, default=60)
    args = parser.parse_args()
    logs = tempfile.mkdtemp(prefix="parlix-program-costs-")
    result = {}
    with Desktop() as desktop:
        screen = Screen(desktop.display)
        host = ProgramWindow(desktop, screen, args.host, os.path.join(logs, "host.log"))
        host.dismiss_box("Welcome!", "Welcome to Parlix 1.0!", by_key=True)
        host.wait_for_main_window()
        watcher = CliParticipant(desktop, args.cli, "join", "--name", "Watcher")
        watcher.wait_for("joined", timeout=15)

        client = ProgramWindow(desktop, screen, args.client, os.path.join(logs, "client.log"))
        client.wait_for_box("Welcome!", "Welcome to Parlix verison 1.0")
        greeting = screen.wait_for_window(client.pid, "Welcome!")
        screen.activate(greeting)
        mark = len(watcher.events())
        # Return through XTest from this process: the time is taken once the X server has the key
        # press, with no helper process's start-up in the figure.
        keyboard = xdisplay.Display(desktop.display)
        keycode = keyboard.keysym_to_keycode(XK.string_to_keysym("Return"))
        xtest.fake_input(keyboard, X.KeyPress, keycode)
        keyboard.sync()
        dismissed = time.monotonic()
        xtest.fake_input(keyboard, X.KeyRelease, keycode)
        keyboard.sync()
        created = watcher.wait_for("player_created", timeout=15, after=mark, name="Newbie")
        watcher.wait_for("added_to_group", timeout=15, after=mark, player=created["player"])
        joined = time.monotonic()
        client.wait_for_main_window(x=640)

        time.sleep(2)  # let both windows finish drawing before the window opens
        before = {"host": cpu_seconds(host.pid), "client": cpu_seconds(client.pid)}
        start = time.monotonic()
        time.sleep(args.idle)
        idle = time.monotonic() - start
        for role, program in (("host", host), ("client", client)):
            used = cpu_seconds(program.pid) - before[role]
            result[role] = {"idle_cpu_s": used, "idle_s": idle,
                            "idle_core_percent": 100 * used / idle,
                            "peak_rss_mib": peak_rss_mib(program.pid)}
        result["client"]["greeting_to_joined_ms"] = (joined - dismissed) * 1000
        watcher.finish()
        keyboard.close()
        screen.close()
    result["note"] = ("Both programs idle in a live session (host, client and a parlix-cli watcher) on "
                      "Xvfb; CPU from the scheduler's per-thread counters; the join time runs from the "
                      "Return (sent through XTest) that dismisses the client's greeting to the watcher's report of Newbie's "
                      "addition to the root channel.")
    with open(args.out, "w") as f:
        json.dump(result, f, indent=2)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
