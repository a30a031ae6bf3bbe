// Hostile names and lines, from participants written by hand: a name that could steer a terminal,
// hide a character, fake a notice or a chat line's "NAME:", or pass for the host's player (by any
// name it has had, decorated or not) is refused, and nobody (the host's own queue included) hears
// of it, while names of every script pass; a line that could steer a terminal or the text
// direction, break a line or hide in characters that draw nothing is relayed to nobody, emoji
// sequences and other scripts reach everyone; a participant speaks in its own channel only, and
// stays in one channel at a time.
// Figures: how many of the look-alike names the host took (PARLIX_SESSION_PEER may name another
// build's host program, to measure a build before these rules).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "tests/cli/cli_participant.h"
#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"

namespace parlix::robust {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// `name` padded with spaces to the longest text a frame carries.
std::string PaddedToTheLimit(std::string name) {
    name.resize(wire::kMaxText, ' ');
    return name;
}

class HostileNames : public ::testing::Test {
  protected:
    void SetUp() override {
        // The names are under test, not the pacing: the tables send dozens of requests and
        // joins in a row, which the default join and request rates would spread over minutes.
        host_ = std::make_unique<HostProcess>(
            FreePort(), std::map<std::string, std::string>{{"PARLIX_JOIN_RATE", "0"},
                                                           {"PARLIX_REQUEST_RATE", "0"}});
        ASSERT_TRUE(host_->Ready());
        ASSERT_NO_FATAL_FAILURE(Enter(requester_, LoopbackSource(1), "Requester", requesterId_));
        ASSERT_NO_FATAL_FAILURE(Enter(watcher_, LoopbackSource(2), "Watcher", watcherId_));
        Heard();  // the joins themselves
    }

    // Joins from `source` with a player named `name` in the root channel.
    void Enter(WirePeer& p, const std::string& source, std::string_view name, DPID& id) {
        id = EnterRoot(p, *host_, source, name);
        ASSERT_NE(id, 0u);
    }

    // What the watcher and the host's queue heard since the last call. A round trip of the
    // requester's first: its chat lines have no reply, and once this one is answered the host
    // has handled, relayed or refused everything it sent before.
    std::vector<std::string> Heard() {
        auto fence = requester_.Ask(wire::RequestOp::DestroyGroup, 4000002);
        EXPECT_TRUE(fence && FAILED(fence->result)) << "the requester's round trip failed";
        requester_.events.clear();
        return HeardUntilMarker(*host_, watcher_, watcherId_, "sync-" + std::to_string(++syncs_));
    }

