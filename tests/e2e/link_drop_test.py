"""The client window's link to the host drops and comes back: no message box, nothing leaves or
joins, and the lines said on both sides meanwhile show in both windows once the link is back.
The client joins through a relay that cuts the link and holds it down for a while.

    /usr/bin/python3 link_drop_test.py --host PATH --client PATH --cli PATH
"""

import os
import sys
import time
import unittest

import accessibility as a11y
import e2e_setup
import session_fixture
from cli_participant import CliParticipant
from cut_relay import CutRelay
from program_window import ProgramWindow


class LinkDrop(session_fixture.RunningChat):
    @classmethod
    def _start_everyone(cls):
        # The host and the watcher as always; the client searches the relay alone.
        d = cls.desktop
        from x11_windows import Screen
        cls.screen = Screen(d.display)
        cls.host = ProgramWindow(d, cls.screen, session_fixture.PROGRAMS.host,
                                 os.path.join(cls.logs, "host.log"))
        cls.host.dismiss_box("Welcome!", session_fixture.HOST_GREETING, by_key=True)
        cls.host.wait_for_main_window()
        session_fixture.wait_for_session(d)
        cls.relay = CutRelay(int(os.environ["PARLIX_PORT"]))
        env = d.environment(PARLIX_SEARCH=f"127.0.0.1:{cls.relay.port}")
        cls.client = ProgramWindow(d, cls.screen, session_fixture.PROGRAMS.client,
                                   os.path.join(cls.logs, "client.log"), env=env)
        cls.client.dismiss_box("Welcome!", session_fixture.CLIENT_GREETING, by_key=False)
        cls.client.wait_for_main_window(x=640)
        cls.host.wait_for_entries("Users", lambda e: "Newbie" in e, "the client in the users list")
        cls.watcher = CliParticipant(d, session_fixture.PROGRAMS.cli, "join", "--name", "Watcher")
        cls.watcher.wait_for("joined", timeout=15)

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()
        super().tearDownClass()

    def say(self, program, text):
        program.type_into("Message", text)
        program.press("Send")

    def test_1_a_dropped_link_comes_back_unseen(self):
        self.say(self.client, "before the cut")
        self.host.wait_for_chat_line("Newbie: before the cut")
        self.relay.hold(True)
        self.relay.cut()
        self.say(self.host, "while the link is down")
        self.watcher.wait_for("chat", text="while the link is down")
        self.say(self.client, "typed during the gap")
        time.sleep(1.0)  # the link stays down a while: the client's attempts meet a dead link
        self.relay.hold(False)
        self.client.wait_for_chat_line("Admin: while the link is down", timeout=30)
        self.host.wait_for_chat_line("Newbie: typed during the gap", timeout=30)
        self.say(self.client, "after the link is back")
        self.host.wait_for_chat_line("Newbie: after the link is back")
        # The link did drop and come back, as the client's service says on its error output.
        def client_log():
            with open(os.path.join(self.logs, "client.log"), errors="replace") as f:
                return f.read()
        a11y.wait_until(lambda: "parlix: the link to the host is back after" in client_log(), 10,
                        "the client's service to say its link is back")
        self.assertIn("parlix: the link to the host was lost (", client_log())
        # No box: the client still has its one window, and nobody left or joined.
        self.assertEqual(len(self.screen.windows_of(self.client.pid)), 1,
                         "the client's windows (a message box would be a second)")
        self.assertEqual(self.client.process.poll(), None, "parlix-client still runs")
        self.assertEqual(self.watcher.events("player_destroyed"), [])
        self.assertEqual([e["name"] for e in self.watcher.events("player_created")], [])
        self.host.wait_for_entries("Users", lambda e: e == ["Admin", "Newbie", "Watcher"],
                                   "the users list unchanged")
        a11y.wait_until(lambda: self.host.line("Total Users Online") == "3", 10,
                        "the total-users field to show 3")


if __name__ == "__main__":
    e2e_setup.require_loopback_search()
    session_fixture.PROGRAMS, unittest_argv = e2e_setup.parse_programs(sys.argv)
    unittest.main(argv=unittest_argv, failfast=True, verbosity=2, warnings="ignore")
