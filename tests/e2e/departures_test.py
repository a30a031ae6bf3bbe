"""Keyboard use and departures with the real programs: Enter runs the command of its line, Escape
hides nothing, a client that closes its window leaves the session cleanly, and the host's count
of users follows the session's players. The steps build on each other and run in order.

    /usr/bin/python3 departures_test.py --host PATH --client PATH --cli PATH
"""

import sys
import unittest

import accessibility as a11y
import e2e_setup
import session_fixture
import user_input
from session_fixture import ROOT


class Departures(session_fixture.RunningChat):
    def test_1_escape_hides_no_window(self):
        for program in (self.host, self.client):
            program.activate()
            user_input.key("Escape")
        # A line sent afterwards proves both programs still serve their windows.
        self.client.type_into("Message", "still here")
        self.client.press("Send")
        self.host.wait_for_chat_line("Newbie: still here")
        for program in (self.host, self.client):
            self.assertEqual(len(self.screen.windows_of(program.pid, "Parlix!")), 1,
                             f"{program.name}'s window after Escape")

    def test_2_enter_runs_the_command_of_its_line(self):
        self.host.type_into("Channel name", "Kitchen")
        user_input.key("Return")
        self.watcher.wait_for("group_created", name="Kitchen")
        self.client.wait_for_entries("Channels", lambda e: e == ["Kitchen", ROOT], "Kitchen")

        client_id = self.players()["Newbie"]
        self.client.type_into("Name", "Keys")
        user_input.key("Return")
        self.watcher.wait_for("renamed", player=client_id, name="Keys")
        self.host.wait_for_entries("Users", lambda e: e == ["Admin", "Keys", "Watcher"], "Keys")

    def test_3_client_closing_its_window_leaves_the_session(self):
        client_id = self.players()["Keys"]
        a11y.wait_until(lambda: self.host.line("Total Users Online") == "3", 10,
                        "the total-users field to show 3")
        self.client.request_close()
        self.assertEqual(self.client.wait_for_exit(), 0, "parlix-client's exit code")
        self.watcher.wait_for("removed_from_group", player=client_id, group=self.root_group)
        self.watcher.wait_for("player_destroyed", player=client_id)
        self.host.wait_for_chat_line("-----Keys has left Parlix-----")
        self.host.wait_for_entries("Users", lambda e: e == ["Admin", "Watcher"],
                                   "the client gone from the host's users list")
        # The field shows the session's players, so a departure lowers it.
        self.assertEqual(len(self.players()), 2)
        a11y.wait_until(lambda: self.host.line("Total Users Online") == "2", 10,
                        "the total-users field to show 2")

    def test_4_host_closing_its_window_ends_the_session(self):
        self.host.request_close()
        self.assertEqual(self.host.wait_for_exit(), 0, "parlix-host's exit code")
        self.watcher.wait_for("session_lost", timeout=20)
        self.assertEqual(self.watcher.finish(), 3, "parlix-cli ends with its session-lost code")


if __name__ == "__main__":
    e2e_setup.require_loopback_search()
    session_fixture.PROGRAMS, unittest_argv = e2e_setup.parse_programs(sys.argv)
    unittest.main(argv=unittest_argv, failfast=True, verbosity=2, warnings="ignore")