    std::unique_ptr<HostProcess> host_;
    WirePeer requester_, watcher_;
    DPID requesterId_ = 0, watcherId_ = 0;
    int syncs_ = 0;
};

TEST_F(HostileNames, NamesThatCouldMisleadAreRefusedAndNobodyHearsOfThem) {
    struct Row {
        const char* what;
        std::string name;
        HRESULT result;
        bool asNewPlayer;  // also tried as a new player's name
    };
    const Row refused[] = {
        {"a newline", "New\nbie", DPERR_INVALIDPARAMS, true},
        {"an escape sequence", "\x1b[31mRed", DPERR_INVALIDPARAMS, true},
        {"a tab", "New\tbie", DPERR_INVALIDPARAMS, false},
        {"U+202E at the end", "Newbie\u202E", DPERR_INVALIDPARAMS, true},
        {"U+2066 first", "\u2066Newbie", DPERR_INVALIDPARAMS, false},
        {"U+200B inside", "New\u200Bbie", DPERR_INVALIDPARAMS, true},
        {"U+200C inside", "New\u200Cbie", DPERR_INVALIDPARAMS, false},
        {"U+200D inside", "New\u200Dbie", DPERR_INVALIDPARAMS, false},
        {"U+2060 inside", "New\u2060bie", DPERR_INVALIDPARAMS, false},
        {"U+00AD inside", "New\u00ADbie", DPERR_INVALIDPARAMS, false},
        {"U+00A0 inside", "Jean\u00A0Luc", DPERR_INVALIDPARAMS, false},
        {"U+3000 first", "\u3000Newbie", DPERR_INVALIDPARAMS, false},
        {"a space first", " Newbie", DPERR_INVALIDPARAMS, false},
        {"a space last", "Newbie ", DPERR_INVALIDPARAMS, false},
        {"two spaces", "Jean  Luc", DPERR_INVALIDPARAMS, false},
        {"empty", "", DPERR_INVALIDPARAMS, true},
        {"fullwidth", "\uFF21dmin", DPERR_INVALIDPARAMS, true},
        {"a notice padded to the limit",
         PaddedToTheLimit("-----Newbie has been banned by Admin-----"), DPERR_INVALIDPARAMS, false},
        {"the notice marker", "-----x", DPERR_INVALIDPARAMS, true},
        {"a chat line's colon", "Admin: hi", DPERR_INVALIDPARAMS, true},
        {"a colon look-alike (U+2236)", "a\u2236b", DPERR_INVALIDPARAMS, false},
        {"the host's name", "Admin", DPERR_ACCESSDENIED, false},
        {"the host's name in lower case", "admin", DPERR_ACCESSDENIED, true},
        {"the host's name in capitals", "ADMIN", DPERR_ACCESSDENIED, false},
        {"a Cyrillic A (U+0410)", "\u0410dmin", DPERR_INVALIDPARAMS, true},
        {"a Cyrillic i (U+0456)", "Adm\u0456n", DPERR_INVALIDPARAMS, false},
        {"an emoji", "\U0001F600 Smiley", DPERR_INVALIDPARAMS, true},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(std::string("renamed to ") + row.what);
        auto reply = requester_.Ask(wire::RequestOp::SetPlayerName, 0, requesterId_, row.name);
        ASSERT_TRUE(reply.has_value()) << "no answer";
        EXPECT_EQ(reply->result, row.result) << std::hex << reply->result;
        EXPECT_THAT(Heard(), IsEmpty());
    }
    // A joiner's first player under the same names: it stays without one, and unseen.
    WirePeer joiner;
    ASSERT_TRUE(joiner.Connect(host_->Port(), LoopbackSource(3)));
    ASSERT_EQ(joiner.Join(host_->Instance()), JoinOutcome::Joined);
    for (const Row& row : refused) {
        if (!row.asNewPlayer) {
            continue;
        }
        SCOPED_TRACE(std::string("a new player named with ") + row.what);
        auto reply = joiner.Ask(wire::RequestOp::CreatePlayer, 0, 0, row.name);
        ASSERT_TRUE(reply.has_value()) << "no answer";
        EXPECT_EQ(reply->result, row.result) << std::hex << reply->result;
        EXPECT_THAT(Heard(), IsEmpty());
    }
    // The host's table is as it was: the requester keeps its name, no player was added.
    const std::map<DPID, std::string> before = {
        {host_->Player(), "Admin"}, {requesterId_, "Requester"}, {watcherId_, "Watcher"}};
    EXPECT_EQ(NamesAtTheHost(*host_, LoopbackSource(9)), before);

    // Names of every script, with marks, inner single spaces, hyphens and apostrophes, pass and
    // are announced, and so do longer words that begin with the host's name; two players may
    // share a name.
    const std::string accepted[] = {"Zo\u00EB", "李雷",  "Anne-Marie", "O'Brien",       "Jean Luc",
                                    "नमः",      "محمد",  "Иван",       "Nguyễn",        "Łukasz",
                                    "Ødegård",  "Ἀθηνᾶ", "ルーシー",   "Administrator", "Adminton",
                                    "player_1", "Newbie"};
    for (const std::string& name : accepted) {
        SCOPED_TRACE("renamed to " + name);
        auto reply = requester_.Ask(wire::RequestOp::SetPlayerName, 0, requesterId_, name);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->result, DP_OK) << std::hex << reply->result;
        const std::string line = "name " + std::to_string(requesterId_) + " " + name;
        EXPECT_THAT(Heard(), ElementsAre("watcher: " + line, "host: " + line));
    }
    WirePeer second;
    ASSERT_TRUE(second.Connect(host_->Port(), LoopbackSource(4)));
    DPID secondId = second.JoinAsPlayer(host_->Instance(), "Newbie");
    ASSERT_NE(secondId, 0u) << "a second Newbie was refused";
    const std::string created = "create player " + std::to_string(secondId) + " Newbie";
    EXPECT_THAT(Heard(), ElementsAre("watcher: " + created, "host: " + created));
    const std::map<DPID, std::string> after = {{host_->Player(), "Admin"},
                                               {requesterId_, "Newbie"},
                                               {watcherId_, "Watcher"},
                                               {secondId, "Newbie"}};
    EXPECT_EQ(NamesAtTheHost(*host_, LoopbackSource(9)), after);
}

