"""A private desktop for one end-to-end test: an Xvfb display, a session bus and the accessibility bus.

Everything it starts, directly or through the session bus's service activation, carries a runtime
directory of its own in its environment; the teardown ends exactly those processes, by PID.
Use from one thread.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time


_PR_SET_PDEATHSIG = 1


def _end_with_parent():
    """Runs in each child before exec: it is sent SIGTERM if the test process dies (even by
    SIGKILL, as on a test time-out), so no display, bus or program outlives its test."""
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def _read_line_from(fd, what, timeout=20.0):
    """Reads one line that a child writes to fd (Xvfb's display number, the bus address)."""
    deadline = time.monotonic() + timeout
    data = b""
    os.set_blocking(fd, False)
    while b"\n" not in data:
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not report within {timeout:.0f} s")
        try:
            chunk = os.read(fd, 4096)
        except BlockingIOError:
            time.sleep(0.02)
            continue
        if not chunk:
            raise RuntimeError(f"{what} ended before it reported")
        data += chunk
    os.close(fd)
    return data.decode().strip()


def _environ_of(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def _end(pids, grace=3.0):
    """Asks each process to end, then kills those still there after the grace time."""
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    alive = list(pids)
    while alive and time.monotonic() < deadline:
        alive = [p for p in alive if _exists(p)]
        time.sleep(0.05)
    for pid in alive:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _exists(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class Desktop:
    """Context manager; on entry the display and both buses are up and this process uses them."""

    def __init__(self, screen="1280x800x24"):
        self.screen = screen
        self.display = None
        self.bus_address = None
        self.runtime_dir = None
        self._xvfb = None
        self._bus = None
        self._children = []

    def __enter__(self):
        # A terminated test still tears its desktop down.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        self.runtime_dir = tempfile.mkdtemp(prefix="parlix-e2e-")
        os.chmod(self.runtime_dir, 0o700)
        base = self._base_environment()

        read_end, write_end = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
             "-screen", "0", self.screen, "-noreset"],
            pass_fds=(write_end,), env=base, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=_end_with_parent)
        os.close(write_end)
        self.display = ":" + _read_line_from(read_end, "Xvfb")

        read_end, write_end = os.pipe()
        self._bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", f"--print-address={write_end}"],
            pass_fds=(write_end,), env=dict(base, DISPLAY=self.display),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_end_with_parent)
        os.close(write_end)
        self.bus_address = _read_line_from(read_end, "the session bus")

        # pyatspi in this process and every program started later find the display and the buses
        # through these.
        os.environ.update(self._own_variables())
        os.environ.pop("WAYLAND_DISPLAY", None)
        # Qt only registers with an accessibility bus that already runs when it starts, so start
        # the bus (through activation) and its registry before any program.
        from accessibility import wait_for_registry
        wait_for_registry()

    def _base_environment(self):
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env["XDG_RUNTIME_DIR"] = self.runtime_dir
        env.setdefault("LANG", "C.UTF-8")
        return env

    def _own_variables(self):
        return {"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
                "XDG_RUNTIME_DIR": self.runtime_dir}

    def environment(self, **extra):
        """The environment for a program on this desktop, with Qt's accessibility switched on."""
        env = self._base_environment()
        env.update(self._own_variables())
        env.update(QT_QPA_PLATFORM="xcb", QT_ACCESSIBILITY="1",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        env.update(extra)
        return env

    def start(self, argv, **popen_args):
        """Starts a program on this desktop; it is ended by PID at teardown if still running."""
        popen_args.setdefault("env", self.environment())
        popen_args.setdefault("stdin", subprocess.DEVNULL)
        popen_args.setdefault("preexec_fn", _end_with_parent)
        child = subprocess.Popen(argv, **popen_args)
        self._children.append(child)
        return child

    def _tagged_processes(self):
        """Processes started for this desktop, found by the runtime directory in their environment."""
        tag = f"XDG_RUNTIME_DIR={self.runtime_dir}".encode()
        own = os.getpid()
        pids = []
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != own and tag in _environ_of(int(entry)):
                pids.append(int(entry))
        return pids

    def __exit__(self, *exc):
        _end([c.pid for c in self._children if c.poll() is None])
        for c in self._children:
            _wait_quietly(c)
        if self.runtime_dir:
            keep = {p.pid for p in (self._bus, self._xvfb) if p}
            _end([p for p in self._tagged_processes() if p not in keep])
        for server in (self._bus, self._xvfb):
            if server and server.poll() is None:
                _end([server.pid])
                _wait_quietly(server)
        if self.runtime_dir:
            shutil.rmtree(self.runtime_dir, ignore_errors=True)
        return False


def _wait_quietly(child):
    try:
        child.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass
