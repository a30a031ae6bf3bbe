// Fair share of the network thread: connections that flood the host below the frame level (TLS
// key updates in a loop before any Hello, records packed with heartbeats, one-byte records), from
// one or many addresses. Meanwhile the others' lines, joins and searches are measured as figures
// (against a host before this defence: PARLIX_SESSION_PEER), and what must never happen is
// asserted: a line lost, the host gone, a key-update flood left open, a heartbeat flood dropped
// rather than delayed.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/latency_probe.h"
#include "tests/robustness/recorder.h"

namespace parlix::robust {
namespace {

enum class Attack { KeyUpdates, PackedHeartbeats, TinyRecords };

struct Case {
    const char* name;
    Attack attack;
    int connections;
    int addresses;
};

// Heartbeat frames (5 bytes each), as many as fit in `size` bytes.
std::vector<std::uint8_t> Heartbeats(std::size_t size) {
    auto one = wire::EncodeFrame(wire::Heartbeat{});
    std::vector<std::uint8_t> bytes;
    while (bytes.size() + one.size() <= size) {
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// One attacking connection on a thread of its own, until Stop or until the host closes it.
class Attacker {
  public:
    Attacker(HostProcess& host, Attack attack, std::string source)
        : host_(host), attack_(attack), source_(std::move(source)) {}
    ~Attacker() { Stop(); }

    // Connects (and, for the heartbeat floods, joins with a player: a heartbeat before the Hello
    // is out of protocol); false when that failed.
    bool Ready() {
        // Another test's sockets on the same loopback address may hold it up for a moment: a
        // connection that could not be made is tried again, from a new socket.
        for (int attempt = 0; attempt < 3; ++attempt) {
            peer_ = std::make_unique<WirePeer>();
            peer_->keepAlive = false;
            peer_->receiveBuffer = 1 << 16;
            if (peer_->Connect(host_.Port(), source_)) {
                return attack_ == Attack::KeyUpdates ||
                       peer_->JoinAsPlayer(host_.Instance(), "Beat") != 0;
            }
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    void Start() {
        thread_ = std::jthread([this] { Run(); });
    }
    void Stop() {
        stop_ = true;
        thread_ = {};
    }
    // Whether the host closed the connection (after Stop).
    bool Closed() { return closed_ || peer_->ClosedWithin(100ms); }
    long Sent() const { return sent_; }

  private:
    void Run() {
        // Bounded in count as well as by Stop. The records are made ahead and sent many at a
        // time, as fast as the socket takes them, never waiting on a host that stops reading.
        std::vector<std::uint8_t> records;
        std::size_t at = 0;
        for (long i = 0; i < 100'000 && !stop_; ++i) {
            if (attack_ == Attack::KeyUpdates) {
                if (!peer_->UpdateKeys(true)) {
                    closed_ = true;
                    return;
                }
                ++sent_;
                continue;
            }
            if (at == records.size()) {
                records = attack_ == Attack::PackedHeartbeats
                              ? peer_->Seal(Heartbeats(16 * 1024), 16 * 1024)
                              : peer_->Seal(Heartbeats(1024), 1);
                at = 0;
                sent_ += attack_ == Attack::PackedHeartbeats ? 1 : 1024;
                if (records.empty()) {
                    closed_ = true;
                    return;
                }
            }
            ssize_t n = ::send(peer_->Fd(), records.data() + at, records.size() - at,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                closed_ = true;
                return;
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    }

    HostProcess& host_;
    Attack attack_;
    std::string source_;
    std::unique_ptr<WirePeer> peer_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::atomic<long> sent_{0};
    std::jthread thread_;
};

// Joins made as a person's client makes them (connect, TLS, Hello, a player), one every
// `interval`, each from the next of a few addresses of their own; how long each took, in ms
// (a join that failed or took longer than its waits is counted in `failed`).
class JoinProbe {
  public:
    void Start(HostProcess& host, std::chrono::milliseconds interval) {
        thread_ = std::jthread([this, &host, interval] {
            for (int i = 0; !stop_ && i < 1000; ++i) {
                auto start = Clock::now();
                WirePeer joiner;
                bool ok = joiner.Connect(host.Port(), LoopbackSource(700 + i % 20)) &&
                          joiner.JoinAsPlayer(host.Instance(), "Joiner") != 0;
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                {
                    std::lock_guard lock(mutex_);
                    (ok ? samples_ : failedSamples_).push_back(ms);
                }
                joiner.LeaveInOrder(1000ms);
                std::this_thread::sleep_until(start + interval);
            }
        });
    }
    std::vector<double> Stop(int& failed) {
        stop_ = true;
        thread_ = {};
        failed = static_cast<int>(failedSamples_.size());
        return samples_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<double> samples_, failedSamples_;
    std::jthread thread_;
};

// Searches of the host's discovery port, one every `interval`: how long each answer took, in ms
// (no answer within 2 s counts as 2 000 ms and in `unanswered`).
class SearchProbe {
  public:
    void Start(std::uint16_t port, std::chrono::milliseconds interval) {
        thread_ = std::jthread([this, port, interval] {
            DiscoverySocket socket;
            for (int i = 0; !stop_ && i < 1000; ++i) {
                auto start = Clock::now();
                socket.SendTo(port, wire::EncodeSearch({kApp, 7}));
                bool answered = socket.ReceiveAnswer(2000ms).has_value();
                double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                samples_.push_back(answered ? ms : 2000.0);
                unanswered_ += answered ? 0 : 1;
                std::this_thread::sleep_until(start + interval);
            }
        });
    }
    std::vector<double> Stop(int& unanswered) {
        stop_ = true;
        thread_ = {};
        unanswered = unanswered_;
        return samples_;
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<double> samples_;
    int unanswered_ = 0;
    std::jthread thread_;
};

class FairShare : public ::testing::TestWithParam<Case> {};

TEST_P(FairShare, OthersKeepTheirPaceAndNothingIsLost) {
    const Case& c = GetParam();
    // The defaults, but for the connections from the probes' one address.
    HostProcess host(FreePort());
    ASSERT_TRUE(host.Ready());
    LatencyProbe lines;
    ASSERT_TRUE(lines.Start(host.Port(), host.Instance(), host.Root(), 2));

    std::vector<std::unique_ptr<Attacker>> attackers;
    for (int i = 0; i < c.connections; ++i) {
        attackers.push_back(
            std::make_unique<Attacker>(host, c.attack, LoopbackSource(300 + i % c.addresses)));
        ASSERT_TRUE(attackers.back()->Ready()) << "attacker " << i << " could not connect\n"
                                               << host.Process().ErrorOutput();
    }
    for (auto& a : attackers) {
        a->Start();
    }
    JoinProbe joins;
    joins.Start(host, 400ms);
    SearchProbe searches;
    searches.Start(host.Port(), 200ms);
    // The attack goes on throughout; bounded in time.
    auto attackFor = std::chrono::seconds(TestScale().Pick(5, 20));
    std::this_thread::sleep_for(attackFor);

    int failedJoins = 0, unanswered = 0;
    auto joinMs = joins.Stop(failedJoins);
    auto searchMs = searches.Stop(unanswered);
    auto lineMs = lines.Stop();
    int closed = 0;
    long sent = 0;
    for (auto& a : attackers) {
        a->Stop();
        closed += a->Closed() ? 1 : 0;
        sent += a->Sent();
    }
    std::string prefix = std::string("fair_share.") + c.name + ".";
    Figure(prefix + "line_p50_ms", Quantile(lineMs, 0.5), "ms");
    Figure(prefix + "line_p99_ms", Quantile(lineMs, 0.99), "ms");
    Figure(prefix + "lines_lost", lines.Lost(), "lines");
    Figure(prefix + "join_p50_ms", Quantile(joinMs, 0.5), "ms");
    Figure(prefix + "join_max_ms", Quantile(joinMs, 1.0), "ms");
    Figure(prefix + "joins_failed", failedJoins, "joins");
    Figure(prefix + "search_p99_ms", Quantile(searchMs, 0.99), "ms");
    Figure(prefix + "search_max_ms", Quantile(searchMs, 1.0), "ms");
    Figure(prefix + "searches_unanswered", unanswered, "searches");
    Figure(prefix + "attackers_closed", closed, "connections");
    Figure(prefix + "attack_sends", static_cast<double>(sent), "sends");
    Figure(prefix + "host_cpu_ms", static_cast<double>(host.CpuMs()), "ms");

    EXPECT_TRUE(host.Alive());
    EXPECT_EQ(lines.Lost(), 0) << "lines lost or held past the probe's wait";
    EXPECT_EQ(failedJoins, 0);
    EXPECT_FALSE(joinMs.empty());
    if (c.attack == Attack::KeyUpdates) {
        EXPECT_EQ(closed, c.connections) << "a key-update flood was left open";
    } else {
        EXPECT_EQ(closed, 0) << "heartbeats are in protocol: delayed, never dropped";
    }
    // The host says what it did, once for each attacking source.
    const std::string errors = host.Process().ErrorOutput();
    for (int a = 0; a < c.addresses; ++a) {
        std::string source = LoopbackSource(300 + a);
        std::string said = c.attack == Attack::KeyUpdates
                               ? "closed a connection from " + source + ": TLS key updates past 4"
                               : "delaying input from " + source + ": over PARLIX_INPUT_RATE";
        EXPECT_NE(errors.find(said), std::string::npos) << said << "\n" << errors;
    }
}

// A source held by its input pacer for longer than the silence time-out: its connection reads
// nothing meanwhile, yet it is held, not silent, and every line it sent arrives once, in order.
TEST(PacedInput, HeldPastTheSilenceTimeOutLosesNothing) {
    // 4 units a second: 40 lines (a record and a frame each) take about 20 s.
    HostProcess host(FreePort(), WithoutSourcePacing({{"PARLIX_INPUT_RATE", "4"}}));
    ASSERT_TRUE(host.Ready());
    Recorder recorder(host.Port(), host.Instance(), host.Root());
    ASSERT_TRUE(recorder.Ok());
    WirePeer sender;
    DPID from = EnterRoot(sender, host, LoopbackSource(20), "Slowed");
    ASSERT_NE(from, 0u);
    constexpr int kLines = 40;
    auto start = Clock::now();
    for (int i = 0; i < kLines; ++i) {
        ASSERT_TRUE(sender.Send(wire::ChatSend{from, host.Root(), "p" + std::to_string(i)}));
    }
    ASSERT_TRUE(WaitFor([&] { return recorder.CountFrom(from) >= kLines; }, 60s))
        << recorder.CountFrom(from) << " of " << kLines << " lines arrived\n"
        << host.Process().ErrorOutput();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Figure("paced_input.seconds_for_40_lines_at_4_units", seconds, "s");
    EXPECT_EQ(recorder.LinesFrom(from), Numbered("p", kLines));
    // Held past the time-out (a bound below, not a race), and still there.
    EXPECT_GT(std::chrono::seconds(static_cast<long>(seconds)), std::chrono::seconds(15));
    EXPECT_FALSE(sender.ClosedWithin(100ms)) << host.Process().ErrorOutput();
    EXPECT_FALSE(recorder.DestroyedAt(from).has_value());
}

#ifdef PARLIX_ROBUST_LONG
const Case kCases[] = {
    {"key_updates_2x1", Attack::KeyUpdates, 2, 1},
    {"key_updates_8x2", Attack::KeyUpdates, 8, 2},
    {"key_updates_32x25", Attack::KeyUpdates, 32, 25},
    {"packed_heartbeats_2x1", Attack::PackedHeartbeats, 2, 1},
    {"packed_heartbeats_8x2", Attack::PackedHeartbeats, 8, 2},
    {"packed_heartbeats_32x4", Attack::PackedHeartbeats, 32, 4},
    {"packed_heartbeats_32x25", Attack::PackedHeartbeats, 32, 25},
    {"tiny_records_2x1", Attack::TinyRecords, 2, 1},
    {"tiny_records_8x2", Attack::TinyRecords, 8, 2},
    {"tiny_records_32x4", Attack::TinyRecords, 32, 4},
    {"tiny_records_32x25", Attack::TinyRecords, 32, 25},
};
#else
const Case kCases[] = {
    {"key_updates_8x2", Attack::KeyUpdates, 8, 2},
    {"packed_heartbeats_32x4", Attack::PackedHeartbeats, 32, 4},
    {"tiny_records_32x4", Attack::TinyRecords, 32, 4},
};
#endif

INSTANTIATE_TEST_SUITE_P(Attacks, FairShare, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace parlix::robust
