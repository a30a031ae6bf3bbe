// What the host remembers per source: which addresses count as one source, counts that come back
// exactly, allowances that a new connection does not reset, bans that last, and reports held to a
// rate whatever the peers do; above IPv6 sources, their /48: counted across its /64s when it is
// outside the host's own networks, banned as a whole, never for IPv4; and which networks are the
// host's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "session/base/diagnostic_log.h"
#include "session/host/source_book.h"
#include "session/net/local_interfaces.h"

namespace parlix::session {
namespace {

// make_address throws on text that is not an address, so a mistyped literal ends the test instead
// of being compared as some default address.
asio::ip::address A(const char* text) {
    return asio::ip::make_address(text);
}

// The IPv6 rows keep the first 64 bits and clear the rest, so the two addresses under 2001:db8:1:2
// meet at 2001:db8:1:2:: while 2001:db8:1:3::1 stays apart. A mapped address has to become plain
// IPv4 before that: its first 64 bits are zero, so cutting it like the others would put every
// mapped host into "::" together.
TEST(SourceBook, AnIpv6Slash64AndAMappedIpv4AddressAreOneSourceEach) {
    struct Case {
        const char* address;
        const char* source;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::"},
        {"2001:db8:1:2::1", "2001:db8:1:2::"},
        {"2001:db8:1:3::1", "2001:db8:1:3::"},
        {"::1", "::"},
        {"fe80::1234", "fe80::"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SourceBook::SourceOf(A(c.address)), A(c.source)) << c.address;
    }
}

TEST(SourceBook, CountsComeBackExactlyAndStopAtTheLimit) {
    Settings s;
    s.connectionsPerAddress = 2;
    SourceBook book(s);
    const auto one = A("192.0.2.1"), other = A("192.0.2.2");
    EXPECT_EQ(book.Open(one), SourceBook::Admission::Admitted);
    EXPECT_EQ(book.Open(one), SourceBook::Admission::Admitted);
    EXPECT_EQ(book.Open(one), SourceBook::Admission::AtLimit);
    EXPECT_EQ(book.Open(other), SourceBook::Admission::Admitted);
    // Still 2 after three calls to Open: the refused one is not counted and needs no Close.
    EXPECT_EQ(book.Connections(one), 2u);
    book.Close(one);
    book.Close(one);
    book.Close(one);  // one more than was counted: nothing to give back
    EXPECT_EQ(book.Connections(one), 0u);
    // Had the extra Close wrapped the count below zero, this Open would meet the limit.
    EXPECT_EQ(book.Open(one), SourceBook::Admission::Admitted);
    EXPECT_EQ(book.Connections(other), 1u);
}

TEST(SourceBook, ANewConnectionGoesOnFromWhatTheLastOneLeft) {
    Settings s;
    s.fanOutBudget = 1000;
    s.chatRate = 1;
    SourceBook book(s);
    const auto source = A("192.0.2.9");
    ASSERT_EQ(book.Open(source), SourceBook::Admission::Admitted);
    // Fifty times the budget in one Take, so that the little time the test runs does not hide the
    // debt.
    book.At(source).fanOut.Take(50000);  // a departure's announcements, charged as it goes
    for (int i = 0; i < 2; ++i) {
        book.At(source).chats.Take();
    }
    // No connection is left open here, so only what is owed keeps the entry.
    book.Close(source);
    EXPECT_EQ(book.Remembered(), 1u) << "a source that owes is not forgotten";
    ASSERT_EQ(book.Open(source), SourceBook::Admission::Admitted);
    EXPECT_GT(book.At(source).fanOut.WaitFor().count(), 0) << "the debt is still there";
    EXPECT_GT(book.At(source).chats.WaitFor().count(), 0) << "so is the used burst";
}

TEST(SourceBook, ASourceWithNothingOpenOrOwedIsForgottenAndABanStays) {
    Settings s;
    s.connectionRate = 0;  // (a connection owes the rate's burst until it refills: below)
    SourceBook book(s);
    const auto idle = A("192.0.2.3"), banned = A("2001:db8::");
    ASSERT_EQ(book.Open(idle), SourceBook::Admission::Admitted);
    book.Close(idle);
    EXPECT_EQ(book.Remembered(), 0u);
    book.Ban(banned);
    EXPECT_EQ(book.Open(banned), SourceBook::Admission::Banned);
    EXPECT_EQ(book.Connections(banned), 0u);
    EXPECT_EQ(book.Remembered(), 1u);
}

TEST(SourceBook, AnIpv6SourceHasItsSlash48AboveItAndAnIpv4SourceNone) {
    struct Case {
        const char* source;
        const char* aggregate;  // null: none
    } cases[] = {
        {"2001:db8:1:2::", "2001:db8:1::"},
        {"2001:db8:1:ffff::", "2001:db8:1::"},
        {"2001:db8:2:2::", "2001:db8:2::"},
        {"fe80::", "fe80::"},
        {"192.0.2.7", nullptr},
        {"::ffff:192.0.2.7", nullptr},
    };
    for (const Case& c : cases) {
        auto aggregate = SourceBook::AggregateOf(A(c.source));
        ASSERT_EQ(aggregate.has_value(), c.aggregate != nullptr) << c.source;
        if (c.aggregate) {
            EXPECT_EQ(asio::ip::address(*aggregate), A(c.aggregate)) << c.source;
        }
    }
}

TEST(SourceBook, ASlash48IsCountedAcrossItsSlash64sOnlyWhereItCounts) {
    Settings s;
    s.connectionsPerAddress = 2;
    s.connectionsPer48 = 3;
    s.connectionRate = 0;  // a source (or /48) that owes its connection rate is remembered
    s.connectionRatePer48 = 0;
    SourceBook book(s);
    const auto a = A("2001:db8:1:1::"), b = A("2001:db8:1:2::"), c = A("2001:db8:1:3::");
    EXPECT_EQ(book.Open(a, true), SourceBook::Admission::Admitted);
    EXPECT_EQ(book.Open(a, true), SourceBook::Admission::Admitted);
    EXPECT_EQ(book.Open(a, true), SourceBook::Admission::AtLimit) << "the /64's own limit first";
    EXPECT_EQ(book.Open(b, true), SourceBook::Admission::Admitted);
    EXPECT_EQ(book.Open(c, true), SourceBook::Admission::AggregateAtLimit);
    EXPECT_EQ(book.Connections(c), 0u) << "a refusal counts nothing";
    EXPECT_EQ(book.AggregateConnections(c), 3u);
    // Not counted (a source on the host's own networks): the /64 limit alone.
    EXPECT_EQ(book.Open(c, false), SourceBook::Admission::Admitted);
    EXPECT_EQ(book.Open(c, false), SourceBook::Admission::Admitted);
    EXPECT_EQ(book.AggregateConnections(c), 3u);
    book.Close(c, false);
    book.Close(c, false);
    // What is given back makes room again, and the count comes back to nothing.
    book.Close(b, true);
    EXPECT_EQ(book.Open(c, true), SourceBook::Admission::Admitted);
    for (const auto& source : {a, a, c}) {
        book.Close(source, true);
    }
    EXPECT_EQ(book.AggregateConnections(a), 0u);
    EXPECT_EQ(book.Remembered(), 0u) << "nothing open, nothing owed: forgotten";
}

TEST(SourceBook, ABannedSlash48RefusesEachOfItsSlash64sCountedOrNotAndNoOtherNetwork) {
    SourceBook book(Settings{});
    const auto inside = A("2001:db8:1:1::"), later = A("2001:db8:1:ffff::"),
               outside = A("2001:db8:2:1::"), v4 = A("192.0.2.1");
    ASSERT_EQ(book.Open(inside, true), SourceBook::Admission::Admitted);
    book.BanAggregate(inside);
    book.BanAggregate(v4);  // no /48: nothing happens
    EXPECT_EQ(book.Open(later, true), SourceBook::Admission::Banned);
    EXPECT_EQ(book.Open(later, false), SourceBook::Admission::Banned);
    EXPECT_EQ(book.Open(outside, true), SourceBook::Admission::Admitted);
    EXPECT_EQ(book.Open(v4), SourceBook::Admission::Admitted);
    book.Close(inside, true);
    EXPECT_EQ(book.Open(inside, true), SourceBook::Admission::Banned) << "the ban outlives it";
}

TEST(SourceBook, TheSlash48sAllowancesAreSharedByItsSlash64s) {
    Settings s;
    s.fanOutBudgetPer48 = 1000;
    SourceBook book(s);
    const auto a = A("2001:db8:1:1::"), b = A("2001:db8:1:2::");
    ASSERT_EQ(book.Open(a, true), SourceBook::Admission::Admitted);
    ASSERT_EQ(book.Open(b, true), SourceBook::Admission::Admitted);
    book.AggregateAt(a).fanOut.Take(5000);
    EXPECT_GT(book.AggregateAt(b).fanOut.WaitFor().count(), 0) << "another /64 pays the debt";
    EXPECT_EQ(book.At(b).fanOut.WaitFor().count(), 0) << "but not as a source";
    book.Close(a, true);
    book.Close(b, true);
    EXPECT_GE(book.Remembered(), 1u) << "a /48 that owes is not forgotten";
}

TEST(LocalInterfaces, AnAddressIsOnTheHostsNetworksWithinTheirPrefixesNoWiderThanTheLimit) {
    const std::vector<asio::ip::network_v6> own = {
        asio::ip::make_network_v6("2001:db8:77::1/64"),
        asio::ip::make_network_v6("2001:db8:5::1/56"),
        asio::ip::make_network_v6("2001:db8:900::1/20"),  // too wide: counts as its /48
        asio::ip::make_network_v6("::1/128"),
    };
    struct Case {
        const char* address;
        bool own;
    } cases[] = {
        {"2001:db8:77::2", true},
        {"2001:db8:77:0:ffff::1", true},
        {"2001:db8:77:1::2", false},
        {"2001:db8:5:ff::9", true},
        {"2001:db8:5:100::9", false},
        {"2001:db8:900:ffff::1", true},
        {"2001:db8:901::1", false},
        {"2001:db8:abc::1", false},
        {"::1", true},
        {"::2", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WithinNetworks(asio::ip::make_address_v6(c.address), own, 48), c.own)
            << c.address;
    }
    OwnNetworks mine(48);
    EXPECT_FALSE(mine.Holds(A("127.0.0.1"))) << "IPv4 has no /48 to be exempt from";
}

// New connections are paced before anything else is decided about them: past the burst, every
// kind of connection (one that would be admitted, refused at the limit, or banned) is too fast,
// counts nothing, and the source, which owes the pacer, is not forgotten when it closes.
TEST(SourceBook, NewConnectionsArePacedBeforeAnythingElse) {
    Settings s;
    s.connectionRate = 5;  // burst 10
    s.connectionsPerAddress = 4;
    SourceBook book(s);
    const auto churner = A("192.0.2.20"), crowd = A("192.0.2.21"), banned = A("2001:db8:5::");
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(book.Open(churner), SourceBook::Admission::Admitted) << i;
        book.Close(churner);
    }
    EXPECT_EQ(book.Open(churner), SourceBook::Admission::TooFast);
    EXPECT_EQ(book.Connections(churner), 0u);
    EXPECT_EQ(book.Remembered(), 1u) << "a source that owes its connection rate is remembered";
    for (int i = 0; i < 10; ++i) {
        book.Open(crowd);
    }
    EXPECT_EQ(book.Connections(crowd), 4u);
    EXPECT_EQ(book.Open(crowd), SourceBook::Admission::TooFast) << "refusals take from it too";
    book.Ban(banned);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(book.Open(banned), SourceBook::Admission::Banned);
    }
    EXPECT_EQ(book.Open(banned), SourceBook::Admission::TooFast);
    EXPECT_EQ(book.Open(A("192.0.2.22")), SourceBook::Admission::Admitted) << "another source";
}

