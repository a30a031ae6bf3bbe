// Connecting to a host with several addresses: the order tried, the failure reported, and on
// loopback the stagger (an address that drops the SYN waits its turn out, one that refuses
// hands over at once), the winner, and the attempts closed behind it.
#include "session/net/happy_connect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <thread>

namespace parlix::session {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;
using namespace std::chrono_literals;

tcp::endpoint At(const char* address, std::uint16_t port) {
    return {make_address(address), port};
}

TEST(HappyConnectOrder, AlternatesFamiliesFromTheFirstOnesFamily) {
    struct Case {
        std::vector<tcp::endpoint> given;
        std::vector<tcp::endpoint> tried;
    };
    const auto a = At("10.0.0.1", 1), b = At("10.0.0.2", 1), c = At("10.0.0.3", 1);
    const auto x = At("fd00::1", 1), y = At("fd00::2", 1);
    const Case cases[] = {
        {{}, {}},
        {{a}, {a}},
        {{a, b, x, y}, {a, x, b, y}},
        {{x, a, b, c}, {x, a, b, c}},
        {{a, b, c, x}, {a, x, b, c}},
        {{x, y, a}, {x, a, y}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(InterleaveFamilies(c.given), c.tried) << ::testing::PrintToString(c.given);
    }
}

TEST(HappyConnectFailure, RefusedOnlyWhenEveryReachableEndpointRefused) {
    using asio::error_code;
    namespace e = asio::error;
    const error_code refused = e::connection_refused, timedOut = e::timed_out,
                     hostUnreachable = e::host_unreachable, noRoute = e::network_unreachable,
                     noFamily = e::address_family_not_supported, reset = e::connection_reset;
    struct Case {
        std::vector<error_code> failures;
        error_code reported;
    };
    const Case cases[] = {
        {{refused}, refused},
        {{refused, refused}, refused},
        // No IPv6 here, nothing on the port over IPv4: the host's machine answered, refusing.
        {{noFamily, refused}, refused},
        {{noRoute, refused}, refused},
        {{refused, timedOut}, timedOut},
        {{hostUnreachable, refused}, hostUnreachable},
        {{refused, reset, refused}, reset},
        {{noRoute, hostUnreachable}, hostUnreachable},
        {{noRoute, noFamily}, noRoute},
        {{timedOut, hostUnreachable}, timedOut},
        {{}, e::invalid_argument},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MostTellingFailure(c.failures), c.reported)
            << ::testing::PrintToString(c.failures);
    }
}

// A listener whose accept queue is full: the kernel drops every further SYN, as a firewall that
// drops would (the connect stays pending, retrying).
class DroppingListener {
  public:
    explicit DroppingListener(asio::io_context& io) : acceptor_(io), filler_(io) {
        acceptor_.open(tcp::v4());
        acceptor_.bind(At("127.0.0.1", 0));
        acceptor_.listen(0);  // room for one connection, which the filler takes
        filler_.connect(acceptor_.local_endpoint());
        // The filler counts once the kernel has queued it; until then a SYN could still get in.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (QueueLength() < 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_GE(QueueLength(), 1u) << "the filler never reached the accept queue";
    }
    tcp::endpoint Endpoint() const { return acceptor_.local_endpoint(); }

  private:
    unsigned QueueLength() {
        tcp_info info{};
        socklen_t size = sizeof(info);
        getsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size);
        return info.tcpi_unacked;  // a listener's accept queue
    }
    tcp::acceptor acceptor_;
    tcp::socket filler_;
};

// A listener that lets the kernel complete every handshake (nothing is accepted: not needed).
class OpenListener {
  public:
    OpenListener(asio::io_context& io, const char* address) : acceptor_(io) {
        auto at = At(address, 0);
        acceptor_.open(at.protocol());
        acceptor_.bind(at);
        acceptor_.listen();
    }
    tcp::endpoint Endpoint() const { return acceptor_.local_endpoint(); }

  private:
    tcp::acceptor acceptor_;
};

// A port bound but not listening: a connect there is refused, and no one else takes the port.
class RefusingPort {
  public:
    RefusingPort(asio::io_context& io, const char* address) : socket_(io) {
        auto at = At(address, 0);
        socket_.open(at.protocol());
        socket_.bind(at);
    }
    tcp::endpoint Endpoint() const { return socket_.local_endpoint(); }

  private:
    tcp::socket socket_;
};

bool HasIpv6Loopback() {
    asio::io_context io;
    tcp::acceptor probe(io);
    asio::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) {
        probe.bind(At("::1", 0), ec);
    }
    return !ec;
}

