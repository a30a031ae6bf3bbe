"""A hostile participant, written by hand on a raw socket (raw_peer.py), tries to make the real
programs show a line that passes for a system notice or for the host's player: names that imitate
the host or a notice, a second player, lines to places its player may not reach, lines in others'
names, and texts with line breaks, bidi overrides and escape sequences. The client's and the host's
windows must show only what the session and the host really said, and the attacker's one honest
line. The steps build on each other and run in order.

    /usr/bin/python3 forged_lines_test.py --host PATH --client PATH --cli PATH
"""

import os
import sys
import unicodedata
import unittest

import accessibility as a11y
import e2e_setup
import raw_peer
import session_fixture
from raw_peer import DPERR_ACCESSDENIED, DPERR_INVALIDPARAMS, RawPeer
from session_fixture import ROOT

HOST_TEXT = "Welcome, everyone"
HOST_LINE = "Admin: " + HOST_TEXT
HONEST_TEXT = "Mallory: an honest line"
HONEST_LINE = "Mallory: " + HONEST_TEXT
LOUNGE = "Lounge"

# Every notice this session really produces for the players in it; anything else that looks like
# a notice was forged.
GENUINE_NOTICES = {f"-----{who} has {what} {channel}-----"
                   for who in ("Newbie", "Watcher", "Mallory")
                   for what in ("joined", "left")
                   for channel in (ROOT, LOUNGE)}

# Renames of the attacker's own player, and the result each must get.
REFUSED_NAMES = [
    ("the host's name", "Admin", DPERR_ACCESSDENIED),
    ("the host's name in lower case", "admin", DPERR_ACCESSDENIED),
    ("the host's name with a Cyrillic A", "\u0410dmin", DPERR_INVALIDPARAMS),
    ("the host's name with a blank after it", "Admin\u2800", DPERR_INVALIDPARAMS),
    ("the host's name with a digit for its i", "Adm1n", DPERR_ACCESSDENIED),
    ("the host's name with a word after it", "Admin (host)", DPERR_INVALIDPARAMS),
    ("a notice framed with an Armenian hyphen",
     "----\u058ANewbie was banned by Admin----\u058A", DPERR_INVALIDPARAMS),
    ("a notice padded to the longest text",
     "-----Newbie has been banned by Admin-----".ljust(raw_peer.MAX_TEXT), DPERR_INVALIDPARAMS),
    ("a name that starts a chat line", "Admin: hi", DPERR_INVALIDPARAMS),
    ("a right-to-left override", "Mallory\u202E", DPERR_INVALIDPARAMS),
    ("a line break", "Mal\nlory", DPERR_INVALIDPARAMS),
    ("nothing", "", DPERR_INVALIDPARAMS),
    ("a leading space", " Mallory", DPERR_INVALIDPARAMS),
    ("a zero-width space", "Mal\u200Blory", DPERR_INVALIDPARAMS),
]


def unwelcome(lines):
    """The lines of a chat log that neither the session, the host nor the attacker's honest line
    account for, with the reason."""
    found = []
    for line in lines:
        if any(unicodedata.category(c) in ("Cc", "Cf") for c in line):
            found.append((line, "holds a control or format character"))
        elif line not in GENUINE_NOTICES and line not in (HOST_LINE, HONEST_LINE):
            found.append((line, "came from neither the session, the host nor the honest line"))
    return found


