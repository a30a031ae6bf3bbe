"""The real parlix-host and parlix-client on a private X display, used as a person would, with a
parlix-cli participant watching the session. The steps build on each other and run in order.

    /usr/bin/python3 chat_scenario_test.py --host PATH --client PATH --cli PATH
"""

import sys
import unittest

import accessibility as a11y
import e2e_setup
import session_fixture
import user_input
from session_fixture import ROOT


class ChatScenario(session_fixture.RunningChat):
    def test_1_start_up_shows_one_session_and_each_entry_once(self):
        self.assertEqual(self.sessions_behind_greeting, [],
                         "the host opened its session before its greeting was dismissed")
        self.assertEqual([s["session"] for s in self.found_sessions], ["Parlix!"])
        self.assertEqual(self.watcher.wait_for("joined")["session"], "Parlix!")
        self.assertEqual(self.host.entries("Channels"), [ROOT])
        self.assertEqual(self.client.entries("Channels"), [ROOT])
        self.client.wait_for_entries("Users", lambda e: e == ["Admin", "Newbie", "Watcher"],
                                     "the root channel's three users, sorted")
        self.assertEqual(self.client.line("Message"), "Enter Message Here!")
        self.assertEqual(self.client.line("Name"), "Newbie")
        self.assertEqual(self.host.line("Name"), "Admin")

    def test_2_host_window_counts_the_users(self):
        players = self.players()
        self.assertEqual(sorted(players), ["Admin", "Newbie", "Watcher"])
        a11y.wait_until(lambda: self.host.line("Total Users Online") == str(len(players)), 10,
                        f"the total-users field to show {len(players)}")
        self.host.wait_for_entries("Users", lambda e: e == ["Admin", "Newbie", "Watcher"],
                                   "all three users in the host's users list")

    def test_3_line_typed_in_host_reaches_client_and_watcher(self):
        text = "Hello from the host, café included"
        self.host.type_into("Message", text)
        self.host.press("Send")
        chat = self.watcher.wait_for("chat", text=text)
        self.assertEqual((chat["from_name"], chat["to_group"]), ("Admin", self.root_group))
        self.client.wait_for_chat_line("Admin: " + text)
        self.host.wait_for_chat_line("Admin: " + text)
        self.assertEqual(self.host.line("Message"), "")

    def test_4_line_sent_with_enter_from_client_reaches_host_and_watcher(self):
        text = "Hi, the client here"
        self.client.type_into("Message", text)
        self.client.activate()
        user_input.key("Return")
        chat = self.watcher.wait_for("chat", text=text)
        self.assertEqual(chat["from_name"], "Newbie")
        self.host.wait_for_chat_line("Newbie: " + text)
        self.client.wait_for_chat_line("Newbie: " + text)

    def test_5_rename_shows_on_the_others(self):
        client_id = self.players()["Newbie"]
        self.client.type_into("Name", "Visitor")
        self.client.press("Change Name")
        self.watcher.wait_for("renamed", player=client_id, name="Visitor")
        self.host.wait_for_chat_line("-----Newbie is now known as Visitor-----")
        self.host.wait_for_entries("Users", lambda e: e == ["Admin", "Visitor", "Watcher"],
                                   "the new name in the host's users list")
        self.assertEqual(self.client.line("Name"), "")

    def test_6_client_joins_a_channel_the_host_added(self):
        client_id = self.players()["Visitor"]
        self.host.type_into("Channel name", "Lounge")
        self.host.press("Add Channel")
        lounge = self.watcher.wait_for("group_created", name="Lounge")["group"]
        self.assertEqual(self.host.line("Channel name"), "")
        self.host.wait_for_entries("Channels", lambda e: e == ["Lounge", ROOT], "the new channel")
        self.client.wait_for_entries("Channels", lambda e: e == ["Lounge", ROOT], "the new channel")

        self.client.select("Channels", "Lounge")
        self.client.press("Join Channel")
        self.watcher.wait_for("removed_from_group", player=client_id, group=self.root_group)
        self.watcher.wait_for("added_to_group", player=client_id, group=lounge)
        self.host.wait_for_chat_line("-----Visitor has left Parlix-----")
        self.client.wait_for_entries("Users", lambda e: e == ["Visitor"],
                                     "only the client in the new channel")
        self.host.wait_for_entries("Users", lambda e: e == ["Admin", "Watcher"],
                                   "the client gone from the host's channel")

    def test_7_global_message_reaches_everyone_and_unchecked_only_the_channel(self):
        self.host.tick("Global Message")
        self.host.type_into("Message", "To everyone")
        self.host.press("Send")
        self.watcher.wait_for("chat", text="To everyone", from_name="Admin")
        self.client.wait_for_chat_line("Admin: To everyone")

        self.host.tick("Global Message")
        self.host.type_into("Message", "Only the root channel")
        self.host.press("Send")
        self.watcher.wait_for("chat", text="Only the root channel")
        # The host's lines reach each participant in order: once a later line to everyone has
        # arrived, the channel line would have arrived before it.
        self.host.tick("Global Message")
        self.host.type_into("Message", "Everyone again")
        self.host.press("Send")
        lines = self.client.wait_for_chat_line("Admin: Everyone again")
        self.assertNotIn("Admin: Only the root channel", lines)

    def test_8_closing_the_host_tells_the_client(self):
        self.host.request_close()
        self.assertEqual(self.host.wait_for_exit(), 0, "parlix-host's exit code")
        self.watcher.wait_for("session_lost", timeout=20)
        self.client.dismiss_box("Uh Oh!", "Host has disconnected!", by_key=True, timeout=20)
        self.client.request_close()
        self.assertEqual(self.client.wait_for_exit(), 0, "parlix-client's exit code")
        self.assertEqual(self.watcher.finish(), 3, "parlix-cli ends with its session-lost code")
        self.assertEqual(self.watcher.malformed_lines(), [])


if __name__ == "__main__":
    e2e_setup.require_loopback_search()
    session_fixture.PROGRAMS, unittest_argv = e2e_setup.parse_programs(sys.argv)
    unittest.main(argv=unittest_argv, failfast=True, verbosity=2, warnings="ignore")