// Code points as U+XXXX, for the names of rows.
std::string CodePointName(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
    return buffer;
}

std::string Utf8(char32_t c) {
    std::string out;
    if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
}

// The forged ban notice: four hyphens and a look-alike on either side (five hyphens are refused
// by every rule), padded to the longest text with U+2800 BRAILLE PATTERN BLANK, which draws
// nothing, so that the rest of a real row is pushed out of sight.
std::string ForgedBan(char32_t dash) {
    std::string name = "----" + Utf8(dash) + "Newbie was banned by Admin----" + Utf8(dash);
    while (name.size() + 3 <= wire::kMaxText) {
        name += "\u2800";
    }
    return name;
}

struct Attempt {
    std::string what;
    std::string name;
    HRESULT result;
};

// Names that read as the host's player "Admin", and the dash look-alikes around a forged notice.
std::vector<Attempt> LookAlikes() {
    std::vector<Attempt> rows = {
        {"U+2800 after it", "Admin\u2800", DPERR_INVALIDPARAMS},
        {"a digit one for i", "Adm1n", DPERR_ACCESSDENIED},
        {"a small L for i", "Admln", DPERR_ACCESSDENIED},
        {"an accent", "Adm\u00EDn", DPERR_ACCESSDENIED},
        {"U+0307 on the i", "Admi\u0307n", DPERR_ACCESSDENIED},
        {"U+0332 under the n", "Admin\u0332", DPERR_INVALIDPARAMS},
        {"small capitals", "\u1D00\u1D05\u1D0D\u026A\u0274", DPERR_INVALIDPARAMS},
        {"U+0640 inside", "Adm\u0640in", DPERR_INVALIDPARAMS},
        {"a word in brackets after it", "Admin (host)", DPERR_INVALIDPARAMS},
        {"brackets", "[Admin]", DPERR_INVALIDPARAMS},
        {"a full stop", "Admin.", DPERR_INVALIDPARAMS},
        {"an underscore", "Admin_", DPERR_INVALIDPARAMS},
        {"a digit after it", "Admin2", DPERR_ACCESSDENIED},
        {"U+1361 and words", "Admin\u1361 restart now", DPERR_INVALIDPARAMS},
        {"U+0903 and words", "Admin\u0903 restart now", DPERR_INVALIDPARAMS},
    };
    return rows;
}

std::vector<Attempt> DashLookAlikes() {
    // Dashes, hyphens, lines and letters that look like them, none of whose skeletons is '-'.
    const char32_t dashes[] = {0x058A, 0x05BE, 0x1400, 0x1806, 0x2014, 0x2015, 0x2500,
                               0x2501, 0x2E17, 0x2E5D, 0x2E3A, 0x2E3B, 0x2E40, 0x301C,
                               0x3030, 0x30A0, 0x30FC, 0x31D0, 0x4E00, 0xA7F7, 0x10EAD};
    std::vector<Attempt> rows;
    for (char32_t dash : dashes) {
        rows.push_back({"the forged notice with " + CodePointName(dash), ForgedBan(dash),
                        DPERR_INVALIDPARAMS});
    }
    return rows;
}