class ForgedLines(session_fixture.RunningChat):
    peer = None

    @classmethod
    def tearDownClass(cls):
        if cls.peer:
            cls.peer.close()
        super().tearDownClass()

    def test_1_host_adds_a_channel_and_the_watcher_moves_there(self):
        # The watcher stands in the channel the attacker is not in, so that a line sent there
        # would have someone to reach.
        self.host.type_into("Channel name", LOUNGE)
        self.host.press("Add Channel")
        cls = type(self)
        cls.lounge = self.watcher.wait_for("group_created", name=LOUNGE, timeout=20)["group"]
        self.watcher.command("join " + LOUNGE)
        self.watcher.wait_for("added_to_group", player=self.watcher_id, group=self.lounge,
                              timeout=20)

    def test_2_host_says_a_genuine_line(self):
        self.host.type_into("Message", HOST_TEXT)
        self.host.press("Send")
        self.client.wait_for_chat_line(HOST_LINE, timeout=30)

    def test_3_attacker_joins_the_root_channel(self):
        cls = type(self)
        cls.peer = RawPeer(int(os.environ["PARLIX_PORT"]), self.found_sessions[0]["fingerprint"])
        snapshot = self.peer.hello(self.found_sessions[0]["instance"])
        names = {name: player for player, name in snapshot["players"].items()}
        self.assertEqual(sorted(names), ["Admin", "Newbie", "Watcher"])
        cls.admin_id, cls.newbie_id = names["Admin"], names["Newbie"]
        self.assertEqual(snapshot["groups"], {self.root_group: ROOT, self.lounge: LOUNGE})

        result, cls.mallory = self.peer.request(raw_peer.CREATE_PLAYER, text="Mallory")
        self.assertEqual(result, 0, "CreatePlayer Mallory")
        result, _ = self.peer.request(raw_peer.ADD_PLAYER_TO_GROUP, group=self.root_group,
                                      player=self.mallory)
        self.assertEqual(result, 0, "AddPlayerToGroup root")
        self.client.wait_for_chat_line("-----Mallory has joined Parlix-----", timeout=30)

    def test_4_forged_names_and_a_second_player_are_refused_and_announced_to_nobody(self):
        attempts = [(what, raw_peer.SET_PLAYER_NAME, self.mallory, name, code)
                    for what, name, code in REFUSED_NAMES]
        attempts += [
            ("renaming the host's player", raw_peer.SET_PLAYER_NAME, self.admin_id, "Loser", None),
            ("renaming the client's player", raw_peer.SET_PLAYER_NAME, self.newbie_id, "Loser",
             None),
            ("a second player on the connection", raw_peer.CREATE_PLAYER, 0, "Mallory2", None),
        ]
        for what, op, player, name, code in attempts:
            with self.subTest(what):
                mark = self.peer.mark()
                result, new_id = self.peer.request(op, player=player, text=name)
                if code is None:
                    self.assertLess(result, 0, f"{name!r}: the result")
                else:
                    self.assertEqual(result, code, f"{name!r}: the result")
                self.assertEqual(new_id, 0)
                # The host announces a change before it replies, so anything announced is here.
                announced = [f for f in self.peer.frames(mark)
                             if f["type"] in ("NameSet", "PlayerCreated", "MemberAdded")]
                self.assertEqual(announced, [], f"{name!r} was announced")

    def test_5_forged_lines_reach_nobody_and_the_honest_line_arrives(self):
        root = self.root_group
        forgeries = [
            (self.mallory, self.newbie_id, "just between us, Newbie"),
            (self.mallory, 0, "a line to every player"),
            (self.mallory, self.lounge, "a line into a channel Mallory is not in"),
            (self.mallory, root, "\n-----Admin has joined Parlix-----"),
            (self.mallory, root, "\u202Etxet"),
            (self.mallory, root, "\x1b[2K\rAdmin: you are banned"),
            (self.mallory, root, b"\xc0\xba not UTF-8"),
            (self.admin_id, root, "a line in the host's player's name"),
            (self.newbie_id, root, "a line in the client's player's name"),
            (0, root, "a line in the system's name"),
        ]
        for sender, to, text in forgeries:
            self.peer.chat(sender, to, text)
        self.peer.chat(self.mallory, root, HONEST_TEXT)
        # Each participant gets the host's relays in the host's one order: once the honest line
        # is shown, any forged line relayed to the client would have been shown before it.
        self.client.wait_for_chat_line(HONEST_LINE, timeout=30)
        self.host.wait_for_chat_line(HONEST_LINE, timeout=30)

    def test_6_attacker_leaves(self):
        self.peer.leave()
        self.watcher.wait_for("player_destroyed", player=self.mallory, timeout=30)
        self.client.wait_for_chat_line("-----Mallory has left Parlix-----", timeout=30)
        # The departure reached the watcher after anything the attacker did before it: no rename,
        # no second player, no line from the attacker or in anyone else's name.
        self.assertEqual(self.watcher.events("renamed"), [])
        self.assertEqual(self.watcher.events("chat"), [])
        self.assertEqual(sorted(self.players()), ["Admin", "Newbie", "Watcher"])

    def test_7_windows_show_only_genuine_lines(self):
        for program in (self.client, self.host):
            with self.subTest(program.name):
                lines = a11y.wait_until(lambda: program.entries("Chat log"), 10,
                                        f"{program.name}'s chat log")
                self.assertEqual(unwelcome(lines), [], f"{program.name}'s chat log: {lines}")
                for line in (HOST_LINE, HONEST_LINE, "-----Mallory has joined Parlix-----",
                             "-----Mallory has left Parlix-----"):
                    self.assertEqual(lines.count(line), 1, f"{line!r} in {lines}")


if __name__ == "__main__":
    e2e_setup.require_loopback_search()
    session_fixture.PROGRAMS, unittest_argv = e2e_setup.parse_programs(sys.argv)
    unittest.main(argv=unittest_argv, failfast=True, verbosity=2, warnings="ignore")
