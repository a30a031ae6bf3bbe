// What a search holds a found session back for, on networks the test builds: answers wait for a
// session of this machine only while one could still answer, and a loopback address the search
// could not even send to (a machine without IPv6) cannot; a session answered over one family
// waits for its other family's answer while that family's search is silent, not once it has
// said that nobody is there. Each hold is lengthened far beyond the
// test's wait, so that a hold that wrongly applies shows as a session handed over only at the
// wait's end, not as a few milliseconds more.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Runs a searcher inside `machine` until it hands over its first session (or the wait ends);
// whether that came before the wait's end.
struct Searched {
    std::optional<session::DiscoveredSession> found;
    bool beforeTheEnd = false;
    std::string report;
};
Searched SearchFrom(Lan& lan, const std::string& machine, const std::vector<std::string>& hosts,
                    session::SearchHolds holds) {
    Searched out;
    bool entered = lan.Inside(machine, [&] {
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::thread network([&io] { io.run(); });  // in the machine's namespace, as its creator
        std::vector<session::SearchTarget> targets(hosts.size());
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            targets[i].host = hosts[i];
        }
        auto searcher = std::make_shared<session::SessionSearcher>(io, kApp, targets, kPort, holds);
        asio::post(io, [searcher] { searcher->Start(); });
        auto deadline = Clock::now() + kWait;
        out.found = searcher->Next(deadline);
        out.beforeTheEnd = Clock::now() < deadline;
        for (const std::string& line : searcher->Report()) {
            out.report += line + "\n";
        }
        asio::post(io, [searcher] { searcher->Stop(); });
        work.reset();
        network.join();
    });
    EXPECT_TRUE(entered);
    return out;
}

// A host's discovery stand-in on one address: it answers every search for one session, `after`
// late, or (without `after`) holds the port and says nothing.
class Answering {
  public:
    Answering(Lan& lan, const std::string& machine, const asio::ip::address& at,
              std::optional<std::chrono::milliseconds> after) {
        lan.Inside(machine, [&] {
            fd_ = socket(at.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            asio::ip::udp::endpoint local(at, kPort);
            if (bind(fd_, local.data(), static_cast<socklen_t>(local.size())) != 0) {
                close(fd_);
                fd_ = -1;
            }
        });
        EXPECT_GE(fd_, 0) << "cannot bind " << at;
        thread_ = std::jthread([this, after](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) {
                    continue;
                }
                std::uint8_t packet[1500];
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                ssize_t n = recvfrom(fd_, packet, sizeof packet, 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
                auto search = wire::DecodeSearch({packet, static_cast<std::size_t>(n > 0 ? n : 0)});
                if (!search || !after) {
                    continue;
                }
                std::this_thread::sleep_for(*after);
                const GUID both = {0xb0, 0x7b, 0x07, {0xb, 0, 0x7, 0xb, 0, 0x7, 0xb, 0}};
                auto bytes =
                    wire::EncodeAnswer({kApp, both, search->nonce, true, 8, 1, kPort, {}, "Both"});
                sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       length);
            }
        });
    }
    ~Answering() {
        thread_.request_stop();
        thread_.join();
        if (fd_ >= 0) {
            close(fd_);
        }
    }

  private:
    int fd_ = -1;
    std::jthread thread_;
};

bool DualStackLan(Lan& lan) {
    return lan.Switch("switch") && lan.Machine("host") && lan.Plug("host", "lan0", "switch") &&
           lan.Machine("client") && lan.Plug("client", "lan0", "switch") &&
           lan.Ip("host", "addr add 10.77.0.1/24 dev lan0") &&
           lan.Ip("host", "addr add fd00::1/64 nodad dev lan0") &&
           lan.Ip("client", "addr add 10.77.0.2/24 dev lan0") &&
           lan.Ip("client", "addr add fd00::2/64 nodad dev lan0") && lan.Settle(3s);
}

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

    Searched s = SearchFrom(lan, "client", {"localhost", "10.77.0.1"},
                            {.local = std::chrono::hours(1), .localLimit = std::chrono::hours(1)});
    ASSERT_TRUE(s.found) << s.report;
    EXPECT_EQ(s.found->endpoints.front().address().to_string(), "10.77.0.1");
    EXPECT_TRUE(s.beforeTheEnd)
        << "the session was held back for a session of this machine that could not answer:\n"
        << s.report;
}

TEST(SearchHolds, ASessionAnsweredOverOneFamilyWaitsForTheOther) {
    if (auto why = NamespacesUnavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    Lan lan;
    ASSERT_TRUE(DualStackLan(lan)) << lan.Error();
    const session::SearchHolds longHold{.otherFamily = std::chrono::hours(1)};
    const std::vector<std::string> both = {"10.77.0.1", "fd00::1"};
    {
        // The IPv6 answer comes well after the IPv4 one: the session waits for it.
        Answering v4(lan, "host", asio::ip::make_address("10.77.0.1"), 0ms);
        Answering v6(lan, "host", asio::ip::make_address("fd00::1"), 300ms);
        Searched s = SearchFrom(lan, "client", both, longHold);
        ASSERT_TRUE(s.found) << s.report;
        EXPECT_TRUE(s.beforeTheEnd) << s.report;
        std::vector<std::string> endpoints;
        for (const auto& e : s.found->endpoints) {
            endpoints.push_back(e.address().to_string());
        }
        EXPECT_EQ(endpoints, both) << s.report;
    }
    {
        // Nothing listens on the host's IPv6 port (ICMP port unreachable): no wait for it.
        Answering v4(lan, "host", asio::ip::make_address("10.77.0.1"), 0ms);
        Searched s = SearchFrom(lan, "client", both, longHold);
        ASSERT_TRUE(s.found) << s.report;
        EXPECT_TRUE(s.beforeTheEnd) << "held for a family that said nobody is there:\n" << s.report;
        EXPECT_EQ(s.found->endpoints.size(), 1u) << s.report;
    }
}

}  // namespace
}  // namespace parlix::robust