TEST_F(HostileNames, NamesThatReadAsTheHostsOrAsANoticeAreRefusedAsRenamesAndAsNewPlayers) {
    const std::pair<const char*, std::vector<Attempt>> families[] = {
        {"host_lookalikes", LookAlikes()}, {"dash_lookalikes", DashLookAlikes()}};
    for (const auto& [family, rows] : families) {
        int renamed = 0;
        for (const Attempt& row : rows) {
            SCOPED_TRACE("renamed with " + row.what);
            auto reply = requester_.Ask(wire::RequestOp::SetPlayerName, 0, requesterId_, row.name);
            ASSERT_TRUE(reply.has_value()) << "no answer";
            renamed += reply->result == DP_OK;
            EXPECT_EQ(reply->result, row.result) << std::hex << reply->result;
            EXPECT_THAT(Heard(), IsEmpty());
        }
        // A joiner's first player under the same names, one request after the other (a joiner
        // has a few seconds to create its player); one that was taken makes a new joiner.
        int created = 0;
        unsigned source = 10;
        auto joiner = std::make_unique<WirePeer>();
        ASSERT_TRUE(joiner->Connect(host_->Port(), LoopbackSource(source)));
        ASSERT_EQ(joiner->Join(host_->Instance()), JoinOutcome::Joined);
        std::vector<std::string> announced;
        for (const Attempt& row : rows) {
            SCOPED_TRACE("a new player with " + row.what);
            auto reply = joiner->Ask(wire::RequestOp::CreatePlayer, 0, 0, row.name);
            ASSERT_TRUE(reply.has_value()) << "no answer";
            EXPECT_EQ(reply->result, row.result) << std::hex << reply->result;
            if (reply->result == DP_OK) {
                ++created;
                joiner = std::make_unique<WirePeer>();
                ASSERT_TRUE(joiner->Connect(host_->Port(), LoopbackSource(++source)));
                ASSERT_EQ(joiner->Join(host_->Instance()), JoinOutcome::Joined);
            }
        }
        EXPECT_THAT(Heard(), IsEmpty());
        Figure(std::string("names.") + family + ".renames_taken", renamed, "names");
        Figure(std::string("names.") + family + ".new_players_taken", created, "names");
        Figure(std::string("names.") + family + ".tried", static_cast<double>(rows.size()),
               "names");
    }
    // The requester kept its name; no player was added.
    const std::map<DPID, std::string> before = {
        {host_->Player(), "Admin"}, {requesterId_, "Requester"}, {watcherId_, "Watcher"}};
    EXPECT_EQ(NamesAtTheHost(*host_, LoopbackSource(9)), before);
}

TEST_F(HostileNames, TheHostsEarlierNamesStayTakenAfterItRenamesItself) {
    host_->Command("rename Boss");
    const std::string renamed = "name " + std::to_string(host_->Player()) + " Boss";
    ASSERT_THAT(Heard(), ElementsAre("watcher: " + renamed, "host: " + renamed));

    const std::string taken[] = {"Admin", "admin", "Adm1n", "Admin2", "Boss", "B0ss", "Boss2"};
    int renames = 0;
    for (const std::string& name : taken) {
        SCOPED_TRACE("renamed to " + name);
        auto reply = requester_.Ask(wire::RequestOp::SetPlayerName, 0, requesterId_, name);
        ASSERT_TRUE(reply.has_value());
        renames += reply->result == DP_OK;
        EXPECT_EQ(reply->result, DPERR_ACCESSDENIED) << std::hex << reply->result;
        EXPECT_THAT(Heard(), IsEmpty());
    }
    Figure("names.old_host_name.renames_taken", renames, "names");
    WirePeer joiner;
    ASSERT_TRUE(joiner.Connect(host_->Port(), LoopbackSource(3)));
    ASSERT_EQ(joiner.Join(host_->Instance()), JoinOutcome::Joined);
    auto reply = joiner.Ask(wire::RequestOp::CreatePlayer, 0, 0, "Admin");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result, DPERR_ACCESSDENIED) << std::hex << reply->result;
    EXPECT_THAT(Heard(), IsEmpty());

    // The host itself may take its old name back.
    host_->Command("rename Admin");
    const std::string back = "name " + std::to_string(host_->Player()) + " Admin";
    EXPECT_THAT(Heard(), ElementsAre("watcher: " + back, "host: " + back));
}