// A site that rotates through its /64s starts each with a fresh rate of its own: the /48's rate
// bounds them all where the /48 is counted, and only there.
TEST(SourceBook, ASlash48sNewConnectionsArePacedAcrossItsSlash64s) {
    Settings s;
    s.connectionRate = 5;        // burst 10 per /64
    s.connectionRatePer48 = 20;  // burst 40 per /48
    s.connectionsPerAddress = 0;
    s.connectionsPer48 = 0;
    SourceBook book(s);
    auto slash64 = [](int i) { return A(("2001:db8:bad:" + std::to_string(i) + "::").c_str()); };
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(book.Open(slash64(i), true), SourceBook::Admission::Admitted) << i;
    }
    EXPECT_EQ(book.Open(slash64(40), true), SourceBook::Admission::AggregateTooFast);
    EXPECT_EQ(book.Connections(slash64(40)), 0u) << "too fast counts nothing";
    EXPECT_EQ(book.Open(slash64(41), false), SourceBook::Admission::Admitted)
        << "not counted (the host's own networks): the /64's rate alone";
    EXPECT_EQ(book.Open(A("2001:db8:600d::"), true), SourceBook::Admission::Admitted)
        << "another site";
}

TEST(SourceBook, ReportsComeOncePerSourceAndKindAndAreCappedInAll) {
    SourceBook book(Settings{});
    ::testing::internal::CaptureStderr();
    for (int round = 0; round < 3; ++round) {
        book.Report(A("192.0.2.1"), SourceReport::JoinRate, "joins from one");
    }
    book.Report(A("192.0.2.1"), SourceReport::Budget, "budget of one");
    // A hundred different sources, so the once-per-source rule holds none of them back. With the
    // two kinds reported above that makes 102 distinct reports, and the cap shows only while
    // kReportsPerInterval is below that.
    for (int i = 0; i < 100; ++i) {
        book.Report(A(("198.51.100." + std::to_string(i)).c_str()), SourceReport::Dropped,
                    "drop " + std::to_string(i));
    }
    FlushReports();  // the reports are written by the log's own thread
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), kReportsPerInterval);
    EXPECT_NE(err.find("parlix: joins from one\n"), std::string::npos);
    // The first and last match are the same one. Two failed searches would compare equal too, so
    // the check above that the line is there at all belongs with this one.
    EXPECT_EQ(err.find("joins from one"), err.rfind("joins from one")) << "once per minute";
    EXPECT_NE(err.find("parlix: budget of one\n"), std::string::npos) << "another kind";
}

}  // namespace
}  // namespace parlix::session
