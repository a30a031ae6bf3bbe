// Limits per source (an IPv4 address, or an IPv6 /64): one player a connection; a /64 is one
// source however many addresses it uses; a source that churns is held to the join rate, with no
// fresh allowance per connection; connections that reset, even while the host holds their frames,
// give their place back, so that no storm locks a source out; the fan-out budget bounds the bytes
// that one source makes the host send to the others, while another source's lines keep flowing;
// and the host's standard error stays small under attack, with no drop reported for a participant
// that left in order.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/netns.h"
#include "tests/robustness/recorder.h"
#include "tests/support/peer_process.h"

namespace parlix::robust {
namespace {

using ::testing::IsEmpty;

// The defaults these tests count on (docs/protocol.md, "Sources and pacing").
constexpr int kConnectionsPerSource = 8;
constexpr int kJoinBurst = 5;
constexpr double kJoinsPerSecond = 1;

// Joins from `source` within `limit`. A connection that the host closes at once is tried again
// (after a reset the host counts the connection until it has read the reset); how many it took.
bool JoinFrom(WirePeer& p, HostProcess& host, const std::string& source,
              std::chrono::milliseconds limit, int* turnedAway = nullptr) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
        if (p.Connect(host.Port(), source) && p.Join(host.Instance()) == JoinOutcome::Joined) {
            return true;
        }
        if (turnedAway) {
            ++*turnedAway;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// `count` connections from `source` welcomed at once (fewer when the host keeps turning them
// away past `limit`), sending heartbeats in the background when `keepAlive`.
std::vector<std::unique_ptr<WirePeer>> WelcomeAll(HostProcess& host, const std::string& source,
                                                  int count, std::chrono::milliseconds limit,
                                                  bool keepAlive, int* turnedAway = nullptr) {
    std::vector<std::unique_ptr<WirePeer>> in;
    const auto deadline = Clock::now() + limit;
    while (static_cast<int>(in.size()) < count && Clock::now() < deadline) {
        auto p = std::make_unique<WirePeer>();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!JoinFrom(*p, host, source, left, turnedAway)) {
            break;
        }
        if (keepAlive) {
            p->KeepAliveInBackground();
        }
        in.push_back(std::move(p));
    }
    return in;
}

// Hello and CreatePlayer in one write, as a joiner in a hurry sends them.
wire::Bytes Opening(const GUID& instance, std::string_view name) {
    wire::Bytes out = wire::EncodeFrame(wire::Hello{wire::kVersion, kApp, instance});
    wire::Bytes create =
        wire::EncodeFrame(wire::Request{1, wire::RequestOp::CreatePlayer, 0, 0, name});
    out.insert(out.end(), create.begin(), create.end());
    return out;
}

// One storm cycle: connect from `source`, send Hello and CreatePlayer, reset at once.
void ConnectAndReset(HostProcess& host, const std::string& source, const wire::Bytes& opening) {
    WirePeer p;
    p.keepAlive = false;
    if (p.Connect(host.Port(), source)) {
        p.SendBytes(opening);
    }
    p.Reset();
}

// Heartbeats sent without waiting until the connection takes no more: the host, which holds this
// connection's frames, has filled its read buffer and the kernel's buffers are full too. Whole
// frames (a partial send goes on where it stopped); nothing else may send on `p` meanwhile.
std::size_t FillUntilFull(WirePeer& p) {
    const wire::Bytes beat = wire::EncodeFrame(wire::Heartbeat{});
    wire::Bytes chunk;
    while (chunk.size() + beat.size() <= 65536) {
        chunk.insert(chunk.end(), beat.begin(), beat.end());
    }
    std::size_t sent = 0, at = 0;
    for (auto until = Clock::now() + 10s; sent < (64u << 20) && Clock::now() < until;) {
        std::size_t n = p.SendWithoutWaiting(std::span(chunk).subspan(at));
        if (n == 0) {
            break;
        }
        sent += n;
        at = (at + n) % chunk.size();
    }
    return sent;
}

TEST(SourceLimits, AConnectionsSecondPlayerIsRefusedAndUnseen) {
    HostProcess host(FreePort());
    ASSERT_TRUE(host.Ready());
    WirePeer member, watcher;
    DPID memberId = EnterRoot(member, host, LoopbackSource(1), "Member");
    DPID watcherId = EnterRoot(watcher, host, LoopbackSource(2), "Watcher");
    ASSERT_NE(memberId, 0u);
    ASSERT_NE(watcherId, 0u);
    HeardUntilMarker(host, watcher, watcherId, "sync-0");  // the joins themselves
    member.events.clear();
    auto reply = member.Ask(wire::RequestOp::CreatePlayer, 0, 0, "Second");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result, DPERR_CANTCREATEPLAYER) << std::hex << reply->result;
    for (const Received& f : member.events) {  // (the watcher's join and the markers reach it)
        if (auto* p = f.As<wire::PlayerCreated>()) {
            EXPECT_NE(p->name, "Second") << "the requester was told of a player";
        }
    }
    EXPECT_THAT(HeardUntilMarker(host, watcher, watcherId, "sync-1"), IsEmpty());
    const std::map<DPID, std::string> table = {
        {host.Player(), "Admin"}, {memberId, "Member"}, {watcherId, "Watcher"}};
    EXPECT_EQ(NamesAtTheHost(host, LoopbackSource(3)), table);
}

// Hexadecimal, for an IPv6 address's groups.
std::string Hex(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", n);
    return text;
}

// In a namespace of the test's own (the machine's loopback has only ::1): the host at
// 2001:db8:77::1 (2001:db8::/32 is the documentation prefix; nothing leaves the namespace), 40
// more addresses of its /64, and one address in each of 40 other /64s.
TEST(SourceLimits, AnIpv6Slash64IsOneSource) {
    if (auto why = NamespacesUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    constexpr int kAddresses = 40;
    Namespaces ns(0);
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    const std::string hostAddress = "2001:db8:77::1";
    auto inTheHostsNet = [](int i) { return "2001:db8:77::" + Hex(i % kAddresses + 2); };
    auto inItsOwnNet = [](int i) { return "2001:db8:77:" + Hex(i + 1) + "::2"; };
    ASSERT_TRUE(ns.Ip(0, "addr add " + hostAddress + "/64 dev lo nodad"));
    for (int i = 0; i < kAddresses; ++i) {
        ASSERT_TRUE(ns.Ip(0, "addr add " + inTheHostsNet(i) + "/64 dev lo nodad"));
        ASSERT_TRUE(ns.Ip(0, "addr add " + inItsOwnNet(i) + "/64 dev lo nodad"));
    }
    HostOptions options;
    options.prefix = ns.Prefix(0);
    options.bind = hostAddress;
    auto discover = [&](std::uint16_t port) {
        std::optional<Answer> a;
        ns.Inside(0, [&] { a = Discover(port, hostAddress, hostAddress); });
        return a;
    };
    options.search = discover;
    HostProcess host(FreePort(), {}, options);
    ASSERT_TRUE(host.Ready()) << host.Process().ErrorOutput();

    // Connections made inside the namespace, used from here: all of them at once, and only then
    // their TLS handshakes (which the host refuses to a crowd past its caps).
    const int crowd = TestScale().Pick(250, 1000);
    std::vector<WirePeer> sameNet(static_cast<std::size_t>(crowd));
    std::vector<WirePeer> ownNets(kAddresses);
    int connected = 0;
    ASSERT_TRUE(ns.Inside(0, [&] {
        for (int i = 0; i < crowd; ++i) {
            auto& p = sameNet[static_cast<std::size_t>(i)];
            p.keepAlive = false;
            p.hostFingerprint = host.Fingerprint();
            connected += p.ConnectBare(host.Port(), inTheHostsNet(i), hostAddress);
        }
    }));
    EXPECT_EQ(connected, crowd);  // the kernel completes them; the host closes what it refuses
    std::vector<WirePeer*> admitted;
    for (auto& p : sameNet) {
        if (p.StartTls() && p.Join(host.Instance()) == JoinOutcome::Joined) {
            p.KeepAliveInBackground();
            admitted.push_back(&p);
        }
    }
    EXPECT_EQ(admitted.size(), static_cast<std::size_t>(kConnectionsPerSource))
        << "a /64 took more (or fewer) connections than one source may";
    // Their players come at the source's join rate, however many addresses they use.
    int players = 0;
    for (WirePeer* p : admitted) {
        auto r = p->Ask(wire::RequestOp::CreatePlayer, 0, 0, "Neighbour", 20000ms);
        players += r && r->result == DP_OK;
    }
    EXPECT_EQ(players, kConnectionsPerSource);

    // Each other /64 is a source of its own.
    ASSERT_TRUE(ns.Inside(0, [&] {
        for (int i = 0; i < kAddresses; ++i) {
            ownNets[static_cast<std::size_t>(i)].hostFingerprint = host.Fingerprint();
            ownNets[static_cast<std::size_t>(i)].Connect(host.Port(), inItsOwnNet(i), hostAddress);
        }
    }));
    int ownAdmitted = 0, ownPlayers = 0;
    for (auto& p : ownNets) {
        if (p.Join(host.Instance()) != JoinOutcome::Joined) {
            continue;
        }
        ++ownAdmitted;
        auto r = p.Ask(wire::RequestOp::CreatePlayer, 0, 0, "Own", 20000ms);
        ownPlayers += r && r->result == DP_OK;
    }
    EXPECT_EQ(ownAdmitted, kAddresses);
    EXPECT_EQ(ownPlayers, kAddresses);
    auto answer = discover(host.Port());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->answer.currentPlayers,
              static_cast<std::uint32_t>(1 + kConnectionsPerSource + kAddresses));
    // The refusals of the crowd's /64 are reported once, as one source's.
    const std::string& log = host.Process().ErrorOutput();
    std::size_t reports = 0;
    for (std::size_t at = 0;
         (at = log.find("over PARLIX_CONNECTIONS_PER_ADDRESS", at)) != std::string::npos; ++at) {
        ++reports;
    }
    EXPECT_EQ(reports, 1u) << log;
    Figure("source_limits.ipv6.one_net.connections_tried", crowd, "connections");
    Figure("source_limits.ipv6.one_net.admitted", static_cast<double>(admitted.size()),
           "connections");
    Figure("source_limits.ipv6.own_nets.admitted", ownAdmitted, "connections");
}

// A participant in the root channel that counts the bytes it receives, on a thread of its own.
// Between the host's lines `start` and `end` it also keeps apart the bytes of everything but
// heartbeats and `legit`'s lines, and `legit`'s lines with the time they arrived.
class Watcher {
  public:
    struct Line {
        std::string text;
        Clock::time_point at;
    };
    Watcher(HostProcess& host, const std::string& source) : hostPlayer_(host.Player()) {
        ok_ = (player_ = EnterRoot(peer_, host, source, "Watcher")) != 0;
        thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    bool Ok() const { return ok_; }
    std::uint64_t BytesReceived() const { return peer_.BytesReceived(); }
    void Arm(DPID legit, std::string start, std::string end) {
        std::lock_guard lock(mutex_);
        legit_ = legit;
        start_ = std::move(start);
        end_ = std::move(end);
    }
    bool Started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    bool Ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    std::uint64_t Counted() {
        std::lock_guard lock(mutex_);
        return counted_;
    }
    std::vector<Line> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    void Run(std::stop_token stop) {
        while (!stop.stop_requested() && !peer_.IsClosed()) {
            auto f = peer_.Read(100ms);
            if (!f) {
                continue;
            }
            std::lock_guard lock(mutex_);
            auto* c = f->As<wire::Chat>();
            if (c && c->from == hostPlayer_ && !start_.empty() && c->text == start_) {
                started_ = true;
                continue;
            }
            if (c && c->from == hostPlayer_ && !end_.empty() && c->text == end_) {
                ended_ = true;
                continue;
            }
            if (!started_ || ended_) {
                continue;
            }
            if (c && c->from == legit_) {
                lines_.push_back({std::string(c->text), Clock::now()});
            } else if (f->Type() != wire::FrameType::Heartbeat) {
                counted_ += wire::kFrameHeaderSize + f->body->size();
            }
        }
    }

    WirePeer peer_;
    DPID hostPlayer_;
    DPID player_ = 0;
    bool ok_ = false;
    std::mutex mutex_;
    DPID legit_ = 0;
    std::string start_, end_;
    bool started_ = false, ended_ = false;
    std::uint64_t counted_ = 0;
    std::vector<Line> lines_;
    std::jthread thread_;
};

struct ChurnRun {
    int cycles = 0;
    int failed = 0;
    double seconds = 0;
    std::uint64_t in = 0, out = 0;  // at the churner
};

// Connects from `source`, joins the root channel with a player and leaves in order, again and
// again for `window` (at most `most` cycles).
ChurnRun Churn(HostProcess& host, const std::string& source, std::chrono::milliseconds window,
               int most) {
    ChurnRun run;
    const auto start = Clock::now();
    while (run.cycles + run.failed < most && Clock::now() - start < window) {
        WirePeer p;
        bool ok = p.Connect(host.Port(), source) && p.Join(host.Instance()) == JoinOutcome::Joined;
        if (ok) {
            auto r = p.Ask(wire::RequestOp::CreatePlayer, 0, 0, "Churner", 15000ms);
            ok = r && r->result == DP_OK;
            if (ok) {
                auto a = p.Ask(wire::RequestOp::AddPlayerToGroup, host.Root(), r->id, {}, 15000ms);
                ok = a && a->result == DP_OK;
            }
        }
        ok = p.LeaveInOrder(15000ms) && ok;
        ++(ok ? run.cycles : run.failed);
        run.in += p.BytesSent();
        run.out += p.BytesReceived();
        host.Drain();
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

TEST(SourceLimits, AChurningSourceGetsNoFreshAllowance) {
    const auto window = std::chrono::seconds(TestScale().Pick(6, 20));
    const std::string source = LoopbackSource(30);
    struct Measured {
        ChurnRun churn;
        std::uint64_t watchers = 0;  // bytes the watchers received meanwhile
    };
    auto measure = [&](std::map<std::string, std::string> environment) {
        Measured m;
        HostProcess host(FreePort(), std::move(environment));
        EXPECT_TRUE(host.Ready());
        if (!host.Ready()) {
            return m;
        }
        std::vector<std::unique_ptr<Watcher>> watchers;
        for (unsigned i = 0; i < 3; ++i) {
            watchers.push_back(std::make_unique<Watcher>(host, LoopbackSource(20 + i)));
            EXPECT_TRUE(watchers.back()->Ok());
            watchers.back()->Arm(0, {}, "settled");
        }
        auto received = [&] {
            std::uint64_t n = 0;
            for (auto& w : watchers) {
                n += w->BytesReceived();
            }
            return n;
        };
        const std::uint64_t before = received();
        m.churn = Churn(host, source, window, 100000);
        // Whatever the churn caused has reached them once the host's next line has (which
        // counts too, a few dozen bytes).
        host.Command("all settled");
        EXPECT_TRUE(WaitFor(
            [&] {
                return std::all_of(watchers.begin(), watchers.end(),
                                   [](auto& w) { return w->Ended(); });
            },
            10s));
        m.watchers = received() - before;
        EXPECT_EQ(m.churn.failed, 0) << "cycles failed";
        // Held, not locked out: the next join from that source gets in.
        WirePeer next;
        EXPECT_NE(EnterRoot(next, host, source, "Next"), 0u)
            << "the churning source was locked out";
        return m;
    };
    Measured paced = measure({});
    Measured unpaced = measure(WithoutSourcePacing());

    // At most the burst and the rate over the time it ran (and one for the rounding of a wait).
    const double bound = kJoinBurst + kJoinsPerSecond * paced.churn.seconds + 1;
    EXPECT_LE(paced.churn.cycles, bound)
        << "a churning source got a fresh allowance per connection";
    auto figures = [](const std::string& name, const Measured& m) {
        Figure("source_limits.churn." + name + ".cycles", m.churn.cycles, "cycles");
        Figure("source_limits.churn." + name + ".cycles_per_s", m.churn.cycles / m.churn.seconds,
               "1/s");
        if (m.churn.in > 0) {
            Figure("source_limits.churn." + name + ".bytes_out_per_byte_in",
                   static_cast<double>(m.churn.out + m.watchers) / static_cast<double>(m.churn.in),
                   "x");
        }
    };
    figures("paced", paced);
    figures("unpaced", unpaced);
}

TEST(SourceLimits, ConnectionsThatResetGiveTheirPlaceBackAndNeverLockASourceOut) {
    // The storm is to reach the host's count of connections and its join pacer, not to be held
    // at the door by the connection rate (ConnectionRate tests that). Without resuming: a reset
    // ends the place at once, which is what gives it back here.
    HostProcess host(FreePort(), {{"PARLIX_CONNECTION_RATE", "0"}, {"PARLIX_RESUME_WINDOW", "0"}});
    ASSERT_TRUE(host.Ready());

    // Thousands of connections from one address that send Hello and CreatePlayer and reset at
    // once, then a clean join from that address.
    const std::string stormSource = LoopbackSource(10);
    const int most = TestScale().Pick(8000, 30000);
    const auto opening = Opening(host.Instance(), "Storm");
    int storm = 0;
    const auto start = Clock::now();
    while (storm < most && Clock::now() - start < 20s) {
        ConnectAndReset(host, stormSource, opening);
        if (++storm % 64 == 0) {
            host.Drain();
        }
    }
    const auto stormEnd = Clock::now();
    WirePeer clean;
    int turnedAway = 0;
    ASSERT_TRUE(JoinFrom(clean, host, stormSource, 20s, &turnedAway))
        << "the storm locked its address out";
    auto created = clean.Ask(wire::RequestOp::CreatePlayer, 0, 0, "Clean", 20000ms);
    ASSERT_TRUE(created.has_value()) << "no answer to the clean join's player";
    EXPECT_EQ(created->result, DP_OK) << std::hex << created->result;
    Figure("source_limits.lockout.storm_connections", storm, "connections");
    Figure("source_limits.lockout.storm_seconds",
           std::chrono::duration<double>(stormEnd - start).count(), "s");
    Figure("source_limits.lockout.clean_join_after_ms",
           std::chrono::duration<double, std::milli>(Clock::now() - stormEnd).count(), "ms");
    Figure("source_limits.lockout.clean_join_turned_away", turnedAway, "connections");
    EXPECT_TRUE(clean.LeaveInOrder());

    // Connections whose CreatePlayer the join pacer holds, reset with a little or with a full
    // buffer of frames behind it (then the host finds the reset only at its next heartbeat).
    struct Row {
        const char* what;
        bool fillBuffer;
    };
    const Row rows[] = {{"reset while held", false},
                        {"reset while held behind a full buffer", true}};
    unsigned next = 11;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string source = LoopbackSource(next++);
        // The source's join burst used up by players that leave in order.
        for (int i = 0; i < kJoinBurst; ++i) {
            WirePeer early;
            ASSERT_TRUE(early.Connect(host.Port(), source));
            ASSERT_NE(early.JoinAsPlayer(host.Instance(), "Early"), 0u);
            ASSERT_TRUE(early.LeaveInOrder());
        }
        auto held = WelcomeAll(host, source, kConnectionsPerSource, 10s, false);
        ASSERT_EQ(held.size(), static_cast<std::size_t>(kConnectionsPerSource));
        for (auto& p : held) {
            ASSERT_TRUE(p->Send(wire::Request{1, wire::RequestOp::CreatePlayer, 0, 0, "Held"}));
        }
        std::size_t filled = 0;
        if (row.fillBuffer) {
            for (auto& p : held) {
                filled += FillUntilFull(*p);
            }
        }
        for (auto& p : held) {
            p->Reset();
        }
        held.clear();
        int away = 0;
        auto start2 = Clock::now();
        auto again = WelcomeAll(host, source, kConnectionsPerSource, 15s, true, &away);
        EXPECT_EQ(again.size(), static_cast<std::size_t>(kConnectionsPerSource))
            << "connections that reset while held kept their places";
        Figure(std::string("source_limits.held_reset.") + (row.fillBuffer ? "full" : "short") +
                   ".allowance_back_after_ms",
               std::chrono::duration<double, std::milli>(Clock::now() - start2).count(), "ms");
        if (row.fillBuffer) {
            Figure("source_limits.held_reset.full.bytes_behind_held_frame",
                   static_cast<double>(filled) / kConnectionsPerSource, "bytes");
        }
        // And no more than its allowance.
        WirePeer ninth;
        ASSERT_TRUE(ninth.Connect(host.Port(), source));
        EXPECT_EQ(ninth.Join(host.Instance()), JoinOutcome::Refused) << "a ninth was admitted";
        EXPECT_EQ(ninth.refuseReason, wire::RefuseReason::AtAddressLimit);
        for (auto& p : again) {
            EXPECT_TRUE(p->LeaveInOrder());
        }
        // The pacer did hold them.
        EXPECT_NE(host.Process().ErrorOutput().find("delaying joins from " + source + ":"),
                  std::string::npos)
            << host.Process().ErrorOutput();
    }
}

TEST(SourceLimits, TheFanOutBudgetBoundsWhatOneSourceMakesTheHostSend) {
    constexpr double kBudget = 20000;  // bytes/s, and as much again for a burst
    const auto window = std::chrono::seconds(TestScale().Pick(10, 30));
    // Only the budget paces: the attacker would meet each other rate first.
    HostProcess host(FreePort(), {{"PARLIX_FANOUT_BUDGET", "20000"},
                                  {"PARLIX_JOIN_RATE", "0"},
                                  {"PARLIX_CHAT_RATE", "0"},
                                  {"PARLIX_REQUEST_RATE", "0"}});
    ASSERT_TRUE(host.Ready());
    constexpr unsigned kWatchers = 4;
    std::vector<std::unique_ptr<Watcher>> watchers;
    for (unsigned i = 0; i < kWatchers; ++i) {
        watchers.push_back(std::make_unique<Watcher>(host, LoopbackSource(40 + i)));
        ASSERT_TRUE(watchers.back()->Ok());
    }
    WirePeer legit;
    const DPID legitId = EnterRoot(legit, host, LoopbackSource(50), "Legit");
    ASSERT_NE(legitId, 0u);
    legit.KeepAliveInBackground();
    for (auto& w : watchers) {
        w->Arm(legitId, "start", "end");
    }
    host.Command("all start");
    ASSERT_TRUE(WaitFor(
        [&] {
            host.Drain();
            return std::all_of(watchers.begin(), watchers.end(),
                               [](auto& w) { return w->Started(); });
        },
        10s));

    // The attacker: join with a long name, enter the channel, rename (long names), chat (the
    // longest lines), leave; again and again, each step as soon as the last is answered.
    const std::string attackerSource = LoopbackSource(60);
    std::atomic<bool> attacking{true};
    int cycles = 0, failures = 0;
    std::uint64_t attackerIn = 0, attackerOut = 0;
    const auto t0 = Clock::now();
    std::jthread attacker([&] {
        auto longName = [](int n) {
            return "Attacker" + std::string(240, 'x') + std::to_string(n);
        };
        const std::string longLine(wire::kMaxText, 'z');
        for (int c = 0; c < 100000 && Clock::now() - t0 < window; ++c) {
            WirePeer a;
            bool ok = a.Connect(host.Port(), attackerSource) &&
                      a.Join(host.Instance()) == JoinOutcome::Joined;
            auto r = ok ? a.Ask(wire::RequestOp::CreatePlayer, 0, 0, longName(c), 30000ms)
                        : std::nullopt;
            ok = r && r->result == DP_OK;
            if (ok) {
                auto in = a.Ask(wire::RequestOp::AddPlayerToGroup, host.Root(), r->id, {}, 30000ms);
                ok = in && in->result == DP_OK;
                for (int k = 0; ok && k < 3; ++k) {
                    auto n = a.Ask(wire::RequestOp::SetPlayerName, 0, r->id, longName(c + k + 1),
                                   30000ms);
                    ok = n && n->result == DP_OK;
                }
                for (int k = 0; ok && k < 8; ++k) {
                    ok = a.Send(wire::ChatSend{r->id, host.Root(), longLine});
                }
                auto fence = a.Ask(wire::RequestOp::DestroyGroup, 4000002, 0, {}, 30000ms);
                ok = ok && fence.has_value();
            }
            ok = a.LeaveInOrder(30000ms) && ok;
            ++(ok ? cycles : failures);
            attackerIn += a.BytesSent();
            attackerOut += a.BytesReceived();
        }
        attacking = false;
    });
    // Meanwhile a participant of another source says a line every 200 ms.
    std::vector<Clock::time_point> sentAt;
    while (attacking) {
        ASSERT_TRUE(legit.Send(
            wire::ChatSend{legitId, host.Root(), "legit " + std::to_string(sentAt.size())}));
        sentAt.push_back(Clock::now());
        host.Drain();
        std::this_thread::sleep_for(200ms);
    }
    attacker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto legitLines = Numbered("legit ", static_cast<int>(sentAt.size()));
    EXPECT_TRUE(WaitFor(
        [&] {
            host.Drain();
            return std::all_of(watchers.begin(), watchers.end(),
                               [&](auto& w) { return w->Lines().size() >= legitLines.size(); });
        },
        20s))
        << "legitimate lines lost";
    host.Command("all end");
    ASSERT_TRUE(WaitFor(
        [&] {
            host.Drain();
            return std::all_of(watchers.begin(), watchers.end(),
                               [](auto& w) { return w->Ended(); });
        },
        20s));

    std::uint64_t caused = 0;
    for (auto& w : watchers) {
        caused += w->Counted();
        std::vector<std::string> texts;
        for (auto& l : w->Lines()) {
            texts.push_back(l.text);
        }
        EXPECT_EQ(texts, legitLines) << "legitimate lines lost, doubled or reordered";
    }
    // What the source was charged for reached the watchers, the legitimate participant and the
    // host's own: the watchers' share is at most the whole. One action (the longest frame to
    // every other participant) and one leave may come on top of what the budget allowed.
    const double others = kWatchers + 2;
    const double oneAction = (wire::kFrameHeaderSize + 1 + 12 + 2 + wire::kMaxText) * others;
    const double oneLeave = 2 * (wire::kFrameHeaderSize + 1 + 8) * others;
    const double bound = kBudget * seconds + kBudget + oneAction + oneLeave;
    EXPECT_LE(static_cast<double>(caused), bound)
        << "the attacker made the host send more than its budget";
    EXPECT_EQ(failures, 0) << "attack cycles failed (the budget must delay, not refuse)";
    std::vector<double> latencies;
    auto arrived = watchers.front()->Lines();
    for (std::size_t i = 0; i < arrived.size() && i < sentAt.size(); ++i) {
        latencies.push_back(
            std::chrono::duration<double, std::milli>(arrived[i].at - sentAt[i]).count());
    }
    Figure("source_limits.fanout.attack_cycles", cycles, "cycles");
    Figure("source_limits.fanout.attack_bytes_per_s_at_watchers",
           static_cast<double>(caused) / seconds, "bytes/s");
    Figure("source_limits.fanout.bound_per_s", bound / seconds, "bytes/s");
    if (attackerIn > 0) {
        Figure("source_limits.fanout.bytes_out_per_byte_in",
               static_cast<double>(caused + attackerOut) / static_cast<double>(attackerIn), "x");
    }
    Figure("source_limits.fanout.legit_lines", static_cast<double>(sentAt.size()), "lines");
    Figure("source_limits.fanout.legit_latency_p50_ms", Quantile(latencies, 0.5), "ms");
    Figure("source_limits.fanout.legit_latency_max_ms", Quantile(latencies, 1.0), "ms");
}

// The kind of a report line and the address it names ("dropped", "127.0.1.2"), or nothing for a
// line that is no report.
std::optional<std::pair<std::string, std::string>> Report(const std::string& line) {
    const std::pair<const char*, const char*> kinds[] = {
        {"dropped", "parlix: dropped player "},
        {"connections", "parlix: refused a connection from "},
        {"joins", "parlix: delaying joins from "},
        {"budget", "parlix: delaying input from "},
        {"full", "parlix: refused a join from "},
    };
    for (auto& [kind, prefix] : kinds) {
        if (line.rfind(prefix, 0) != 0) {
            continue;
        }
        std::string rest = line.substr(std::string_view(prefix).size());
        if (std::string_view(kind) == "dropped") {
            auto open = rest.find(" (");
            auto close = rest.find("): ");
            if (open == std::string::npos || close == std::string::npos) {
                return std::nullopt;
            }
            return std::pair{std::string(kind), rest.substr(open + 2, close - open - 2)};
        }
        std::string address = rest.substr(0, rest.find(": "));
        bool banned = rest.find(": banned") != std::string::npos;
        return std::pair{banned ? std::string("banned") : std::string(kind), address};
    }
    return std::nullopt;
}

TEST(SourceLimits, TheHostsStandardErrorStaysSmallAndOrderlyLeavesAreNotDrops) {
    // Without resuming: a reset is a drop, reported as one, as the reports below expect.
    HostProcess host(FreePort(), {{"PARLIX_RESUME_WINDOW", "0"}});
    ASSERT_TRUE(host.Ready());
    const std::string storm[] = {LoopbackSource(70), LoopbackSource(71)};
    // For each storm source, every kind of report for certain: more connections at once than
    // it may have, a player dropped by a reset, joins past the burst.
    for (const std::string& source : storm) {
        SCOPED_TRACE(source);
        std::vector<WirePeer> crowd(kConnectionsPerSource + 1);
        for (auto& p : crowd) {
            p.keepAlive = false;
            ASSERT_TRUE(p.Connect(host.Port(), source));
        }
        EXPECT_EQ(crowd.back().Join(host.Instance()), JoinOutcome::Refused);
        crowd.pop_back();
        for (auto& p : crowd) {
            EXPECT_TRUE(p.LeaveInOrder());
        }
        for (int i = 0; i <= kJoinBurst; ++i) {
            WirePeer p;
            ASSERT_TRUE(JoinFrom(p, host, source, 10s));
            auto r = p.Ask(wire::RequestOp::CreatePlayer, 0, 0, "Dropped", 20000ms);
            ASSERT_TRUE(r && r->result == DP_OK);
            p.Reset();
        }
    }
    // Then the storm: Hello, CreatePlayer and a reset, as fast as it goes, from both.
    const auto opening = Opening(host.Instance(), "Storm");
    const auto until = Clock::now() + std::chrono::seconds(TestScale().Pick(8, 30));
    int cycles = 0;
    for (; Clock::now() < until && cycles < 200000; ++cycles) {
        ConnectAndReset(host, storm[cycles % 2], opening);
        if (cycles % 64 == 0) {
            host.Drain();
        }
    }
    // Leaves while the host's lines are still on their way: in order (the sending side shut,
    // reading until the host closes), and through the real service (quit). A participant that
    // resets once they have all arrived is the one drop.
    WirePeer leaver, resetter;
    const std::string leaverSource = LoopbackSource(72), resetterSource = LoopbackSource(73);
    const DPID leaverId = EnterRoot(leaver, host, leaverSource, "Leaver");
    const DPID resetterId = EnterRoot(resetter, host, resetterSource, "Resetter");
    ASSERT_NE(leaverId, 0u);
    ASSERT_NE(resetterId, 0u);
    PeerProcess quitter("join", "Quitter", LoopbackSession(host.Port()));
    ASSERT_TRUE(quitter.Ready()) << quitter.Describe();
    const int burst = 200;
    const std::string text(200, 'b');
    for (int i = 0; i < burst; ++i) {
        host.Command("say " + text + std::to_string(i));
    }
    EXPECT_TRUE(leaver.LeaveInOrder(10s));
    quitter.Command("quit");
    // The resetter resets once the lines and both departures have reached it, when the host has
    // nothing more to send it: a reset that meets one of the host's writes may be read as an end
    // of input (the write takes the error), which the host cannot tell from a leave.
    const std::string last = text + std::to_string(burst - 1);
    bool lastArrived = false;
    std::set<DPID> departed;
    for (auto deadline = Clock::now() + 20s;
         !(lastArrived && departed.size() == 2) && Clock::now() < deadline;) {
        auto f = resetter.Read(1000ms);
        if (!f) {
            continue;
        }
        if (auto* c = f->As<wire::Chat>()) {
            lastArrived = lastArrived || c->text == last;
        } else if (auto* d = f->As<wire::PlayerDestroyed>();
                   d && (d->id == leaverId || d->id == quitter.Player())) {
            departed.insert(d->id);
        }
    }
    EXPECT_TRUE(lastArrived);
    EXPECT_EQ(departed.size(), 2u) << "the resetter was not told of both departures";
    resetter.Reset();
    std::set<std::string> gone;
    for (DPID id : {leaverId, resetterId, quitter.Player()}) {
        gone.insert("destroy player " + std::to_string(id));
    }
    for (auto deadline = Clock::now() + 20s; !gone.empty() && Clock::now() < deadline;) {
        for (auto& l : host.Events(500ms)) {
            gone.erase(l);
        }
    }
    EXPECT_THAT(gone, IsEmpty()) << "departures not announced";

    const std::string log = host.Process().ErrorOutput();
    Figure("source_limits.log.storm_cycles", cycles, "cycles");
    Figure("source_limits.log.bytes", static_cast<double>(log.size()), "bytes");
    EXPECT_LE(log.size(), 4096u) << log;
    std::map<std::pair<std::string, std::string>, int> reports;
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);) {
        if (auto r = Report(l)) {
            ++reports[*r];
        }
    }
    for (auto& [report, count] : reports) {
        EXPECT_EQ(count, 1) << report.first << " from " << report.second << " more than once:\n"
                            << log;
    }
    for (const std::string& source : storm) {
        for (const char* kind : {"connections", "dropped", "joins"}) {
            EXPECT_EQ(reports.count({kind, source}), 1u) << kind << " from " << source << ":\n"
                                                         << log;
        }
    }
    EXPECT_NE(
        log.find("dropped player " + std::to_string(resetterId) + " (" + resetterSource + ")"),
        std::string::npos)
        << log;
    for (DPID id : {leaverId, quitter.Player()}) {
        EXPECT_EQ(log.find("dropped player " + std::to_string(id) + " "), std::string::npos)
            << "an orderly leave was logged as a drop:\n"
            << log;
    }
}

}  // namespace
}  // namespace parlix::robust
