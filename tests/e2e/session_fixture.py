"""A running chat for a test class: parlix-host, then parlix-client once the host's session can be
found, then a parlix-cli participant ("Watcher") that sees everything the session carries.

Each greeting is dismissed as a person would: the host's with Return, the client's with a click.
"""

import os
import shutil
import sys
import tempfile
import unittest

import accessibility as a11y
from cli_participant import CliParticipant, sessions
from desktop import Desktop
from program_window import ProgramWindow
from x11_windows import Screen

HOST_GREETING = "Welcome to Parlix 1.0!"
CLIENT_GREETING = "Welcome to Parlix verison 1.0"
ROOT = "Parlix"

PROGRAMS = None  # set by the test's main from the command line (e2e_setup.parse_programs)


def wait_for_session(desktop, timeout=20):
    """The sessions that `parlix-cli sessions` finds once the host's session answers."""
    return a11y.wait_until(lambda: sessions(desktop, PROGRAMS.cli, 1000), timeout,
                           "parlix-cli sessions to find the host's session")


class RunningChat(unittest.TestCase):
    """Base class: the steps of a subclass build on each other and run in name order."""

    failed = False

    @classmethod
    def setUpClass(cls):
        cls.logs = tempfile.mkdtemp(prefix="parlix-e2e-logs-")
        cls.desktop = Desktop().__enter__()
        cls.screen = None
        cls.host = cls.client = None
        try:
            cls._start_everyone()
        except BaseException:
            cls._end(failed=True)
            raise

    @classmethod
    def _start_everyone(cls):
        d = cls.desktop
        cls.screen = Screen(d.display)
        cls.host = ProgramWindow(d, cls.screen, PROGRAMS.host, os.path.join(cls.logs, "host.log"))
        cls.host.wait_for_box("Welcome!", HOST_GREETING)
        # The greeting is modal and comes before the session: nothing may be found yet.
        cls.sessions_behind_greeting = sessions(d, PROGRAMS.cli, 500)
        cls.host.dismiss_box("Welcome!", HOST_GREETING, by_key=True)
        cls.host.wait_for_main_window()
        cls.found_sessions = wait_for_session(d)

        cls.client = ProgramWindow(d, cls.screen, PROGRAMS.client,
                                   os.path.join(cls.logs, "client.log"))
        cls.client.dismiss_box("Welcome!", CLIENT_GREETING, by_key=False)
        # Side by side, as a window manager would place them.
        cls.client.wait_for_main_window(x=640)
        cls.host.wait_for_entries("Users", lambda e: "Newbie" in e, "the client in the users list")

        cls.watcher = CliParticipant(d, PROGRAMS.cli, "join", "--name", "Watcher")
        joined = cls.watcher.wait_for("joined", timeout=15)
        cls.root_group = joined["channel"]
        cls.watcher_id = joined["player"]

    @classmethod
    def tearDownClass(cls):
        cls._end(cls.failed)

    @classmethod
    def _end(cls, failed):
        if failed:
            cls._dump_logs()
        if cls.screen:
            cls.screen.close()
        cls.desktop.__exit__(None, None, None)
        for program in (cls.host, cls.client):
            if program:
                program.close_log()
        if not failed:
            shutil.rmtree(cls.logs, ignore_errors=True)

    @classmethod
    def _dump_logs(cls):
        for name in sorted(os.listdir(cls.logs)):
            with open(os.path.join(cls.logs, name), errors="replace") as f:
                text = f.read().strip()
            if text:
                sys.stderr.write(f"--- {name}\n{text}\n")

    def run(self, result=None):
        outcome = super().run(result)
        if result is not None and not result.wasSuccessful():
            RunningChat.failed = True
        return outcome

    def players(self):
        """The session's players by name, as the watcher lists them."""
        mark = self.watcher.mark()
        self.watcher.command("players")
        answer = self.watcher.wait_for("players", after=mark)
        return {p["name"]: p["player"] for p in answer["players"]}
