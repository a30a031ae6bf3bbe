// What a search holds a found session back for, on networks the test builds: answers wait for a
// session of this machine only while one could still answer, and a loopback address the search
// could not even send to (a machine without IPv6) cannot. Each hold is lengthened far beyond the
// test's wait, so that a hold that wrongly applies shows as a session handed over only at the
// wait's end, not as a few milliseconds more.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "session/discovery/session_searcher.h"
#include "tests/robustness/host_process.h"
#include "tests/robustness/lan.h"
#include "tests/robustness/netns.h"

namespace parlix::robust {
namespace {

constexpr std::uint16_t kPort = 29170;
constexpr auto kWait = 10s;

TEST(SearchHolds, ALoopbackThatCannotBeSentToHoldsNoAnswerBack) {
    if (auto why = NamespacesUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // The client's machine has no IPv6 at all: a search of ::1 fails to send.
    Lan lan;
    ASSERT_TRUE(lan.Switch("switch") && lan.Machine("host") && lan.Plug("host", "lan0", "switch") &&
                lan.Machine("client") && lan.Plug("client", "lan0", "switch") &&
                lan.Run("client", "sysctl -qw net.ipv6.conf.all.disable_ipv6=1") &&
                lan.Run("client", "sysctl -qw net.ipv6.conf.lo.disable_ipv6=1") &&
                lan.NoIpv6("client", "lan0") && lan.NoIpv6("host", "lan0") &&
                lan.Ip("host", "addr add 10.77.0.1/24 dev lan0") &&
                lan.Ip("client", "addr add 10.77.0.2/24 dev lan0"))
        << lan.Error();
    HostOptions options;
    options.prefix = lan.Prefix("host");
    options.discover = false;
    HostProcess host(kPort, {{"PARLIX_BIND", ""}, {"PARLIX_SEARCH", ""}}, options);
    ASSERT_TRUE(host.Ready()) << host.Process().ErrorOutput();

    std::optional<session::DiscoveredSession> found;
    bool beforeTheEnd = false;
    std::string report;
    ASSERT_TRUE(lan.Inside("client", [&] {
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::thread network([&io] { io.run(); });  // in the client's namespace, as its creator
        std::vector<session::SearchTarget> targets(2);
        targets[0].host = "localhost";
        targets[1].host = "10.77.0.1";
        session::SearchHolds holds{.local = std::chrono::hours(1),
                                   .localLimit = std::chrono::hours(1)};
        auto searcher = std::make_shared<session::SessionSearcher>(io, kApp, targets, kPort, holds);
        asio::post(io, [searcher] { searcher->Start(); });
        auto deadline = Clock::now() + kWait;
        found = searcher->Next(deadline);
        beforeTheEnd = Clock::now() < deadline;
        report = "";
        for (const std::string& line : searcher->Report()) {
            report += line + "\n";
        }
        asio::post(io, [searcher] { searcher->Stop(); });
        work.reset();
        network.join();
    }));
    ASSERT_TRUE(found) << report;
    EXPECT_EQ(found->endpoints.front().address().to_string(), "10.77.0.1");
    EXPECT_TRUE(beforeTheEnd)
        << "the session was held back for a session of this machine that could not answer:\n"
        << report;
}

}  // namespace
}  // namespace parlix::robust
