// Consistency under concurrency: many participants change channels and names at the same time.
// Once it is quiet, every participant's name table equals the host's, and every change reached
// each of them exactly once, all in one and the same order.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tests/robustness/figures.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/real_joiner.h"

namespace parlix::robust {
namespace {

// These three kinds are what the worker threads' calls below cause. Other messages in a queue are
// left out of the comparison.
bool IsChange(const Msg& m) {
    return m.type == DPSYS_ADDPLAYERTOGROUP || m.type == DPSYS_DELETEPLAYERFROMGROUP ||
           m.type == DPSYS_SETPLAYERORGROUPNAME;
}

// Keeps the order of arrival, because the test compares the resulting vectors element by element.
std::vector<Msg> Changes(const std::vector<Msg>& all) {
    std::vector<Msg> out;
    for (const Msg& m : all) {
        if (IsChange(m)) {
            out.push_back(m);
        }
    }
    return out;
}

TEST(Consistency, ConcurrentMovesAndRenamesLeaveEveryTableEqualAndEveryOrderOne) {
    const int participants = TestScale().Pick(16, 60);
    const int operations = TestScale().Pick(25, 150);
    session::Settings settings = LiftSourcePacing(SearchOnLoopback(FreePort()));
    settings.connectionsPerAddress = 200;
    RealPeer host{settings};
    host.Host();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<DPID> channels{host.root};
    for (int i = 0; i < 5; ++i) {
        channels.push_back(host.NewGroup("Channel" + std::to_string(i)));
    }

    std::vector<std::unique_ptr<RealPeer>> clients;
    for (int i = 0; i < participants; ++i) {
        clients.push_back(std::make_unique<RealPeer>(settings));
        clients.back()->Join(("Member" + std::to_string(i)).c_str());
        ASSERT_FALSE(HasFatalFailure());
    }
    std::vector<RealPeer*> all;
    for (auto& c : clients) {
        all.push_back(c.get());
    }
    parlix::test::SyncAll(host, all);  // what the joins caused is behind us
    host.Drain();

    std::atomic<int> succeeded{0};
    std::vector<double> requestMs;
    std::mutex mutex;
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < participants; ++i) {
            threads.emplace_back([&, i] {
                RealPeer& p = *clients[static_cast<std::size_t>(i)];
                std::mt19937 random(static_cast<unsigned>(i));
                DPID current = p.root;
                for (int k = 0; k < operations; ++k) {
                    auto t0 = Clock::now();
                    if (random() % 3 == 0) {
                        succeeded += p.Rename(p.player, "M" + std::to_string(i) + "v" +
                                                            std::to_string(k)) == DP_OK;
                    } else {
                        DPID to = channels[random() % channels.size()];
                        if (to == current) {
                            continue;
                        }
                        succeeded += p.dp->DeletePlayerFromGroup(current, p.player) == DP_OK;
                        succeeded += p.dp->AddPlayerToGroup(to, p.player) == DP_OK;
                        current = to;
                    }
                    std::lock_guard lock(mutex);
                    requestMs.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
            });
        }
    }
    auto streams = parlix::test::SyncAll(host, all);
    std::vector<Msg> truth = Changes(host.Drain());
    EXPECT_EQ(truth.size(), static_cast<std::size_t>(succeeded.load()))
        << "the host's own queue did not get each change once";
    int differentOrder = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        auto mine = Changes(streams[i]);
        if (mine != truth) {
            ++differentOrder;
            ADD_FAILURE() << "participant " << i << " got " << mine.size() << " changes, the host "
                          << truth.size() << ", or another order";
        }
    }
    EXPECT_EQ(differentOrder, 0);
    // The tables, read locally, agree with the host's.
    auto groups = host.GroupEntries();
    auto players = host.PlayerEntries();
    for (auto& c : clients) {
        EXPECT_EQ(c->GroupEntries(), groups);
        EXPECT_EQ(c->PlayerEntries(), players);
        for (DPID g : channels) {
            EXPECT_EQ(c->MemberEntries(g), host.MemberEntries(g));
        }
    }
    Figure("consistency.participants", participants, "participants");
    Figure("consistency.changes", static_cast<double>(truth.size()), "changes");
    Figure("consistency.request_ms.p50", Quantile(requestMs, 0.5), "ms");
    Figure("consistency.request_ms.p99", Quantile(requestMs, 0.99), "ms");
}

}  // namespace
}  // namespace parlix::robust
