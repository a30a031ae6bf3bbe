// The host's limits and the service's settings: malformed settings fail the call with one line
// on standard error; half-open connections are capped and timed out without keeping a joiner
// out; connections per address are capped; discovery answers are never larger than their
// search, only for our application, and rate-limited; concurrent joiners never overfill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "session/host/host_server.h"
#include "session/settings/settings.h"
#include "session/wire/wire.h"
#include "tests/session/session_fixture.h"
#include "tests/support/discovery_socket.h"
#include "tests/support/socket_address.h"
#include "tests/support/wire_peer.h"

namespace parlix::test {
namespace {

using namespace std::chrono_literals;

TEST(Settings, AMalformedSettingFailsTheCallWithOneLine) {
    // The adapter's own reading of the environment is what is tested here.
    UseOwnPortInChildren();
    struct Case {
        const char* variable;
        const char* value;
        bool search;  // needed by EnumSessions (otherwise by Open with DPOPEN_CREATE)
    } cases[] = {
        {"PARLIX_PORT", "http", true},
        {"PARLIX_PORT", "70000", false},
        {"PARLIX_SEARCH", "127.0.0.1,,lan", true},
        {"PARLIX_SEARCH", "127.0.0.1:0", true},
        {"PARLIX_SEARCH", "[::1", true},
        {"PARLIX_BIND", "not an address", false},
        {"PARLIX_QUEUE_LIMIT", "12", false},
        {"PARLIX_CHAT_RATE", "-1", false},
        {"PARLIX_HANDSHAKE_LIMIT", "0", false},
        {"PARLIX_PLAYERS_PER_CONNECTION", "one", false},
        {"PARLIX_FANOUT_BUDGET", "-5", false},
        {"PARLIX_CONNECTIONS_PER_48", "many", false},
        {"PARLIX_PLAYERS_PER_48", "-1", false},
        {"PARLIX_JOIN_RATE_PER_48", "1.5", false},
        {"PARLIX_CONNECTION_RATE_PER_48", "-20", false},
        {"PARLIX_FANOUT_BUDGET_PER_48", "1MiB", false},
        {"PARLIX_INPUT_RATE", "fast", false},
        {"PARLIX_TOTAL_BACKLOG_LIMIT", "100", false},
    };
    for (const auto& c : cases) {
        std::string saved = std::getenv(c.variable) ? std::getenv(c.variable) : "";
        setenv(c.variable, c.value, 1);
        void* object = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_DirectPlay, nullptr, 7, IID_IDirectPlay4A, &object), S_OK);
        auto* dp = static_cast<IDirectPlay4A*>(object);
        ConnectToTcp(dp);
        DPSESSIONDESC2 sd{};
        sd.dwSize = kDpSessionDescSize;
        sd.guidApplication = kApp;
        ::testing::internal::CaptureStderr();
        HRESULT hr =
            c.search
                ? dp->EnumSessions(
                      &sd, 100,
                      [](const DPSESSIONDESC2*, DWORD*, DWORD, void*) -> BOOL { return FALSE; },
                      nullptr, 0)
                : dp->Open(&sd, DPOPEN_CREATE);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(FAILED(hr)) << c.variable << "=" << c.value;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_THAT(err, ::testing::HasSubstr(c.variable));
        dp->Release();
        if (saved.empty()) {
            unsetenv(c.variable);
        } else {
            setenv(c.variable, saved.c_str(), 1);
        }
    }
}

TEST(Settings, AnIpv6AddressMayCarryAZoneByNameOrNumber) {
    auto targets = session::ParseSearch("[fe80::1%eth0]:29171,fe80::2%3,lan");
    ASSERT_TRUE(targets);
    ASSERT_EQ(targets->size(), 3u);
    EXPECT_EQ((*targets)[0].host, "fe80::1%eth0");
    EXPECT_EQ((*targets)[0].port, 29171);
    EXPECT_EQ((*targets)[1].host, "fe80::2%3");
    EXPECT_TRUE((*targets)[2].lan);

    std::string saved = std::getenv("PARLIX_BIND") ? std::getenv("PARLIX_BIND") : "";
    struct Case {
        const char* value;
        const char* bind;  // null: refused
    } cases[] = {
        {"fe80::1%eth0", "fe80::1%eth0"}, {"[fe80::1%lan-0.5]", "fe80::1%lan-0.5"},
        {"fe80::1%2", "fe80::1%2"},       {"fe80::1%", nullptr},
        {"fe80::1%eth0;x", nullptr},      {"%eth0", nullptr},
        {"fe80::1%eth0%1", nullptr},      {"10.0.0.1%eth0/24", nullptr},
    };
    for (const auto& c : cases) {
        setenv("PARLIX_BIND", c.value, 1);
        session::SettingsResult r = session::ReadSettings();
        if (c.bind) {
            ASSERT_TRUE(r.settings) << c.value << ": " << r.error;
            EXPECT_EQ(r.settings->bind, c.bind);
        } else {
            EXPECT_FALSE(r.settings) << c.value << " was taken";
        }
    }
    if (saved.empty()) {
        unsetenv("PARLIX_BIND");
    } else {
        setenv("PARLIX_BIND", saved.c_str(), 1);
    }
}

