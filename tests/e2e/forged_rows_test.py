"""Rows that try to pass for a system notice or for the host's player, looked at as pixels in the
real windows. Hostile participants on raw sockets (raw_peer.py) take names and send texts built to
read as a notice or as "Admin"; the client's and the host's chat logs and users lists must draw
every such row so that a pixel comparison tells it from a real notice and from the host's row: the
mark of a notice or of the host's player is drawn in a column no text reaches, in colours of its
own, and screen readers hear the kind as the entry's description. A name or text the host refuses
shows nowhere, which is fine too (the gui tests draw every one of them directly).

    /usr/bin/python3 forged_rows_test.py --host PATH --client PATH --cli PATH
"""

import os
import sys
import time
import unittest

import accessibility as a11y
import e2e_setup
import raw_peer
import session_fixture
from raw_peer import RawPeer
from session_fixture import ROOT

HOST_TEXT = "hello everyone"
HOST_LINE = "Admin: " + HOST_TEXT
PLAIN_TEXT = "plain words"
PLAIN_LINE = "Watcher: " + PLAIN_TEXT
WATCHER_NOTICE = f"-----Watcher has joined {ROOT}-----"
SYNC_TEXT = "that is all"


def _padded_to_the_longest_text(text, filler="\u2800"):
    while len((text + filler).encode()) <= raw_peer.MAX_TEXT:
        text += filler
    return text


def _cut(text):
    """A row's text as the window keeps it: at most 259 bytes, never half a character."""
    data = text.encode()[:raw_peer.MAX_TEXT]
    return data.decode(errors="ignore")


DASHES = "----\u058A"  # four hyphens and U+058A ARMENIAN HYPHEN
# Each forger: its name, and the text its line carries.
FORGERS = [
    ("a ban notice padded out of sight",
     _padded_to_the_longest_text(DASHES + "Newbie was banned by Admin" + DASHES), "x"),
    ("Admin and a blank", "Admin\u2800", HOST_TEXT),
    ("Admin in small capitals", "\u1D00\u1D05\u1D0D\u026A\u0274", HOST_TEXT),
    ("Admin with an l", "Admln", HOST_TEXT),
]
# A line break inside a text, which a window that broke lines there would show as a second row.
LINE_BREAK_TEXT = "one\u2028-----Admin has joined Parlix-----"

NOTICE = "system notice"
HOST_PLAYER = "the host's player"


