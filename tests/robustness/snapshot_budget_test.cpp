// Snapshots are charged: in a session of 192 long names, one address connects, runs TLS, sends
// its Hello, reads the snapshot and closes, 8 at a time, as fast as the host lets it. What the
// host sends it is held to its source's fan-out budget (a Hello waits while the source owes it),
// with the connection rate at its default and lifted (then the charge alone holds it), and the
// address is held, never locked out: its next join gets in.
// Figures: snapshots per second, bytes per second and per budget. PARLIX_SESSION_PEER may name
// another build's host program, to measure an earlier version alike (its figures only).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"

namespace parlix::robust {
namespace {

constexpr int kLongNames = 191;     // with the host's player, 192
constexpr double kBudget = 262144;  // the default PARLIX_FANOUT_BUDGET, bytes per second
constexpr int kAtOnce = 8;          // the default PARLIX_CONNECTIONS_PER_ADDRESS

std::string LongName(int i) {
    std::string name = "Long" + std::to_string(i);
    name.resize(255, 'n');
    return name;
}

struct Row {
    const char* what;
    std::map<std::string, std::string> environment;
};

TEST(SnapshotBudget, ReadingSnapshotsInALoopIsHeldToTheSourcesBudget) {
    const bool thisBuild = std::getenv("PARLIX_SESSION_PEER") == nullptr;
    const Row rows[] = {{"defaults", {}},
                        {"connection_rate_lifted", {{"PARLIX_CONNECTION_RATE", "0"}}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        HostProcess host(FreePort(), row.environment);
        ASSERT_TRUE(host.Ready());
        std::vector<std::unique_ptr<WirePeer>> members;
        for (int i = 0; i < kLongNames; ++i) {
            auto p = std::make_unique<WirePeer>();
            ASSERT_NE(EnterRoot(*p, host, LoopbackSource(static_cast<unsigned>(i)), LongName(i)),
                      0u)
                << "member " << i;
            p->KeepAliveInBackground(true);
            members.push_back(std::move(p));
        }
        // One snapshot's size, read from a source of its own.
        WirePeer probe;
        ASSERT_TRUE(probe.Connect(host.Port(), LoopbackSource(300)));
        const std::uint64_t before = probe.BytesReceived();
        ASSERT_EQ(probe.Join(host.Instance()), JoinOutcome::Joined);
        const double snapshot = static_cast<double>(probe.BytesReceived() - before);
        probe.LeaveInOrder();

        const std::string attacker = LoopbackSource(301);
        const auto length = std::chrono::seconds(TestScale().Pick(6, 20));
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<int> snapshots{0};
        const auto start = Clock::now();
        const auto end = start + length;
        {
            std::vector<std::jthread> threads;
            for (int t = 0; t < kAtOnce; ++t) {
                threads.emplace_back([&] {
                    for (int n = 0; n < 100000 && Clock::now() < end; ++n) {
                        WirePeer p;
                        p.keepAlive = false;
                        bool joined = p.Connect(host.Port(), attacker) &&
                                      p.Join(host.Instance()) == JoinOutcome::Joined;
                        bytes += p.BytesReceived();
                        if (joined) {
                            ++snapshots;
                        } else {
                            std::this_thread::sleep_for(10ms);  // closed at the door
                        }
                    }
                });
            }
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::string name = std::string("snapshot_budget.") + row.what;
        Figure(name + ".snapshot_bytes", snapshot, "B");
        Figure(name + ".snapshots_per_s", snapshots / seconds, "snapshots/s");
        Figure(name + ".bytes_per_s", static_cast<double>(bytes) / seconds, "B/s");
        Figure(name + ".per_budget", static_cast<double>(bytes) / seconds / kBudget, "x");
        if (thisBuild) {
            EXPECT_LE(static_cast<double>(bytes),
                      1.5 * kBudget * seconds + kBudget + 2 * kAtOnce * snapshot)
                << "the snapshots one source read passed its budget";
            // Held, not locked out (its first connections may still meet the connection rate).
            DPID after = 0;
            for (auto until = Clock::now() + 10s; after == 0 && Clock::now() < until;) {
                WirePeer next;
                if ((after = EnterRoot(next, host, attacker, "After")) == 0) {
                    std::this_thread::sleep_for(250ms);
                }
            }
            EXPECT_NE(after, 0u) << "the address was locked out";
        }
        EXPECT_TRUE(host.Alive());
    }
}

}  // namespace
}  // namespace parlix::robust