TEST(HostLimits, HalfOpenConnectionsAreCappedAndTimedOutAndNeverKeepAJoinerOut) {
    session::Settings settings = OwnPortSettings();
    const std::uint16_t port = settings.port;
    session::Settings fewHandshakes = settings;
    fewHandshakes.handshakeLimit = 4;
    Peer host{fewHandshakes};
    host.Host();
    std::vector<std::unique_ptr<WirePeer>> idle;
    for (int i = 0; i < 5; ++i) {
        idle.push_back(std::make_unique<WirePeer>());
        idle.back()->keepAlive = false;  // idle: not a byte
        ASSERT_TRUE(idle.back()->ConnectBare(port));
        std::this_thread::sleep_for(20ms);  // so that "oldest" is well defined
    }
    EXPECT_TRUE(idle[0]->ClosedWithin(1s)) << "the oldest goes when the cap is reached";
    Peer joiner{settings};
    joiner.Join("Real");  // its own handshake pushes out the next oldest, not itself
    EXPECT_EQ(host.PlayerEntries().size(), 2u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle[4]->ClosedWithin(session::kHandshakeTimeout + 3s))
        << "closed after the handshake time-out";
    std::printf("idle connection closed after %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(host.PlayerEntries().size(), 2u);
}

TEST(HostLimits, ConnectionsPerAddressAreCapped) {
    session::Settings settings = OwnPortSettings();
    const std::uint16_t port = settings.port;
    settings.connectionsPerAddress = 2;
    Peer host{settings};
    host.Host();
    GUID instance = FindSessionInstance(settings);
    WirePeer first, second, third;
    for (WirePeer* p : {&first, &second, &third}) {
        p->keepAlive = false;
        p->Connect(port);  // the third may be closed before its handshake is done: see below
    }
    EXPECT_TRUE(third.ClosedWithin(1s));
    EXPECT_EQ(first.Join(instance, kApp), JoinOutcome::Joined);
    EXPECT_EQ(second.Join(instance, kApp), JoinOutcome::Joined);
}

TEST(HostLimits, ConcurrentJoinersNeverOverfillTheSession) {
    const session::Settings settings = OwnPortSettings();
    Peer host{settings};
    host.Host("Admin", 4);  // the host's player and three others
    constexpr int kJoiners = 8;
    std::vector<std::unique_ptr<Peer>> joiners;
    for (int i = 0; i < kJoiners; ++i) {
        joiners.push_back(std::make_unique<Peer>(settings));
    }
    std::atomic<int> joined{0}, full{0}, searched{0};
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (auto& j : joiners) {
        j->dp = NewObject(settings);
        threads.emplace_back([&, p = j.get()] {
            DPSESSIONDESC2 sd{};
            sd.dwSize = kDpSessionDescSize;
            sd.guidApplication = kApp;
            GUID g{};
            p->dp->EnumSessions(
                &sd, 2000,
                [](const DPSESSIONDESC2* d, DWORD*, DWORD, void* c) -> BOOL {
                    if (d) {
                        *static_cast<GUID*>(c) = d->guidInstance;
                    }
                    return FALSE;
                },
                &g, 0);
            sd.guidInstance = g;
            ++searched;
            while (!go) {
                std::this_thread::yield();
            }
            // A place is a player: every joiner hears the session, and the players decide.
            HRESULT opened = p->dp->Open(&sd, DPOPEN_JOIN);
            if (SUCCEEDED(opened)) {
                std::string name = "Joiner";
                DPNAME dn{kDpNameSize, 0, name.data(), name.data()};
                HRESULT hr = p->dp->CreatePlayer(&p->player, &dn, nullptr, nullptr, 0, 0);
                if (SUCCEEDED(hr)) {
                    ++joined;
                } else if (hr == DPERR_CANTCREATEPLAYER) {
                    ++full;
                }
            } else if (opened == DPERR_CANTCREATEPLAYER) {
                ++full;
            }
        });
    }
    // Every joiner has found the session (each search ends within its 2 s) before any opens it.
    while (searched < kJoiners) {
        std::this_thread::yield();
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(joined.load(), 3);
    // The others are refused as a full session is, at CreatePlayer or (once it was full) at the
    // door, never by a time-out.
    EXPECT_EQ(full.load(), kJoiners - 3);
}

TEST(HostLimits, AFloodIsDelayedInOrderNeverDropped) {
    const session::Settings settings = OwnPortSettings();
    session::Settings paced = settings;
    paced.chatRate = 20;  // burst 40: the rest waits in the host's read buffer
    Peer host{paced};
    host.Host();
    Peer flooder{settings};
    flooder.Join("Flood");
    host.Drain();
    constexpr int kLines = 150;  // more than five seconds' worth at that rate
    std::string pad(240, '.');
    for (int i = 0; i < kLines; ++i) {
        ASSERT_EQ(flooder.Say(flooder.root, std::to_string(i) + pad), DP_OK);
    }
    auto got = host.Take(kLines, 20s);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kLines)) << "every line, none dropped";
    for (int i = 0; i < kLines; ++i) {
        EXPECT_EQ(got[static_cast<std::size_t>(i)],
                  ChatMsg(flooder.player, flooder.root, 0, std::to_string(i) + pad));
    }
    EXPECT_EQ(host.PlayerEntries().size(), 2u) << "the flooder is still in the session";
}

