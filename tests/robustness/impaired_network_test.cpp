// The impaired network: thirty participants in five namespaces chat with a host in a sixth,
// over links that delay every packet by 200 ms ± 50 ms and drop 5 % of them. Every line arrives
// at every other participant and at the host exactly once, in the order its sender sent it, and
// nobody loses the session. Delivery times are figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <sstream>

#include "session/connection/connection.h"
#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/netns.h"
#include "tests/support/peer_process.h"

namespace parlix::robust {
namespace {

constexpr int kNamespaces = 5;
constexpr int kPerNamespace = 6;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

TEST(ImpairedNetwork, EveryLineArrivesOnceAndInOrderPerSender) {
    if (auto why = NamespacesUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    Namespaces ns(kNamespaces, Impairment{200ms, 50ms, 0.05});
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    const std::uint16_t port = FreePort();
    HostOptions options;
    options.prefix = ns.Prefix(0);
    options.bind = "0.0.0.0";
    options.discover = false;
    HostProcess host(port, {}, options);
    ASSERT_TRUE(host.Ready());

    std::vector<std::future<std::unique_ptr<PeerProcess>>> starting;
    for (int n = 1; n <= kNamespaces; ++n) {
        for (int k = 0; k < kPerNamespace; ++k) {
            starting.push_back(std::async(std::launch::async, [&, n, k] {
                return std::make_unique<PeerProcess>(
                    "join", "P" + std::to_string(n) + "_" + std::to_string(k),
                    std::map<std::string, std::string>{{"PARLIX_PORT", std::to_string(port)},
                                                       {"PARLIX_SEARCH", ns.HostAddress(n)}},
                    ns.Prefix(n));
            }));
        }
    }
    std::vector<std::unique_ptr<PeerProcess>> peers;
    for (auto& f : starting) {
        peers.push_back(f.get());
    }
    for (auto& p : peers) {
        ASSERT_TRUE(p->Ready()) << "a participant could not join over the impaired link";
    }

    // Each says a line about once a second, for the test's time.
    const auto chatFor = std::chrono::seconds(TestScale().Pick(20, 180));
    std::map<DPID, std::vector<std::string>> sent;
    auto until = Clock::now() + chatFor;
    for (int round = 0; Clock::now() < until; ++round) {
        for (std::size_t i = 0; i < peers.size(); ++i) {
            std::string text = "r" + std::to_string(round) + "t" + std::to_string(NowMs());
            peers[i]->Command("say " + text);
            sent[peers[i]->Player()].push_back(text);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / peers.size()));
        }
    }
    // Then each says a last line, "end". A sender's lines reach everyone in the order it sent
    // them, so once a participant has heard everyone else's "end", whatever of theirs was under
    // way (resends and doubles included) has reached it. A link stalled for longer than the
    // silence time-out would have been closed, which bounds the wait.
    const std::string last = "end";
    for (auto& p : peers) {
        p->Command("say " + last);
        sent[p->Player()].push_back(last);
    }
    const auto quietUntil = Clock::now() + session::kSilenceTimeout + 5s;
    auto waitLeft = [&] {
        return std::max(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(quietUntil - Clock::now()));
    };
    auto lastOf = [&](DPID sender) { return "chat " + std::to_string(sender) + " " + last; };
    for (auto& p : peers) {
        for (auto& other : peers) {
            if (other != p) {
                EXPECT_TRUE(p->WaitForLine(lastOf(other->Player()), waitLeft()))
                    << "participant " << p->Player() << " never heard the last line of "
                    << other->Player();
            }
        }
    }
    // The host's own queue, likewise.
    std::vector<std::string> hostLines;
    for (auto& p : peers) {
        if (std::find(hostLines.begin(), hostLines.end(), lastOf(p->Player())) == hostLines.end()) {
            std::vector<std::string> more = host.Events(waitLeft(), lastOf(p->Player()));
            hostLines.insert(hostLines.end(), more.begin(), more.end());
        }
    }

    auto check = [&](const std::string& who, const std::vector<std::string>& lines, DPID self) {
        std::map<DPID, std::vector<std::string>> got;
        int refusals = 0, losses = 0, departures = 0;
        for (const std::string& l : lines) {
            std::istringstream in(l);
            std::string word;
            in >> word;
            if (word == "chat") {
                DPID from;
                std::string text;
                in >> from >> text;
                got[from].push_back(text);
            }
            refusals += word == "refused";
            losses += word == "lost";
            departures += l.rfind("destroy player", 0) == 0;
        }
        EXPECT_EQ(refusals, 0) << who << " had lines refused";
        EXPECT_EQ(losses, 0) << who << " lost the session";
        EXPECT_EQ(departures, 0) << who << " saw a participant dropped";
        for (auto& [from, texts] : sent) {
            if (from == self) {
                continue;
            }
            EXPECT_EQ(got[from], texts)
                << who << ": the lines of " << from << " arrived lost, doubled or out of order";
        }
    };
    std::vector<double> latency;
    std::int64_t offset = NowMs();
    auto ref = Clock::now();
    for (auto& p : peers) {
        std::vector<std::string> texts;
        for (auto& l : p->Lines()) {
            texts.push_back(l.text);
            // Delivery time: arrival against the time written into the line.
            auto t = l.text.find('t', l.text.find(' ', 5));
            if (l.text.rfind("chat ", 0) == 0 && t != std::string::npos) {
                std::int64_t sentMs = std::stoll(l.text.substr(t + 1));
                std::int64_t arrivedMs =
                    offset -
                    std::chrono::duration_cast<std::chrono::milliseconds>(ref - l.at).count();
                latency.push_back(static_cast<double>(arrivedMs - sentMs));
            }
        }
        check("participant " + std::to_string(p->Player()), texts, p->Player());
    }
    check("the host", hostLines, host.Player());
    if (::testing::Test::HasFailure()) {
        std::cerr << "the host's standard error:\n" << host.Process().ErrorOutput();
    }
    Figure("impaired.participants", static_cast<double>(peers.size()), "participants");
    Figure("impaired.chat_seconds", static_cast<double>(chatFor.count()), "s");
    Figure("impaired.deliveries", static_cast<double>(latency.size()), "lines");
    Figure("impaired.delivery_ms.p50", Quantile(latency, 0.5), "ms");
    Figure("impaired.delivery_ms.p99", Quantile(latency, 0.99), "ms");
    Figure("impaired.delivery_ms.max", Quantile(latency, 1.0), "ms");
    Figure("impaired.packets_dropped", static_cast<double>(ns.Dropped()), "packets");
    Figure("impaired.packets_passed", static_cast<double>(ns.Passed()), "packets");
}

}  // namespace
}  // namespace parlix::robust