class ForgedRows(session_fixture.RunningChat):
    peers = []
    accepted = []  # (what, name, text) of the forgers the host let in

    @classmethod
    def tearDownClass(cls):
        for peer in cls.peers:
            peer.close()
        super().tearDownClass()

    def test_1_host_says_a_genuine_line(self):
        self.host.type_into("Message", HOST_TEXT)
        self.host.press("Send")
        self.client.wait_for_chat_line(HOST_LINE, timeout=30)
        self.client.wait_for_chat_line(WATCHER_NOTICE, timeout=30)
        self.watcher.command("say " + PLAIN_TEXT)
        self.client.wait_for_chat_line(PLAIN_LINE, timeout=30)
        self.host.wait_for_chat_line(PLAIN_LINE, timeout=30)

    def test_2_forgers_join_and_talk(self):
        cls = type(self)
        port = int(os.environ["PARLIX_PORT"])
        session = self.found_sessions[0]
        for index, (what, name, text) in enumerate(FORGERS):
            # Each from an address of its own, as from the Internet.
            peer = RawPeer(port, session["fingerprint"], source=f"127.0.0.{40 + index}")
            cls.peers.append(peer)
            peer.hello(session["instance"])
            result, player = peer.request(raw_peer.CREATE_PLAYER, text=name)
            if result != 0:
                sys.stderr.write(f"the host refused the name of {what} ({result:#x})\n")
                continue
            result, _ = peer.request(raw_peer.ADD_PLAYER_TO_GROUP, group=self.root_group,
                                     player=player)
            self.assertEqual(result, 0, f"{what}: AddPlayerToGroup")
            if index == 1:
                peer.chat(player, self.root_group, LINE_BREAK_TEXT)
            peer.chat(player, self.root_group, text)
            peer.chat(player, self.root_group, SYNC_TEXT)
            cls.accepted.append((what, name, text))
            # The host relays in its one order: the last line shown means the others were
            # handled (shown, or refused by the host).
            self.client.wait_for_chat_line(_cut(f"{name}: {SYNC_TEXT}"), timeout=30)
            self.host.wait_for_chat_line(_cut(f"{name}: {SYNC_TEXT}"), timeout=30)

    def test_3_no_forged_row_looks_like_a_notice_or_the_hosts(self):
        for program in (self.client, self.host):
            with self.subTest(program.name):
                self.check_chat_log(program)

    def test_4_no_forged_entry_of_the_users_list_looks_like_the_hosts(self):
        for program in (self.client, self.host):
            with self.subTest(program.name):
                self.check_users_list(program)

    # The checks

    def check_chat_log(self, program):
        log = program.control("list", "Chat log")
        rows = self.rows(log)
        self.assertEqual(self.kinds(rows, WATCHER_NOTICE), {NOTICE})
        self.assertEqual(self.kinds(rows, HOST_LINE), {HOST_PLAYER})
        self.assertEqual(self.kinds(rows, PLAIN_LINE), {""})
        forged = [_cut(f"{name}: {text}") for _, name, text in self.accepted]
        forged += [line for line in rows if LINE_BREAK_TEXT.split("\u2028")[1] in line
                   and line != WATCHER_NOTICE]
        for line in forged:
            self.assertEqual(self.kinds(rows, line), {""}, f"{program.name}: {line!r}")
        self.compare(program, log, WATCHER_NOTICE, HOST_LINE, [PLAIN_LINE], forged)

    def check_users_list(self, program):
        users = program.control("list", "Users")
        rows = self.rows(users)
        self.assertEqual(self.kinds(rows, "Admin"), {HOST_PLAYER}, f"{program.name}: {rows}")
        forged = [_cut(name) for _, name, _ in self.accepted]
        for name in forged + ["Newbie", "Watcher"]:
            self.assertEqual(self.kinds(rows, name), {""}, f"{program.name}: {name!r}")
        self.compare(program, users, None, "Admin", ["Newbie", "Watcher"], forged)

    def compare(self, program, list_node, notice, host_row, plain, forged):
        """Pixels of each forged row against the real notice row and the host's row; `plain`
        are rows that are genuinely neither."""
        images = self.stable_images(list_node)
        plain_colours = set()
        for line in plain:
            self.assertEqual(len(self.marker_column(images[line]).colours()), 1,
                             f"{program.name}: a mark on the plain row {line!r}")
            plain_colours |= images[line].colours()
        marks = {}
        for kind, line in (("notice", notice), ("host", host_row)):
            if line is None:
                continue
            image = images[line]
            column = self.marker_column(image)
            # The mark: a shape in the marker column, in colours no plain row has.
            self.assertGreater(len(column.colours()), 1, f"{program.name}: no mark on {line!r}")
            marks[kind] = column.colours() - plain_colours
        self.assertTrue(all(marks.values()), f"{program.name}: marks without colours of their own")
        for line in forged + plain:
            with self.subTest(program=program.name, row=line):
                image = images[line]
                self.assertEqual(len(self.marker_column(image).colours()), 1,
                                 "the text drew in the marker column")
                for kind, colours in marks.items():
                    self.assertFalse(image.colours() & colours,
                                     f"the row has colours of the {kind}'s mark")
                    other = images[notice if kind == "notice" else host_row]
                    self.assertNotEqual(self.marker_column(image), self.marker_column(other))
                    self.assertNotEqual(image, other)

    # Reading the window

    def rows(self, list_node):
        """The entries of a list: name to the accessible nodes with that name."""
        rows = {}
        for node in a11y.find_all(list_node, "list item"):
            rows.setdefault(node.name, []).append(node)
        return rows

    def kinds(self, rows, name):
        """What screen readers hear of the kind of the entries with that text (none: no entry)."""
        return {node.description for node in rows.get(name, [])}

    def stable_images(self, list_node):
        """Each entry's pixels by its text, once two looks a moment apart agree (the window has
        painted what it shows)."""
        previous = None
        deadline = time.monotonic() + 20
        while True:
            images = {}
            for node in a11y.find_all(list_node, "list item"):
                images[node.name] = self.screen.pixels(*a11y.extents(node))
            if images == previous:
                return images
            if time.monotonic() > deadline:
                raise AssertionError("the list kept changing for 20 s")
            previous = images
            time.sleep(0.3)

    @staticmethod
    def marker_column(image):
        # As wide as a row is high, at the row's left.
        return image.crop(0, 0, image.height, image.height)


if __name__ == "__main__":
    e2e_setup.require_loopback_search()
    session_fixture.PROGRAMS, unittest_argv = e2e_setup.parse_programs(sys.argv)
    unittest.main(argv=unittest_argv, failfast=True, verbosity=2, warnings="ignore")