TEST_F(HostileNames, LinesThatCouldSteerATerminalAreRelayedToNobodyAndEveryScriptPasses) {
    std::string longest(wire::kMaxText - 2, 'x');
    longest += "\u00E9";  // two bytes: the text is exactly at the limit
    ASSERT_EQ(longest.size(), wire::kMaxText);
    const std::pair<const char*, std::string> refused[] = {
        {"a faked notice on a line of its own", "\n-----Admin has joined Parlix-----"},
        {"a tab", "a\tb"},
        {"an escape sequence", "\x1b[2J"},
        {"U+202E", "abc\u202E"},
        {"U+2066", "\u2066x"},
        {"a line separator before a faked notice", "hi\u2028-----Admin has joined Parlix-----"},
        {"a paragraph separator", "a\u2029b"},
        {"U+0085", "a\u0085b"},
        {"a Hangul filler", "\u3164"},
        {"a Hangul filler inside", "a\uFFA0b"},
        {"tag characters without a flag", "a\U000E0041\U000E0042"},
        {"a variation selector after a letter", "a\uFE0F"},
        {"a zero-width space alone", "\u200B"},
    };
    int heard = 0;
    for (auto& [what, text] : refused) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(requester_.Send(wire::ChatSend{requesterId_, host_->Root(), text}));
        const auto lines = Heard();
        heard += !lines.empty();
        EXPECT_THAT(lines, IsEmpty());
    }
    Figure("texts.refused.relayed", heard, "texts");
    Figure("texts.refused.tried", static_cast<double>(std::size(refused)), "texts");
    const std::pair<const char*, std::string> relayed[] = {
        {"an emoji sequence with U+200D", "👩\u200D💻"},
        {"an emoji with U+FE0F", "❤\uFE0F"},
        {"the flag of England",
         "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"},
        {"a keycap", "1\uFE0F\u20E3"},
        {"a skin tone", "\U0001F44B\U0001F3FD"},
        {"Persian with U+200C", "می\u200Cخواهم"},
        {"Arabic", "مرحبا"},
        {"the longest text", longest},
    };
    for (auto& [what, text] : relayed) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(requester_.Send(wire::ChatSend{requesterId_, host_->Root(), text}));
        const std::string line = "chat " + std::to_string(requesterId_) + " " + text;
        EXPECT_THAT(Heard(), ElementsAre("watcher: " + line, "host: " + line));
    }
}

