// Aggregates above a source, in network namespaces of the test's own: the host's own networks are
// 2001:db8:77::/48 on its loopback (where the watchers sit, one /64 each) and the link to each
// other namespace; a site, 2001:db8:bad::/48, is routed to the host through namespace 1 and uses
// 25 of its /64s at once; namespace 2 is a LAN on two /64s of the host's own interface. The site
// gets the /48's places, joins and fan-out budget however many /64s it uses, and a ban of its /48
// holds for every one of them while another site stays; the LAN is held to the /64 limits only.
// 2001:db8::/32 is the documentation prefix: nothing leaves the namespaces. PARLIX_SESSION_PEER
// may name another build's host program, to measure an earlier version alike (figures only).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "tests/cli/cli_participant.h"
#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/netns.h"
#include "tests/robustness/recorder.h"

namespace parlix::robust {
namespace {

// The defaults these tests count on (docs/protocol.md, "Sources and pacing").
constexpr int kConnectionsPerSource = 8;
constexpr int kConnectionsPer48 = 32;
constexpr int kPlayersPer48 = 32;
constexpr double kBudgetPer48 = 1048576;
constexpr int kSiteNets = 25;
constexpr int kWatchers = 3;

std::string Hex(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", n);
    return text;
}

const std::string kHostAddress = "2001:db8:77::1";
// An address of the host's own, in a /64 of its own.
std::string OwnAddress(int i) {
    return "2001:db8:77:" + Hex(i + 1) + "::2";
}
// The site's address in its /64 number `net`.
std::string SiteAddress(int net) {
    return "2001:db8:bad:" + Hex(net + 1) + "::2";
}
const std::string kOtherSite = "2001:db8:beef::2";
const std::string kOtherSiteNewcomer = "2001:db8:beef:1::2";
// The LAN's address in the host's /64 number `net` of that link.
std::string LanAddress(int net) {
    return "2001:db8:2:" + Hex(net + 1) + "::2";
}

// The namespaces, addresses and routes above; one more /64 of the site (number kSiteNets) for a
// newcomer after a ban.
class Networks {
  public:
    Networks() : ns_(2) {
        if (!ns_.Ok()) {
            error_ = ns_.Error();
            return;
        }
        std::vector<std::pair<int, std::string>> steps = {
            {0, "addr add " + kHostAddress + "/64 dev lo nodad"},
            {0, "addr add 2001:db8:1::1/64 dev h1 nodad"},
            {1, "addr add 2001:db8:1::2/64 dev c1 nodad"},
            {1, "addr add " + kOtherSite + "/64 dev lo nodad"},
            {1, "addr add " + kOtherSiteNewcomer + "/64 dev lo nodad"},
            {1, "-6 route add 2001:db8:77::/48 via 2001:db8:1::1 dev c1"},
            {0, "-6 route add 2001:db8:bad::/48 via 2001:db8:1::2 dev h1"},
            {0, "-6 route add 2001:db8:beef::/48 via 2001:db8:1::2 dev h1"},
            {0, "addr add 2001:db8:2:1::1/64 dev h2 nodad"},
            {0, "addr add 2001:db8:2:2::1/64 dev h2 nodad"},
        };
        for (int i = 0; i < kWatchers + 2; ++i) {
            steps.push_back({0, "addr add " + OwnAddress(i) + "/64 dev lo nodad"});
        }
        for (int net = 0; net <= kSiteNets; ++net) {
            steps.push_back({1, "addr add " + SiteAddress(net) + "/64 dev lo nodad"});
        }
        for (int net = 0; net < 2; ++net) {
            steps.push_back({2, "addr add " + LanAddress(net) + "/64 dev c2 nodad"});
        }
        steps.push_back({2, "-6 route add 2001:db8:77::/48 via 2001:db8:2:1::1 dev c2"});
        for (auto& [i, step] : steps) {
            if (!ns_.Ip(i, step)) {
                error_ = "ip -n " + ns_.Name(i) + " " + step + " failed";
                return;
            }
        }
        // The links' own link-local addresses wait out duplicate address detection, and with
        // them the first neighbour solicitation: settled before anything is measured.
        for (auto deadline = Clock::now() + 10s; Tentative();) {
            if (Clock::now() >= deadline) {
                error_ = "IPv6 addresses still tentative after 10 s";
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    const std::string& Error() const { return error_; }
    Namespaces& Ns() { return ns_; }

    // The host in namespace 0, on kHostAddress, found by a search from there.
    std::unique_ptr<HostProcess> StartHost(std::map<std::string, std::string> environment = {}) {
        HostOptions options;
        options.prefix = ns_.Prefix(0);
        options.bind = kHostAddress;
        options.search = [this](std::uint16_t port) { return Search(port); };
        return std::make_unique<HostProcess>(FreePort(), std::move(environment), options);
    }
    std::optional<Answer> Search(std::uint16_t port) {
        std::optional<Answer> a;
        ns_.Inside(0, [&] { a = Discover(port, kHostAddress, kHostAddress); });
        return a;
    }

    // A connection from `source` in namespace `i`, through TLS; the host's certificate must be
    // `fingerprint`.
    std::unique_ptr<WirePeer> Connect(int i, const std::string& source, std::uint16_t port,
                                      const std::optional<session::Fingerprint>& fingerprint) {
        auto p = std::make_unique<WirePeer>();
        p->hostFingerprint = fingerprint;
        bool connected = false;
        ns_.Inside(i, [&] { connected = p->Connect(port, source, kHostAddress); });
        return connected ? std::move(p) : nullptr;
    }

    // A participant from `source` in namespace 0 with a player named `name` in the host's root
    // channel; its id, or 0.
    DPID EnterRoot(WirePeer& p, HostProcess& host, const std::string& source,
                   std::string_view name) {
        p.hostFingerprint = host.Fingerprint();
        bool connected = false;
        ns_.Inside(0, [&] { connected = p.Connect(host.Port(), source, kHostAddress); });
        DPID id = connected ? p.JoinAsPlayer(host.Instance(), name) : 0;
        auto r = id ? p.Ask(wire::RequestOp::AddPlayerToGroup, host.Root(), id) : std::nullopt;
        return r && r->result == DP_OK ? id : 0;
    }

  private:
    bool Tentative() {
        for (int i = 0; i < 3; ++i) {
            std::string output;
            Shell("ip -n " + ns_.Name(i) + " -6 addr show tentative", &output);
            if (!output.empty()) {
                return true;
            }
        }
        return false;
    }

    Namespaces ns_;
    std::string error_;
};

// Whether the programs under test are this build's (not another's, measured for its figures).
bool ThisBuild() {
    for (const char* name : {"PARLIX_SESSION_PEER", "PARLIX_CLI"}) {
        if (const char* other = std::getenv(name); other && *other) {
            return false;
        }
    }
    return true;
}

// The first Reply to arrive on `p` within `wait`; announcements read meanwhile are dropped.
std::optional<wire::Reply> NextReply(WirePeer& p, std::chrono::milliseconds wait) {
    for (auto deadline = Clock::now() + wait; Clock::now() < deadline && !p.IsClosed();) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (auto f = p.Read(std::max(left, 1ms)); f && f->As<wire::Reply>()) {
            return *f->As<wire::Reply>();
        }
    }
    return std::nullopt;
}

// The replies to requests already sent, one on each peer: the host paces them by the source's
// and the /48's allowances, so they come over seconds. Each peer's reply, or nothing; `last` is
// when the last successful one was read.
std::vector<std::optional<wire::Reply>> Replies(std::vector<std::unique_ptr<WirePeer>>& peers,
                                                std::chrono::milliseconds wait,
                                                Clock::time_point* last = nullptr) {
    std::vector<std::optional<wire::Reply>> replies;
    const auto deadline = Clock::now() + wait;
    for (auto& p : peers) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        replies.push_back(NextReply(*p, std::max(left, 1ms)));
        if (last && replies.back() && replies.back()->result == DP_OK) {
            *last = Clock::now();
        }
    }
    return replies;
}

wire::Request CreatePlayer(std::string_view name) {
    return wire::Request{1, wire::RequestOp::CreatePlayer, 0, 0, name};
}

struct Taken {
    std::vector<std::unique_ptr<WirePeer>> welcomed;  // in the session
    std::vector<DPID> players;                        // of each welcomed one, 0 where refused
    int playersMade = 0;
    double welcomedAfter = 0;  // seconds from the first connection to the last welcomed
    double seconds = 0;        // from the first connection to the last player granted
};

// Places as an attacker takes them: `perNet` connections from each of `nets` /64s of the site
// (in turn), each asking for a player as soon as it is welcomed; a connection the host turns
// away is tried again in each of `rounds`.
Taken TakePlaces(Networks& net, HostProcess& host, int nets, int perNet, int rounds) {
    Taken t;
    const auto start = Clock::now();
    std::vector<bool> in(static_cast<std::size_t>(nets * perNet), false);
    for (int round = 0; round < rounds; ++round) {
        net.Ns().Inside(1, [&] {
            for (std::size_t slot = 0; slot < in.size(); ++slot) {
                if (in[slot]) {
                    continue;
                }
                auto p = std::make_unique<WirePeer>();
                p->hostFingerprint = host.Fingerprint();
                if (p->Connect(host.Port(), SiteAddress(static_cast<int>(slot) % nets),
                               kHostAddress) &&
                    p->Join(host.Instance()) == JoinOutcome::Joined &&
                    p->Send(CreatePlayer("Site"))) {
                    in[slot] = true;
                    t.welcomed.push_back(std::move(p));
                    t.welcomedAfter = std::chrono::duration<double>(Clock::now() - start).count();
                }
            }
        });
    }
    Clock::time_point last = start;
    for (auto& r : Replies(t.welcomed, 20000ms, &last)) {
        bool ok = r && r->result == DP_OK;
        t.players.push_back(ok ? r->id : 0);
        t.playersMade += ok;
    }
    t.seconds = std::chrono::duration<double>(last - start).count();
    return t;
}

// Waits, bounded, until `bytes` stays the same for a while.
void WaitQuiet(const std::function<std::uint64_t()>& bytes) {
    auto last = bytes();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(200ms);
        if (bytes() == last) {
            return;
        }
        last = bytes();
    }
}

// Attack 5 as a site would run it: every place it can get from 25 of its /64s, then the longest
// chat lines from all its players as fast as their sockets take them, while watchers of the
// host's own networks count what reaches them.
TEST(Aggregates, ASiteRotatingThroughItsSlash64sGetsOnlyTheSlash48sPlacesAndBudget) {
    if (auto why = NamespacesUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const bool thisBuild = ThisBuild();
    Networks net;
    ASSERT_TRUE(net.Error().empty()) << net.Error();
    auto host = net.StartHost();
    ASSERT_TRUE(host->Ready()) << host->Process().ErrorOutput();
    std::vector<std::unique_ptr<WirePeer>> watchers;
    for (int i = 0; i < kWatchers; ++i) {
        auto w = std::make_unique<WirePeer>();
        DPID id = net.EnterRoot(*w, *host, OwnAddress(i), "Watcher");
        ASSERT_NE(id, 0u) << "watcher " << i;
        w->KeepAliveInBackground(true);
        watchers.push_back(std::move(w));
    }

    // Places: as many connections from each /64 as one source may have.
    Taken site = TakePlaces(net, *host, kSiteNets, kConnectionsPerSource, 2);
    auto answer = net.Search(host->Port());
    ASSERT_TRUE(answer.has_value());
    WirePeer legit;
    const DPID legitId = net.EnterRoot(legit, *host, OwnAddress(kWatchers), "Legit");
    Figure("aggregates.site.connections_welcomed", static_cast<double>(site.welcomed.size()),
           "connections");
    Figure("aggregates.site.places_taken", site.playersMade, "players");
    Figure("aggregates.site.seconds_to_last_welcome", site.welcomedAfter, "s");
    Figure("aggregates.site.seconds_to_last_place", site.seconds, "s");
    Figure("aggregates.site.session_players", answer->answer.currentPlayers, "players");
    Figure("aggregates.site.legit_joined", legitId != 0, "yes");
    if (thisBuild) {
        EXPECT_LE(site.welcomed.size(), static_cast<std::size_t>(kConnectionsPer48));
        EXPECT_EQ(site.playersMade, kPlayersPer48) << "the /48's places, no more and no fewer";
        EXPECT_NE(legitId, 0u) << "a joiner of another network was kept out";
        EXPECT_EQ(answer->answer.currentPlayers,
                  static_cast<std::uint32_t>(1 + kWatchers + kPlayersPer48));
        // 168 connections refused from 25 /64s: one line, for the /48.
        const std::string& log = host->Process().ErrorOutput();
        const std::string line = "its /48 is over PARLIX_CONNECTIONS_PER_48";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    }
    if (legitId != 0) {
        EXPECT_TRUE(legit.LeaveInOrder());
    }

    // Budget: the site's players enter the root channel and chat as fast as the host takes it.
    std::vector<std::unique_ptr<WirePeer>> talkers;
    std::vector<DPID> talkerIds;
    for (std::size_t i = 0; i < site.welcomed.size(); ++i) {
        if (site.players[i] != 0) {
            talkers.push_back(std::move(site.welcomed[i]));
            talkerIds.push_back(site.players[i]);
        }
    }
    ASSERT_FALSE(talkers.empty());
    for (std::size_t i = 0; i < talkers.size(); ++i) {
        talkers[i]->Send(
            wire::Request{2, wire::RequestOp::AddPlayerToGroup, host->Root(), talkerIds[i], {}});
    }
    int inRoot = 0;
    for (auto& r : Replies(talkers, 20000ms)) {
        inRoot += r && r->result == DP_OK;
    }
    // They hear each other and keep up, on a thread of their own; no heartbeats, which would
    // wait for a socket that the host, holding their lines, does not read.
    for (auto& t : talkers) {
        t->keepAlive = false;
    }
    std::jthread listening([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            bool any = false;
            for (auto& t : talkers) {
                for (int k = 0; k < 256 && t->Read(0ms); ++k) {
                    any = true;
                }
            }
            if (!any) {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    auto received = [&] { return watchers.front()->BytesReceived(); };
    WaitQuiet(received);  // what the joins caused has arrived before the count starts
    const std::string longLine(wire::kMaxText, 'z');
    std::vector<wire::Bytes> batch(talkers.size());
    for (std::size_t i = 0; i < talkers.size(); ++i) {
        const wire::Bytes frame =
            wire::EncodeFrame(wire::ChatSend{talkerIds[i], host->Root(), longLine});
        for (int k = 0; k < 32; ++k) {
            batch[i].insert(batch[i].end(), frame.begin(), frame.end());
        }
    }
    // Whole frames: a partial send goes on where it stopped.
    std::vector<std::size_t> at(talkers.size(), 0);
    const auto length = std::chrono::seconds(TestScale().Pick(5, 15));
    const std::uint64_t before = received();
    const auto start = Clock::now();
    std::uint64_t written = 0;
    for (int pass = 0; pass < 10'000'000 && Clock::now() - start < length; ++pass) {
        std::size_t progress = 0;
        for (std::size_t i = 0; i < talkers.size(); ++i) {
            std::size_t n = talkers[i]->SendWithoutWaiting(std::span(batch[i]).subspan(at[i]));
            at[i] = (at[i] + n) % batch[i].size();
            progress += n;
        }
        written += progress;
        if (progress == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double atOneWatcher = static_cast<double>(received() - before);
    listening.request_stop();
    listening.join();
    // Each line reaches every member of the root channel but its sender: the watchers and the
    // site's other players.
    const double recipients = kWatchers + inRoot - 1;
    const double hostOut = atOneWatcher * recipients;
    Figure("aggregates.site.talkers_in_root", inRoot, "players");
    Figure("aggregates.site.written_bytes_per_s", static_cast<double>(written) / seconds, "B/s");
    Figure("aggregates.site.host_out_bytes_per_s", hostOut / seconds, "B/s");
    Figure("aggregates.site.host_out_per_source_budget", hostOut / seconds / 262144, "x");
    if (thisBuild) {
        // The pacer lets an action through while the budget is not in debt, and each of the
        // site's connections may have one on its way when the count stops.
        const double largestAction =
            (wire::kFrameHeaderSize + 1 + 12 + 2 + wire::kMaxText) * recipients;
        EXPECT_LE(hostOut,
                  1.1 * (kBudgetPer48 * seconds + kBudgetPer48) + 2 * largestAction * inRoot)
            << "the site made the host send more than its /48's budget";
        EXPECT_TRUE(host->Alive());
    }
}

// The ban of a /48 (parlix-cli's `ban NAME /48`) ends every session of the site, from whichever
// /64, and holds at the door for all of them, a /64 it has not used yet included; another site
// stays and may still join.
TEST(Aggregates, ABanOfASlash48ShutsOutEveryOneOfItsSlash64sAndSparesAnotherSite) {
    if (auto why = NamespacesUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const bool thisBuild = ThisBuild();
    Networks net;
    ASSERT_TRUE(net.Error().empty()) << net.Error();
    const std::uint16_t port = FreePort();
    parlix::testing::CliParticipant host({"host"},
                                         {{"PARLIX_PORT", std::to_string(port)},
                                          {"PARLIX_BIND", kHostAddress},
                                          {"PARLIX_SEARCH", kHostAddress}},
                                         net.Ns().Prefix(0));
    ASSERT_TRUE(host.WaitFor(parlix::testing::Event("joined")).has_value())
        << host.Process().ErrorOutput();
    auto answer = net.Search(port);
    ASSERT_TRUE(answer.has_value());
    const GUID instance = answer->answer.instance;
    const auto fingerprint = answer->answer.fingerprint;

    constexpr int kUsed = 6;
    std::vector<std::unique_ptr<WirePeer>> site;
    for (int i = 0; i < kUsed; ++i) {
        auto p = net.Connect(1, SiteAddress(i), port, fingerprint);
        ASSERT_TRUE(p) << "site /64 " << i;
        ASSERT_NE(p->JoinAsPlayer(instance, "Site" + std::to_string(i)), 0u) << i;
        site.push_back(std::move(p));
    }
    auto other = net.Connect(1, kOtherSite, port, fingerprint);
    ASSERT_TRUE(other);
    ASSERT_NE(other->JoinAsPlayer(instance, "Other"), 0u);
    other->KeepAliveInBackground();

    host.Send(thisBuild ? "ban Site3 /48" : "ban Site3");
    // All watched at once: a peer left unread meanwhile would fall silent and be dropped anyway.
    std::vector<std::future<bool>> closes;
    for (auto& p : site) {
        closes.push_back(std::async(std::launch::async, [&p] { return p->ClosedWithin(10s); }));
    }
    int ended = 0;
    for (auto& c : closes) {
        ended += c.get();
    }
    // Every /64 of the site, and one it had not used, knocks again.
    int banned = 0, joined = 0;
    for (int i = 0; i <= kSiteNets; ++i) {
        auto p = net.Connect(1, SiteAddress(i), port, fingerprint);
        if (!p) {
            continue;  // closed before TLS: refused too
        }
        JoinOutcome outcome = p->Join(instance);
        joined += outcome == JoinOutcome::Joined;
        banned += outcome == JoinOutcome::Refused && p->refuseReason == wire::RefuseReason::Banned;
    }
    auto fence = other->Ask(wire::RequestOp::DestroyGroup, 4000002);
    auto newcomer = net.Connect(1, kOtherSiteNewcomer, port, fingerprint);
    Figure("aggregates.ban.sessions_ended", ended, "of 6");
    Figure("aggregates.ban.slash64s_joined_after", joined, "of 26");
    Figure("aggregates.ban.slash64s_refused_banned", banned, "of 26");
    if (thisBuild) {
        EXPECT_EQ(ended, kUsed) << "a session of the banned /48 went on";
        EXPECT_EQ(joined, 0) << "a /64 of the banned /48 joined again";
        EXPECT_EQ(banned, kSiteNets + 1) << "refused otherwise than as banned";
        EXPECT_TRUE(fence.has_value()) << "the other site's session ended too";
        EXPECT_FALSE(newcomer == nullptr);
        EXPECT_EQ(newcomer ? newcomer->Join(instance) : JoinOutcome::Refused, JoinOutcome::Joined)
            << "the other site is refused too";
    }
}

// The host's own LAN (two /64s on its interface, one /48) is held to the /64 limits only, while a
// routed site is held to its /48's, here set below them: connections, and places, which its
// players give back when they leave.
TEST(Aggregates, TheHostsOwnLanCountsPerSlash64OnlyWhileARoutedSiteCountsAsOne) {
    if (auto why = NamespacesUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    constexpr int kSiteConnections = 4, kSitePlayers = 2;
    Networks net;
    ASSERT_TRUE(net.Error().empty()) << net.Error();
    auto host = net.StartHost({{"PARLIX_CONNECTIONS_PER_48", std::to_string(kSiteConnections)},
                               {"PARLIX_PLAYERS_PER_48", std::to_string(kSitePlayers)}});
    ASSERT_TRUE(host->Ready()) << host->Process().ErrorOutput();

    // The LAN: one connection more than a source may have, from each of its /64s.
    std::vector<std::unique_ptr<WirePeer>> lan;
    int lanRefused = 0;
    for (int lanNet = 0; lanNet < 2; ++lanNet) {
        for (int i = 0; i <= kConnectionsPerSource; ++i) {
            auto p = net.Connect(2, LanAddress(lanNet), host->Port(), host->Fingerprint());
            if (p && p->Join(host->Instance()) == JoinOutcome::Joined &&
                p->Send(CreatePlayer("Lan"))) {
                lan.push_back(std::move(p));
            } else {
                ++lanRefused;
            }
        }
    }
    EXPECT_EQ(lan.size(), 2u * kConnectionsPerSource);
    EXPECT_EQ(lanRefused, 2);
    int lanPlayers = 0;
    for (auto& r : Replies(lan, 30000ms)) {
        lanPlayers += r && r->result == DP_OK;
    }
    EXPECT_EQ(lanPlayers, 2 * kConnectionsPerSource) << "the LAN was counted as one /48";

    // The site: from three of its /64s, fewer connections each than a source may have.
    Taken site = TakePlaces(net, *host, 3, 3, 1);
    EXPECT_EQ(site.welcomed.size(), static_cast<std::size_t>(kSiteConnections));
    EXPECT_EQ(site.playersMade, kSitePlayers);
    // A player of the site leaves; a connection of the site that was refused a player gets one.
    auto leaver =
        std::find_if(site.players.begin(), site.players.end(), [](DPID id) { return id; });
    auto waiting = std::find(site.players.begin(), site.players.end(), DPID{0});
    ASSERT_NE(leaver, site.players.end());
    ASSERT_NE(waiting, site.players.end());
    EXPECT_TRUE(
        site.welcomed[static_cast<std::size_t>(leaver - site.players.begin())]->LeaveInOrder());
    auto& second = *site.welcomed[static_cast<std::size_t>(waiting - site.players.begin())];
    std::optional<wire::Reply> retry;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
        retry = second.Ask(wire::RequestOp::CreatePlayer, 0, 0, "Second", 10000ms);
        if (retry && retry->result == DP_OK) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(retry.has_value());
    EXPECT_EQ(retry->result, DP_OK) << "the place its player left was not given back";
    auto answer = net.Search(host->Port());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->answer.currentPlayers,
              static_cast<std::uint32_t>(1 + 2 * kConnectionsPerSource + kSitePlayers));
    // Each refusal of the site is reported, once (written by the log's own thread).
    const std::string kinds[] = {"its /48 is over PARLIX_CONNECTIONS_PER_48 (4)",
                                 "its /48 is at PARLIX_PLAYERS_PER_48 (2)"};
    auto reported = [&] {
        const std::string& log = host->Process().ErrorOutput();
        return std::all_of(std::begin(kinds), std::end(kinds),
                           [&](const std::string& k) { return log.find(k) != std::string::npos; });
    };
    EXPECT_TRUE(WaitFor(reported, 10s)) << host->Process().ErrorOutput();
    for (const std::string& kind : kinds) {
        const std::string& log = host->Process().ErrorOutput();
        EXPECT_EQ(log.find(kind), log.rfind(kind)) << "reported more than once a minute:\n" << log;
    }
    Figure("aggregates.lan.connections", static_cast<double>(lan.size()), "connections");
    Figure("aggregates.lan.players", lanPlayers, "players");
}

}  // namespace
}  // namespace parlix::robust
