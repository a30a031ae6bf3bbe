"""The chat as a keyboard and screen-reader user meets it: where the focus starts, what the lists
select and report as focused, that the chat log never selects a line by itself, and that a line
the session refuses stays in the message line.

    /usr/bin/python3 keyboard_and_focus_test.py --host PATH --client PATH --cli PATH
"""

import sys
import unittest

import accessibility as a11y
import e2e_setup
import session_fixture
import user_input
from session_fixture import ROOT

LISTS = ("Users", "Channels", "Chat log")


def _state(name):
    return getattr(a11y._atspi(), name)


def focused(node):
    return node.getState().contains(_state("STATE_FOCUSED"))


class KeyboardAndFocus(session_fixture.RunningChat):
    def focus_with_tabs(self, program, control_role, control_name, backwards):
        """Clicks into the message line, then presses shift+Tab that often: the focus must land
        on the control named."""
        program.activate()
        user_input.click(*a11y.centre(program.control("text", "Message")))
        a11y.wait_until(lambda: focused(program.control("text", "Message")), 10,
                        "the message line to take the focus")
        user_input.key(*["shift+Tab"] * backwards)
        node = program.control(control_role, control_name)
        a11y.wait_until(lambda: focused(node), 10, f"{control_name!r} to take the focus")
        return node

    def list_items(self, program, list_name):
        return a11y.find_all(program.control("list", list_name), "list item")

    def focused_items(self, program):
        return [(name, item.name) for name in LISTS for item in self.list_items(program, name)
                if focused(item)]

    def selected_items(self, program, list_name):
        return [item.name for item in self.list_items(program, list_name) if a11y.selected(item)]

    def test_1_each_window_starts_in_its_message_line(self):
        # Keys go where the focus is: typed without a click, the text must land in the line.
        for program in (self.client, self.host):
            with self.subTest(program=program.name):
                program.activate()
                message = program.control("text", "Message")
                a11y.wait_until(lambda: focused(message), 10,
                                f"{program.name}'s message line to have the focus")
                user_input.key("ctrl+a")
                user_input.type_text("typed at once")
                a11y.wait_until(lambda: program.line("Message") == "typed at once", 10,
                                f"the text typed into {program.name}'s window in its line")

    def test_2_chat_log_lines_pushing_out_the_oldest_select_nothing(self):
        log = self.focus_with_tabs(self.client, "list", "Chat log", backwards=1)
        # More lines than the log holds, first while it has the focus, then after it had it.
        for batch, count in (("focused", 30), ("after", 3)):
            for n in range(count):
                self.watcher.command(f"say {batch} {n}")
            self.client.wait_for_chat_line(f"Watcher: {batch} {count - 1}", timeout=30)
            self.assertEqual(self.selected_items(self.client, "Chat log"), [],
                             f"a chat line selected by itself ({batch} focus)")
            if batch == "focused":
                self.assertTrue(focused(log))
                user_input.key("Tab")
                a11y.wait_until(lambda: focused(self.client.control("text", "Message")), 10,
                                "the message line to take the focus back")
        self.assertEqual(len(self.client.entries("Chat log")), 27)

    def test_3_only_the_list_with_the_focus_reports_a_focused_entry(self):
        self.watcher.command("say a line to pick")
        line = "Watcher: a line to pick"
        self.host.wait_for_chat_line(line)
        for list_name, entry in (("Users", "Newbie"), ("Channels", ROOT), ("Chat log", line)):
            self.host.select(list_name, entry)
        self.host.activate()
        user_input.click(*a11y.centre(self.host.control("text", "Message")))
        a11y.wait_until(lambda: focused(self.host.control("text", "Message")), 10,
                        "the host's message line to take the focus")
        self.assertEqual(self.focused_items(self.host), [])
        # Tab order runs users, channels, chat log, message line.
        for backwards, list_name, entry in ((1, "Chat log", line),
                                            (2, "Channels", ROOT), (3, "Users", "Newbie")):
            with self.subTest(list_name=list_name):
                self.focus_with_tabs(self.host, "list", list_name, backwards)
                a11y.wait_until(lambda: self.focused_items(self.host) == [(list_name, entry)], 10,
                                f"only {entry!r} of {list_name!r} to report the focus; "
                                f"reported: {self.focused_items(self.host)}")

    def test_4_a_line_the_session_refuses_stays_in_the_message_line(self):
        # A bidirectional control character: the session does not carry it.
        refused = "turn \u202eit around"
        mark = self.watcher.mark()
        self.client.type_into("Message", refused)
        self.client.press("Send")
        self.client.dismiss_box("Error", "Could not send message!", by_key=True)
        self.assertEqual(self.client.line("Message"), refused)
        self.assertFalse(any(line.endswith("it around") for line in self.client.entries("Chat log")))

        self.client.type_into("Message", "sent after all")
        self.client.press("Send")
        self.watcher.wait_for("chat", text="sent after all", after=mark)
        self.client.wait_for_chat_line("Newbie: sent after all")
        a11y.wait_until(lambda: self.client.line("Message") == "", 10,
                        "the message line to empty once the line went out")
        # The lines reach the watcher in order: the refused one never went out.
        self.assertEqual([e.get("text") for e in self.watcher.events()[mark:]
                          if e.get("event") == "chat" and e.get("from_name") == "Newbie"],
                         ["sent after all"])

    def test_5_arrow_keys_select_from_the_first_channel_and_enter_joins_it(self):
        client_id = self.players()["Newbie"]
        self.host.type_into("Channel name", "Lounge")
        self.host.press("Add Channel")
        lounge = self.watcher.wait_for("group_created", name="Lounge")["group"]
        self.client.wait_for_entries("Channels", lambda e: e == ["Lounge", ROOT], "the new channel")

        self.focus_with_tabs(self.client, "list", "Channels", backwards=2)
        self.assertEqual(self.selected_items(self.client, "Channels"), [],
                         "tabbing into the list selected an entry")
        user_input.key("Down")
        a11y.wait_until(lambda: self.selected_items(self.client, "Channels") == ["Lounge"], 10,
                        "Down to select the first channel")
        user_input.key("Return")
        self.watcher.wait_for("added_to_group", player=client_id, group=lounge)
        self.client.wait_for_entries("Users", lambda e: e == ["Newbie"],
                                     "only the client in the channel it joined")


if __name__ == "__main__":
    e2e_setup.require_loopback_search()
    session_fixture.PROGRAMS, unittest_argv = e2e_setup.parse_programs(sys.argv)
    unittest.main(argv=unittest_argv, failfast=True, verbosity=2, warnings="ignore")
