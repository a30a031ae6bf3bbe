// Links that drop, roam and sleep, on a LAN of the test's own: a host and three participants, all
// real parlix-cli processes on machines of their own, chat both ways throughout while one link
// breaks: a participant moves to a new IPv4 or IPv6 address, the host moves to a new address, a
// participant's link drops every packet for a while (nftables, both ways), a participant is
// stopped (SIGSTOP, a sleeping laptop) and continued. In each, every line said by anyone reaches
// every other chatter once and in order, nobody sees a leave or a join, and only those whose link
// broke see it (link_lost, then link_resumed). When the gap outlasts the host's window, the
// participant is told so in words and the others see it leave. The gap, the lines said in it,
// the lines delivered, the duplicates and the time to resume are figures. The long forms (a 60 s
// and a 250 s outage, a 90 s stop) run under the label "long".
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "session/connection/connection.h"
#include "tests/robustness/figures.h"
#include "tests/robustness/netns.h"
#include "tests/robustness/roaming_session.h"

namespace parlix::robust {
namespace {

using parlix::testing::Event;
using Clock = std::chrono::steady_clock;

// Everyone chats for this long before the link breaks and after it is back.
constexpr auto kChatAround = 3s;
// A link whose loss nobody noticed is found silent within this; then the participant tries
// again, backing off to 10 s, and searches for a host that moved (which took up to 43 s
// here): 100 s is generous.
constexpr auto kResumeWait = session::kSilentPeerFoundWithin + 100s;
// The host paces what a participant resends (its chat rate) and what comes after a gap: the
// last lines may take a while after a long one.
constexpr auto kLastLinesWait = 60s;

const std::string kOutageTable = "pt_outage";

// Drops every packet in and out of the machine's LAN device, or lets them through again.
bool Outage(Lan& lan, const std::string& machine, bool on) {
    if (!on) {
        return lan.Run(machine, "nft delete table inet " + kOutageTable);
    }
    return lan.Firewall(machine, "table inet " + kOutageTable +
                                     " {\n"
                                     "  chain input {\n"
                                     "    type filter hook input priority filter; policy accept;\n"
                                     "    iif \"lan0\" drop\n"
                                     "  }\n"
                                     "  chain output {\n"
                                     "    type filter hook output priority filter; policy accept;\n"
                                     "    oif \"lan0\" drop\n"
                                     "  }\n"
                                     "}\n");
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Scenario {
    std::string name;
    // Participant i's search (say, the host's IPv6 address); the others search the LAN.
    std::map<int, std::string> search{};
    // The participants whose link breaks (the host's move breaks them all).
    std::vector<int> affected{1};
    // The link breaks, stays broken for `lasts`, and is mended; what breaks and what mends it.
    std::function<bool(RoamingSession&)> breaks;
    std::chrono::seconds lasts{0};
    std::function<bool(RoamingSession&)> mends = [](RoamingSession&) { return true; };
};

void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

// Moves machine `i` from its address `from` to `to` (`ip addr` forms without the device): the
// new one first, then the old one goes, as a new DHCP lease or a change of network does.
std::function<bool(RoamingSession&)> Moves(int i, std::string from, std::string to) {
    return [=](RoamingSession& s) {
        const std::string m = RoamingSession::Machine(i);
        return s.Net().Ip(m, "addr add " + to + " dev lan0") &&
               s.Net().Ip(m, "addr del " + from + " dev lan0");
    };
}

std::vector<Scenario> Scenarios() {
    const Scale scale = TestScale();
    std::vector<Scenario> rows;
    rows.push_back({.name = "ParticipantMovesToANewIpv4Address",
                    .breaks = Moves(1, "10.77.0.2/24", "10.77.0.102/24 brd +")});
    rows.push_back({.name = "ParticipantMovesToANewIpv6Address",
                    .search = {{1, "[fd00::1]:29170"}},
                    .breaks = Moves(1, "fd00::2/64", "fd00::102/64 nodad")});
    rows.push_back({.name = "HostMovesToANewAddress",
                    .affected = {1, 2, 3},
                    .breaks = Moves(0, "10.77.0.1/24", "10.77.0.201/24 brd +")});
    std::vector<int> outages = scale.longForm ? std::vector<int>{60, 250} : std::vector<int>{20};
    for (int seconds : outages) {
        rows.push_back({.name = "LinkDropsEverythingFor" + std::to_string(seconds) + "s",
                        .breaks = [](RoamingSession& s) { return Outage(s.Net(), "p1", true); },
                        .lasts = std::chrono::seconds(seconds),
                        .mends = [](RoamingSession& s) { return Outage(s.Net(), "p1", false); }});
    }
    const int stop = scale.Pick(20, 90);
    rows.push_back({.name = "ParticipantStoppedFor" + std::to_string(stop) + "s",
                    .breaks =
                        [](RoamingSession& s) {
                            s.Participant(1).Stop();
                            return true;
                        },
                    .lasts = std::chrono::seconds(stop),
                    .mends =
                        [](RoamingSession& s) {
                            s.Participant(1).Continue();
                            return true;
                        }});
    return rows;
}

class Roaming : public ::testing::TestWithParam<Scenario> {};

TEST_P(Roaming, EveryLineOnceAndInOrderAndNobodyLeaves) {
    const Scenario& row = GetParam();
    if (auto why = NamespacesUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    RoamingSession s({.search = row.search});
    ASSERT_TRUE(s.Start()) << s.Error();
    s.Chat(kChatAround);

    const auto broke = Clock::now();
    ASSERT_TRUE(row.breaks(s)) << "cannot break the link: " << s.Net().Error();
    s.Chat(row.lasts);
    ASSERT_TRUE(row.mends(s)) << "cannot mend the link: " << s.Net().Error();
    const auto mended = Clock::now();

    auto resumed = [&](int i) { return s.Since(s.Participant(i).Name(), "link_resumed"); };
    // A session lost for good will not come back: the waits end early, and the checks say why.
    auto anyLost = [&] {
        for (int i = 1; i <= s.Participants(); ++i) {
            if (s.Since(s.Participant(i).Name(), "session_lost")) {
                return true;
            }
        }
        return false;
    };
    bool allResumed = false;
    s.Chat(kResumeWait, [&] {
        allResumed = std::all_of(row.affected.begin(), row.affected.end(),
                                 [&](int i) { return resumed(i).has_value(); });
        return allResumed || anyLost();
    });
    s.Chat(kChatAround);
    const bool allHeard = s.AwaitLastLines(anyLost() ? kChatAround : kLastLinesWait);

    EXPECT_TRUE(allResumed) << "not every participant whose link broke resumed within "
                            << std::chrono::duration_cast<std::chrono::seconds>(kResumeWait).count()
                            << " s" << s.ErrorOutputs();
    EXPECT_TRUE(allHeard) << "the last lines did not reach everyone" << s.ErrorOutputs();
    const Tally tally = s.Check();
    for (const std::string& f : tally.faults) {
        ADD_FAILURE() << f;
    }
    for (int i = 0; i <= s.Participants(); ++i) {
        for (const std::string& d : s.Disturbances(s.Participant(i).Name())) {
            ADD_FAILURE() << "seen although nobody left or joined: " << d;
        }
    }
    // Only those whose link broke see it.
    Clock::time_point lastResumed = mended;
    double gapMs = 0, sentAgain = 0, receivedAgain = 0;
    for (int i = 1; i <= s.Participants(); ++i) {
        const std::string& who = s.Participant(i).Name();
        const bool hit =
            std::find(row.affected.begin(), row.affected.end(), i) != row.affected.end();
        auto lost = s.Since(who, "link_lost");
        if (!hit) {
            EXPECT_FALSE(lost) << who << "'s link did not break, yet it saw " << lost->event.dump();
            continue;
        }
        EXPECT_TRUE(lost) << who << " never said its link was lost";
        if (auto r = resumed(i)) {
            lastResumed = std::max(lastResumed, r->at);
            gapMs = std::max(gapMs, r->event.value("gap_ms", 0.0));
            sentAgain += r->event.value("sent_again", 0.0);
            receivedAgain += r->event.value("received_again", 0.0);
        }
    }
    // Now they may leave, the host last.
    for (int i = s.Participants(); i >= 0; --i) {
        EXPECT_EQ(s.Participant(i).Quit(5s), 0)
            << s.Participant(i).Name() << " did not end cleanly:\n"
            << s.Participant(i).ErrorOutput();
    }
    if (::testing::Test::HasFailure()) {
        std::cerr << s.ErrorOutputs() << "\n";
    }
    const std::string key = "roaming." + row.name;
    Figure(key + ".broken_ms", Ms(mended - broke), "ms");
    Figure(key + ".gap_ms", gapMs, "ms");
    Figure(key + ".lines_said", static_cast<double>(tally.said), "lines");
    Figure(key + ".lines_said_in_gap", static_cast<double>(s.SaidBetween(broke, lastResumed)),
           "lines");
    Figure(key + ".lines_delivered", static_cast<double>(tally.delivered), "lines");
    Figure(key + ".duplicates", static_cast<double>(tally.duplicates), "lines");
    Figure(key + ".resume_ms", Ms(lastResumed - mended), "ms");
    Figure(key + ".frames_sent_again", sentAgain, "frames");
    Figure(key + ".frames_received_again", receivedAgain, "frames");
}

INSTANTIATE_TEST_SUITE_P(Links, Roaming, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return info.param.name;
                         });

// The link stays down past the host's window (5 s here): the participant is told, in words that
// say for how long, and everyone else sees it leave; the others' lines still reach each other
// once and in order.
TEST(RoamingWindow, AGapPastTheWindowEndsTheSessionInWordsAndTheOthersSeeItLeave) {
    if (auto why = NamespacesUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    RoamingSession s({.host = {{"PARLIX_RESUME_WINDOW", "5"}}});
    ASSERT_TRUE(s.Start()) << s.Error();
    s.Chat(kChatAround);
    const auto p1 = s.Participant(1).Find(Event("joined"))->event.value("player", 0);
    const auto broke = Clock::now();
    ASSERT_TRUE(Outage(s.Net(), "p1", true)) << s.Net().Error();
    // The host finds the link silent, keeps the place for 5 s, then lets the player go: everyone
    // else hears that.
    auto left = [&](int i) {
        return s.Participant(i).Find(Event("player_destroyed", {{"player", p1}}));
    };
    const bool othersSawItLeave = s.Chat(session::kSilentPeerFoundWithin + 5s + 15s, [&] {
        return left(0) && left(2) && left(3) && s.Since("P1", "session_lost");
    });
    const auto lostAfter = s.Since("P1", "session_lost");
    ASSERT_TRUE(Outage(s.Net(), "p1", false)) << s.Net().Error();
    s.Chat(kChatAround);
    const bool allHeard = s.AwaitLastLines(kLastLinesWait, {"P1"});

    EXPECT_TRUE(othersSawItLeave) << "the participant was not let go past the window"
                                  << s.ErrorOutputs();
    ASSERT_TRUE(lostAfter) << "the participant was never told its session was lost"
                           << s.ErrorOutputs();
    const std::string words = "the link to the host was lost for 5 s";
    EXPECT_NE(lostAfter->event.value("reason", "").find(words), std::string::npos)
        << "P1's session_lost: " << lostAfter->event.dump();
    EXPECT_TRUE(allHeard) << s.ErrorOutputs();
    const Tally tally = s.Check({"P1"});
    for (const std::string& f : tally.faults) {
        ADD_FAILURE() << f;
    }
    // The others saw P1 leave, and nothing else.
    for (int i : {0, 2, 3}) {
        int leaves = 0;
        for (const std::string& d : s.Disturbances(s.Participant(i).Name())) {
            if (d.find("\"player_destroyed\"") != std::string::npos ||
                d.find("\"removed_from_group\"") != std::string::npos) {
                ++leaves;
                continue;
            }
            ADD_FAILURE() << "seen although only P1 left: " << d;
        }
        EXPECT_LE(leaves, 2) << s.Participant(i).Name() << " saw P1 leave more than once";
    }
    EXPECT_EQ(s.Participant(1).Quit(5s), 3) << "the exit code of a lost session";
    // Its last line on standard error, at its end, says why too.
    EXPECT_NE(s.Participant(1).ErrorOutput().find(words), std::string::npos)
        << "P1 wrote:\n"
        << s.Participant(1).ErrorOutput();
    for (int i : {3, 2, 0}) {
        EXPECT_EQ(s.Participant(i).Quit(5s), 0) << s.Participant(i).ErrorOutput();
    }
    Figure("roaming.window_out.window_s", 5, "s");
    Figure("roaming.window_out.told_ms", Ms(lostAfter->at - broke), "ms");
    if (auto l = left(2)) {
        Figure("roaming.window_out.others_told_ms", Ms(l->at - broke), "ms");
    }
}

}  // namespace
}  // namespace parlix::robust