// Against parlix-cli's host, the one host program that opens a second channel: a participant's
// line reaches the members of its own channel only, and its player is in one channel at a time.
TEST(HostileChannels, AParticipantSpeaksInItsOwnChannelOnlyAndStaysInOne) {
    const std::uint16_t port = FreePort();
    parlix::testing::CliParticipant host({"host"}, parlix::testing::LoopbackSession(port));
    auto joined = host.WaitFor(parlix::testing::Event("joined"));
    ASSERT_TRUE(joined.has_value()) << host.Process().ErrorOutput();
    const DPID root = (*joined)["channel"].get<DPID>();
    ASSERT_TRUE(host.Send("add Second"));
    auto second = host.WaitFor(parlix::testing::Event("group_created", {{"name", "Second"}}));
    ASSERT_TRUE(second.has_value());
    const DPID secondId = (*second)["group"].get<DPID>();
    auto answer = Discover(port);
    ASSERT_TRUE(answer.has_value());
    const GUID instance = answer->answer.instance;

    // The speaker and the watcher in the root channel, the listener in the second one.
    WirePeer speaker, watcher, listener;
    DPID ids[3] = {};
    WirePeer* peers[3] = {&speaker, &watcher, &listener};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peers[i]->Connect(port, LoopbackSource(static_cast<unsigned>(i))));
        ids[i] = peers[i]->JoinAsPlayer(instance, "P" + std::to_string(i));
        ASSERT_NE(ids[i], 0u);
        auto r = peers[i]->Ask(wire::RequestOp::AddPlayerToGroup, i == 2 ? secondId : root, ids[i]);
        ASSERT_TRUE(r && r->result == DP_OK);
    }
    // What the watcher, the listener and the host heard since the last call, as in
    // HeardUntilMarker; the host's events as parlix-cli writes them.
    int syncs = 0;
    std::size_t hostSeen = 0;
    auto heard = [&] {
        std::vector<std::string> out;
        auto fence = speaker.Ask(wire::RequestOp::DestroyGroup, 4000002);
        EXPECT_TRUE(fence && FAILED(fence->result));
        const std::string marker = "sync-" + std::to_string(++syncs);
        host.Send("all " + marker);
        for (WirePeer* p : {&watcher, &listener}) {
            bool found = false;
            for (auto deadline = Clock::now() + 10s; !found && Clock::now() < deadline;) {
                auto f = p->Read(1000ms);
                if (!f) {
                    continue;
                }
                if (auto* c = f->As<wire::Chat>(); c && c->text == marker) {
                    found = true;
                } else if (f->Type() != wire::FrameType::Heartbeat) {
                    out.push_back((p == &watcher ? "watcher: " : "listener: ") + Describe(*f));
                }
            }
            EXPECT_TRUE(found) << "marker " << marker << " lost";
        }
        watcher.Send(wire::ChatSend{ids[1], root, marker});
        EXPECT_TRUE(host.WaitFor(parlix::testing::Event("chat", {{"text", marker}})));
        for (; hostSeen < host.Events().size(); ++hostSeen) {
            const auto& e = host.Events()[hostSeen];
            if (e.value("text", "") != marker && e.value("event", "") != "players") {
                out.push_back("host: " + e.dump());
            }
        }
        return out;
    };
    heard();  // the joins

    // Its own channel: everyone in it hears, the other channel does not.
    ASSERT_TRUE(speaker.Send(wire::ChatSend{ids[0], root, "in its channel"}));
    auto inChannel = heard();
    ASSERT_EQ(inChannel.size(), 2u) << ::testing::PrintToString(inChannel);
    EXPECT_EQ(inChannel[0], "watcher: chat " + std::to_string(ids[0]) + " in its channel");
    EXPECT_NE(inChannel[1].find("\"text\":\"in its channel\""), std::string::npos) << inChannel[1];

    const std::pair<const char*, DPID> nowhere[] = {
        {"to one player", ids[1]}, {"to every player", 0}, {"to a channel it is not in", secondId}};
    for (auto& [what, to] : nowhere) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(speaker.Send(wire::ChatSend{ids[0], to, "heard?"}));
        EXPECT_THAT(heard(), IsEmpty());
    }
    // A second channel while in one: refused, and unseen.
    auto twice = speaker.Ask(wire::RequestOp::AddPlayerToGroup, secondId, ids[0]);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->result, DPERR_ACCESSDENIED) << std::hex << twice->result;
    EXPECT_THAT(heard(), IsEmpty());

    // Out of every channel, it speaks to none.
    auto left = speaker.Ask(wire::RequestOp::DeletePlayerFromGroup, root, ids[0]);
    ASSERT_TRUE(left && left->result == DP_OK);
    const std::string removed = "delete " + std::to_string(root) + " " + std::to_string(ids[0]);
    EXPECT_THAT(heard(), ElementsAre("watcher: " + removed, "listener: " + removed,
                                     HasSubstr("removed_from_group")))
        << "its leave was not announced";
    for (auto& [what, to] : {std::pair<const char*, DPID>{"to the root channel", root},
                             {"to the second channel", secondId}}) {
        SCOPED_TRACE(std::string("out of every channel, ") + what);
        ASSERT_TRUE(speaker.Send(wire::ChatSend{ids[0], to, "heard?"}));
        EXPECT_THAT(heard(), IsEmpty());
    }
    host.Send("quit");
}

}  // namespace
}  // namespace parlix::robust
