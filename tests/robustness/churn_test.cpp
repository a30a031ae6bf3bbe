// Churn: thousands of join and leave cycles from several machines at once, some aborted before
// TLS or in the middle of the handshake, some ended by a reset, some through the real service. No
// id is ever given twice, every player created is destroyed, and the host's descriptors and memory
// come back to where they were.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/real_joiner.h"
#include "tests/robustness/recorder.h"

namespace parlix::robust {
namespace {

// Reads every announcement the host makes, on a thread of its own.
class Observer {
  public:
    Observer(std::uint16_t port, const GUID& instance) {
        ok_ = peer_.Connect(port) && peer_.JoinAsPlayer(instance, "Observer") != 0;
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                auto f = peer_.Read(200ms);
                if (!f) {
                    if (peer_.IsClosed()) {
                        return;
                    }
                    continue;
                }
                std::lock_guard lock(mutex_);
                if (auto* c = f->As<wire::PlayerCreated>()) {
                    if (!created_.insert(c->id).second) {
                        duplicates_.push_back(c->id);
                    }
                } else if (auto* d = f->As<wire::PlayerDestroyed>()) {
                    destroyed_.insert(d->id);
                }
            }
        });
    }
    bool Ok() const { return ok_ && !peer_.IsClosed(); }
    std::size_t Created() {
        std::lock_guard lock(mutex_);
        return created_.size();
    }
    std::size_t Destroyed() {
        std::lock_guard lock(mutex_);
        return destroyed_.size();
    }
    std::vector<DPID> Duplicates() {
        std::lock_guard lock(mutex_);
        return duplicates_;
    }
    bool Contains(DPID id) {
        std::lock_guard lock(mutex_);
        return created_.count(id) != 0;
    }

  private:
    WirePeer peer_;
    bool ok_ = false;
    std::mutex mutex_;
    std::set<DPID> created_, destroyed_;
    std::vector<DPID> duplicates_;
    std::jthread thread_;
};

enum class Cycle { Full, ResetAfterJoin, ConnectOnly, HalfHello, HelloThenGone, WrongSession };

