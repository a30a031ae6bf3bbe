"""What every end-to-end run needs before it starts: the program paths and a loopback-only service."""

import argparse
import ipaddress
import os
import sys


def parse_programs(argv):
    """Reads --host, --client and --cli; returns (paths, the remaining arguments for unittest)."""
    parser = argparse.ArgumentParser(add_help=False)
    for option in ("--host", "--client", "--cli"):
        parser.add_argument(option, required=True)
    paths, rest = parser.parse_known_args(argv[1:])
    for option, path in vars(paths).items():
        if not os.access(path, os.X_OK):
            sys.exit(f"cannot run the end-to-end test: --{option} {path} is not an executable "
                     "(is it built?)")
    return paths, [argv[0], *rest]


def require_loopback_search():
    """Refuses to run unless the service searches only this machine: no test may broadcast."""
    search = os.environ.get("PARLIX_SEARCH", "")
    entries = [e.strip() for e in search.split(",") if e.strip()]

    def loopback(entry):
        if entry.startswith("["):
            host = entry[1:entry.find("]")]
        elif entry.count(":") == 1:
            host = entry.split(":")[0]
        else:
            host = entry
        try:
            return ipaddress.ip_address(host).is_loopback
        except ValueError:
            return False
    if not entries or not all(loopback(e) for e in entries):
        sys.exit(f"refusing to run: PARLIX_SEARCH={search!r} is not loopback-only")
    if not os.environ.get("PARLIX_PORT"):
        sys.exit("refusing to run: PARLIX_PORT is not set (each end-to-end test has its own)")