TEST(Discovery, AnswersNeverExceedTheSearchAndAreRateLimited) {
    const session::Settings settings = OwnPortSettings();
    const std::uint16_t port = settings.port;
    Peer host{settings};
    host.Host();
    // The host reads its discovery socket in order and answers at once, so once a search of
    // a source of its own sent after `times` datagrams is answered, any answers to those have
    // come; the answers they got.
    DiscoverySocket marker(LoopbackSource(0));
    std::uint32_t markerNonce = 100;
    auto markerAnswered = [&] {
        const std::uint32_t nonce = ++markerNonce;
        for (int attempt = 0; attempt < 20; ++attempt) {  // sent again: a datagram may be lost
            marker.SendTo(port, wire::EncodeSearch({kApp, nonce}));
            while (auto answer = marker.ReceiveAnswer(250ms)) {
                if (answer->answer.nonce == nonce) {
                    return true;
                }
            }
        }
        return false;
    };
    auto answers = [&](DiscoverySocket& from, const wire::Bytes& packet, int times) {
        for (int i = 0; i < times; ++i) {
            from.SendTo(port, packet);
        }
        EXPECT_TRUE(markerAnswered()) << "the marker search was never answered";
        const std::vector<std::size_t> sizes = from.ReceiveAll(0ms);
        for (std::size_t size : sizes) {
            EXPECT_LE(size, packet.size()) << "never larger than its search";
        }
        return static_cast<int>(sizes.size());
    };
    DiscoverySocket searcher;
    wire::Bytes search = wire::EncodeSearch({kApp, 7});
    EXPECT_EQ(answers(searcher, search, 1), 1);
    wire::Bytes shortSearch(search.begin(), search.begin() + wire::kMinSearchSize);
    EXPECT_EQ(answers(searcher, shortSearch, 1), 0) << "an answer would be larger than this search";
    GUID other = kApp;
    other.Data1 ^= 1;
    EXPECT_EQ(answers(searcher, wire::EncodeSearch({other, 7}), 1), 0) << "another application";
    EXPECT_EQ(answers(searcher, wire::Bytes(512, 0x41), 1), 0) << "not a search";
    // From a source whose allowance is whole.
    DiscoverySocket flooder(LoopbackSource(1));
    int flood = answers(flooder, search, 200);
    EXPECT_GE(flood, 15);
    EXPECT_LE(flood, 25) << "about a burst of 20 per source address";
}

}  // namespace
}  // namespace parlix::test