// One cycle from `source`; the id of the player it created, or 0.
DPID RunCycle(Cycle kind, std::uint16_t port, const GUID& instance, const std::string& source) {
    WirePeer p;
    // A connection that is only a connection never starts TLS either.
    if (kind == Cycle::ConnectOnly ? !p.ConnectBare(port, source) : !p.Connect(port, source)) {
        return 0;
    }
    const wire::Bytes hello = wire::EncodeFrame(wire::Hello{wire::kVersion, kApp, instance});
    switch (kind) {
        case Cycle::Full:
        case Cycle::ResetAfterJoin: {
            DPID id = p.JoinAsPlayer(instance, "Churner");
            if (id != 0) {
                p.Ask(wire::RequestOp::AddPlayerToGroup, 1, id);
            }
            if (kind == Cycle::ResetAfterJoin) {
                linger l{1, 0};  // close with a reset, as a crashed machine's stack may
                setsockopt(p.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            return id;
        }
        case Cycle::ConnectOnly:
            return 0;
        case Cycle::HalfHello:
            p.SendBytes({hello.data(), hello.size() / 2});
            return 0;
        case Cycle::HelloThenGone:
            p.SendBytes(hello);
            return 0;
        case Cycle::WrongSession:
            p.Join(GUID{1, 2, 3, {4}});
            return 0;
    }
    return 0;
}

TEST(Churn, IdsAreNeverReusedAndTheHostReturnsToItsBaseline) {
    const int cycles = TestScale().Pick(3000, 30000);
    constexpr int kThreads = 4;
    // Without resuming: a join ended by a reset frees its place at once, as the counts expect.
    HostProcess host(FreePort(), WithoutSourcePacing({{"PARLIX_DISCOVERY_RATE", "0"},
                                                      {"PARLIX_RESUME_WINDOW", "0"}}));
    ASSERT_TRUE(host.Ready());
    Observer observer(host.Port(), host.Instance());
    ASSERT_TRUE(observer.Ok());

    std::mutex mutex;
    std::set<DPID> given;
    std::vector<DPID> givenTwice;
    std::atomic<int> next{0}, joined{0}, failedJoins{0};
    long baseFds = 0, warmRss = 0;
    auto run = [&](int upTo) {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i; (i = next++) < upTo;) {
                    auto kind = static_cast<Cycle>(i % 6);
                    DPID id = RunCycle(kind, host.Port(), host.Instance(),
                                       LoopbackSource(static_cast<unsigned>(t * 7 + i % 7)));
                    if (id == 0) {
                        if (kind == Cycle::Full || kind == Cycle::ResetAfterJoin) {
                            ++failedJoins;
                        }
                        continue;
                    }
                    ++joined;
                    std::lock_guard lock(mutex);
                    if (!given.insert(id).second) {
                        givenTwice.push_back(id);
                    }
                }
            });
        }
    };
    // The observer has seen every player given so far arrive, and every one it saw arrive has
    // gone again (or 10 s have passed). The host may gather announcements for a few
    // milliseconds while many change at once.
    auto quiet = [&] {
        WaitFor(
            [&] {
                std::lock_guard lock(mutex);
                for (DPID id : given) {
                    if (!observer.Contains(id)) {
                        return false;
                    }
                }
                return observer.Destroyed() >= observer.Created();
            },
            10s);
    };

    // Warm up, so that the baseline holds what any session's host holds after its first guests;
    // a moment more for the host to close the connections whose players it has announced gone,
    // which nothing it sends marks.
    run(cycles / 10);
    quiet();
    std::this_thread::sleep_for(300ms);
    baseFds = host.Fds();
    warmRss = host.RssKb();
    auto start = Clock::now();
    run(cycles);
    // Real participants through the service, joining and releasing.
    const session::Settings settings = SearchOnLoopback(host.Port());
    const int realCycles = TestScale().Pick(30, 200);
    int realFailures = 0;
    for (int i = 0; i < realCycles; ++i) {
        RealPeer real{settings};
        if (real.TryJoin() != DP_OK) {
            ++realFailures;
            continue;
        }
        std::string name = "Real";
        DPNAME dn{kDpNameSize, 0, name.data(), name.data()};
        if (real.dp->CreatePlayer(&real.player, &dn, nullptr, nullptr, 0, 0) == DP_OK) {
            ++joined;
            std::lock_guard lock(mutex);
            if (!given.insert(real.player).second) {
                givenTwice.push_back(real.player);
            }
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    quiet();

    EXPECT_EQ(failedJoins, 0) << "joins refused while others churned";
    EXPECT_EQ(realFailures, 0) << "real joins failed while others churned";
    EXPECT_TRUE(givenTwice.empty()) << "id " << givenTwice.front() << " given twice";
    EXPECT_TRUE(observer.Duplicates().empty()) << "an id announced twice";
    EXPECT_EQ(given.count(0), 0u);
    // Every player the observer saw arrive (all but its own) has gone again.
    EXPECT_EQ(observer.Destroyed(), observer.Created());
    for (DPID id : given) {
        EXPECT_TRUE(observer.Contains(id)) << id << " was never announced";
    }
    EXPECT_TRUE(host.Alive());
    EXPECT_TRUE(WaitFor([&] { return host.Fds() <= baseFds; }, 10s))
        << "descriptors leaked: " << host.Fds() << ", " << baseFds << " after the warm-up";
    long rssGrowth = host.RssKb() - warmRss;
    Figure("churn.cycles", cycles, "cycles");
    Figure("churn.players_joined", joined, "players");
    Figure("churn.cycles_per_s", cycles / seconds, "1/s");
    Figure("churn.host_fds_vs_baseline", static_cast<double>(host.Fds() - baseFds), "fds");
    Figure("churn.host_rss_growth", static_cast<double>(rssGrowth), "KiB");
    // Memory back to its baseline, within what the allocator keeps cached.
    if (kFreedMemoryReturns) {
        EXPECT_LT(rssGrowth, 4096) << "the host's memory grows with churn";
    }
    // The session still works: a newcomer gets the next, never-used id.
    WirePeer last;
    ASSERT_TRUE(last.Connect(host.Port()));
    DPID id = last.JoinAsPlayer(host.Instance(), "Last");
    EXPECT_NE(id, 0u);
    EXPECT_EQ(given.count(id), 0u);
}

}  // namespace
}  // namespace parlix::robust
