"""A parlix-cli process that takes part in a session: commands in, JSON events out.

A reader thread collects the events; wait_for() blocks the test until one matches. The process is
ended by closing its input (or by PID at the desktop's teardown).
"""

import json
import subprocess
import threading
import time


class CliParticipant:
    def __init__(self, desktop, cli_path, *args):
        self.argv = [cli_path, *args]
        self._process = desktop.start(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, bufsize=1)
        self._events = []
        self._malformed = []
        self._stderr = []
        self._changed = threading.Condition()
        self._readers = [threading.Thread(target=self._read_events, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()

    @property
    def pid(self):
        return self._process.pid

    def _read_events(self):
        for line in self._process.stdout:
            with self._changed:
                try:
                    self._events.append(json.loads(line))
                except json.JSONDecodeError:
                    self._malformed.append(line)
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def _read_stderr(self):
        for line in self._process.stderr:
            self._stderr.append(line.rstrip("\n"))

    def events(self, kind=None):
        with self._changed:
            return [e for e in self._events if kind is None or e.get("event") == kind]

    def malformed_lines(self):
        with self._changed:
            return list(self._malformed)

    def command(self, line):
        self._process.stdin.write(line + "\n")
        self._process.stdin.flush()

    def wait_for(self, kind, timeout=10, after=0, **fields):
        """The first event of that kind with those field values, at index `after` or later."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for event in self._events[after:]:
                    if event.get("event") == kind and all(event.get(k) == v
                                                          for k, v in fields.items()):
                        return event
                left = deadline - time.monotonic()
                if left <= 0 or (self._process.poll() is not None and not self._readers[0].is_alive()):
                    raise AssertionError(
                        f"{' '.join(self.argv[1:])}: no {kind} event with {fields} within "
                        f"{timeout:.0f} s; events: {self._events[after:]}; stderr: {self._stderr}")
                self._changed.wait(min(left, 0.2))

    def mark(self):
        """An index for wait_for(after=...): only events that arrive from now on."""
        with self._changed:
            return len(self._events)

    def finish(self, timeout=10):
        """Ends the input and returns the exit code."""
        try:
            self._process.stdin.close()
        except BrokenPipeError:
            pass
        code = self._process.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout)
        return code

    def stderr(self):
        return list(self._stderr)


def sessions(desktop, cli_path, timeout_ms=1000):
    """The sessions that `parlix-cli sessions` finds, as parsed JSON objects."""
    run = subprocess.run([cli_path, "sessions", "--timeout", str(timeout_ms)],
                         env=desktop.environment(), capture_output=True, text=True,
                         timeout=timeout_ms / 1000 + 20)
    if run.returncode not in (0, 1):
        raise AssertionError(f"parlix-cli sessions failed ({run.returncode}): {run.stderr}")
    return [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