class HappyConnectTest : public ::testing::Test {
  protected:
    struct Outcome {
        int calls = 0;
        asio::error_code error;
        std::optional<tcp::endpoint> connectedTo;
        std::chrono::steady_clock::duration took{};
    };
    // Runs one attempt to its end (bounded: a stagger that wrongly waits never ends in time).
    Outcome Connect(std::vector<tcp::endpoint> endpoints, std::chrono::milliseconds stagger) {
        Outcome out;
        auto start = std::chrono::steady_clock::now();
        attempt_ = ConnectFirst(io_, std::move(endpoints), stagger,
                                [&](const asio::error_code& ec, tcp::socket socket) {
                                    ++out.calls;
                                    out.error = ec;
                                    out.took = std::chrono::steady_clock::now() - start;
                                    if (!ec) {
                                        out.connectedTo = socket.remote_endpoint();
                                    }
                                });
        auto deadline = start + 15s;
        while (out.calls == 0 && std::chrono::steady_clock::now() < deadline) {
            io_.restart();  // a context that ran out of work earlier stays stopped until then
            io_.run_for(50ms);
        }
        return out;
    }
    // Whether every socket and timer of the attempt has let go: the context runs out of work.
    bool Settles() {
        io_.restart();
        io_.run_for(10s);
        return io_.stopped();
    }

    asio::io_context io_;
    std::shared_ptr<ConnectAttempt> attempt_;
};

TEST_F(HappyConnectTest, TheFirstThatConnectsWinsAndTheOthersAreClosed) {
    DroppingListener dropping(io_);
    OpenListener open(io_, "127.0.0.1");
    OpenListener second(io_, "127.0.0.1");

    auto one = Connect({open.Endpoint()}, 250ms);
    EXPECT_EQ(one.calls, 1);
    EXPECT_FALSE(one.error) << one.error.message();
    EXPECT_EQ(one.connectedTo, open.Endpoint());

    // The dropped first waits out its stagger, then the second connects; the dropped attempt,
    // which would retry its SYN for minutes, is closed, and the third is never started.
    auto two = Connect({dropping.Endpoint(), open.Endpoint(), second.Endpoint()}, 100ms);
    EXPECT_EQ(two.calls, 1);
    EXPECT_FALSE(two.error) << two.error.message();
    EXPECT_EQ(two.connectedTo, open.Endpoint());
    EXPECT_GE(two.took, 100ms);  // a timer never fires early: the second waited its turn
    EXPECT_TRUE(Settles());
    EXPECT_EQ(two.calls, 1);
}

TEST_F(HappyConnectTest, AFailureStartsTheNextAtOnce) {
    RefusingPort refusing(io_, "127.0.0.1");
    OpenListener open(io_, "127.0.0.1");
    // A stagger far beyond the wait's bound: only the refusal can start the second in time.
    auto out = Connect({refusing.Endpoint(), open.Endpoint()}, std::chrono::hours(1));
    ASSERT_EQ(out.calls, 1);
    EXPECT_FALSE(out.error) << out.error.message();
    EXPECT_EQ(out.connectedTo, open.Endpoint());
    EXPECT_TRUE(Settles());
}

TEST_F(HappyConnectTest, AcrossFamilies) {
    if (!HasIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    RefusingPort refusingV6(io_, "::1");
    RefusingPort refusingV4(io_, "127.0.0.1");
    OpenListener openV4(io_, "127.0.0.1");
    OpenListener openV6(io_, "::1");
    // Tried ::1 (refused), then 127.0.0.1's open listener before the second IPv6 address.
    auto out = Connect({refusingV6.Endpoint(), openV6.Endpoint(), openV4.Endpoint()},
                       std::chrono::hours(1));
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.connectedTo, openV4.Endpoint());

    auto refused = Connect({refusingV6.Endpoint(), refusingV4.Endpoint()}, 250ms);
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.error, asio::error::connection_refused) << refused.error.message();
}

TEST_F(HappyConnectTest, EveryEndpointRefusedSaysRefused) {
    RefusingPort a(io_, "127.0.0.1");
    RefusingPort b(io_, "127.0.0.1");
    auto out = Connect({a.Endpoint(), b.Endpoint()}, 250ms);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.error, asio::error::connection_refused) << out.error.message();
    EXPECT_FALSE(out.connectedTo);
    EXPECT_TRUE(Settles());
}

TEST_F(HappyConnectTest, NoEndpointsFailsLaterNotInsideTheCall) {
    int calls = 0;
    asio::error_code error;
    attempt_ = ConnectFirst(io_, {}, 250ms, [&](const asio::error_code& ec, tcp::socket) {
        ++calls;
        error = ec;
    });
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(Settles());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(error, asio::error::invalid_argument);
}

TEST_F(HappyConnectTest, CancelClosesEveryAttemptAndNeverCalls) {
    DroppingListener dropping(io_);
    DroppingListener another(io_);
    int calls = 0;
    attempt_ = ConnectFirst(io_, {dropping.Endpoint(), another.Endpoint()}, 50ms,
                            [&](const asio::error_code&, tcp::socket) { ++calls; });
    // Both attempts under way (the second after its stagger), then cancelled.
    asio::steady_timer later(io_, 200ms);
    later.async_wait([&](const asio::error_code&) { attempt_->Cancel(); });
    EXPECT_TRUE(Settles());
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace parlix::session
