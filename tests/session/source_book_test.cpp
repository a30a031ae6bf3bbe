// What the host remembers per source: which addresses count as one source, counts that come back
// exactly, allowances that a new connection does not reset, bans that last, and reports held to a
// rate whatever the peers do.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "session/diagnostic_log.h"
#include "session/source_book.h"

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
    SourceBook book(Settings{});
    const auto idle = A("192.0.2.3"), banned = A("2001:db8::");
    ASSERT_EQ(book.Open(idle), SourceBook::Admission::Admitted);
    book.Close(idle);
    EXPECT_EQ(book.Remembered(), 0u);
    // Nothing is remembered before this line, so the one entry counted at the end is the ban's.
    book.Ban(banned);
    EXPECT_EQ(book.Open(banned), SourceBook::Admission::Banned);
    EXPECT_EQ(book.Connections(banned), 0u);
    EXPECT_EQ(book.Remembered(), 1u);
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
