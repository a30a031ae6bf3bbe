// What a participant's numbered stream keeps for a resume, and when it lets go: never a frame
// the other end has not acknowledged, and what it hands back on a resume is exactly what the
// other end missed, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/wire/session_stream.h"

namespace parlix::test {
namespace {

using session::SessionStream;

// Frames of different sizes, so that one handed back in the wrong place shows.
wire::SharedBytes Frame(DPID n) {
    return wire::EncodeShared(wire::Frame{wire::Chat{n, 0, 1, std::string(n * 7, 'x')}});
}

// Rebuilds each expected frame from byte 5 of the encoded one, so this works only for ids that fit
// in a single byte; the tests here stay at 30 or below.
std::vector<DPID> Ids(const std::vector<wire::SharedBytes>& frames) {
    std::vector<DPID> ids;
    for (const auto& f : frames) {
        EXPECT_EQ(*f, *Frame(static_cast<DPID>(f->at(5)))) << "the bytes as they were sent";
        auto decoded = wire::DecodeFrame(std::span(*f).subspan(wire::kFrameHeaderSize));
        ids.push_back(std::get<wire::Chat>(*decoded).from);
    }
    return ids;
}

// Ids run from 1 in sending order, so a frame's id equals its position in the stream: after a
// count of 3, the next one owed is frame 4.
SessionStream TenSent(std::size_t limit = 1u << 20) {
    SessionStream s(limit);
    for (DPID n = 1; n <= 10; ++n) {
        EXPECT_TRUE(s.Keep(Frame(n)));
    }
    return s;
}

TEST(SessionStream, AcknowledgementsLetGoOfWhatTheyCoverAndNoMore) {
    struct Case {
        const char* what;
        std::uint64_t count;
        bool accepted;
        std::size_t keptAfter;
    } cases[] = {
        {"nothing yet", 0, true, 10},
        {"four of ten", 4, true, 6},
        {"all", 10, true, 0},
        {"past what was sent", 11, false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Acknowledging changes what is kept, so each case needs its own stream; the refused count
        // of 11 must leave all ten frames in place.
        SessionStream s = TenSent();
        EXPECT_EQ(s.Acknowledge(c.count), c.accepted);
        EXPECT_EQ(s.KeptFrames(), c.keptAfter);
    }
    SessionStream s = TenSent();
    ASSERT_TRUE(s.Acknowledge(5));
    EXPECT_FALSE(s.Acknowledge(4)) << "a count that goes back";
    ASSERT_TRUE(s.Acknowledge(10));
    EXPECT_EQ(s.KeptBytes(), 0u);
}

TEST(SessionStream, AResumeGetsExactlyWhatTheOtherEndMissed) {
    SessionStream s = TenSent();
    ASSERT_TRUE(s.Acknowledge(3));
    EXPECT_EQ(Ids(*s.After(3)), (std::vector<DPID>{4, 5, 6, 7, 8, 9, 10}));
    // Asking again from a later count works because After releases nothing; only Acknowledge does.
    EXPECT_EQ(Ids(*s.After(8)), (std::vector<DPID>{9, 10}));
    // An empty list means the other end is up to date, while no value at all means the stream
    // cannot resume from that count.
    EXPECT_TRUE(s.After(10)->empty());
    EXPECT_FALSE(s.After(2)) << "below what it acknowledged";
    EXPECT_FALSE(s.After(11)) << "past what was sent";
}

TEST(SessionStream, ALongRunKeepsOnlyWhatIsUnacknowledged) {
    // Far more than the queue's compaction threshold goes through, acknowledged as it goes.
    SessionStream s(1u << 20);
    std::uint64_t sent = 0;
    for (int round = 0; round < 2000; ++round) {
        for (DPID n = 1; n <= 30; ++n) {
            ASSERT_TRUE(s.Keep(Frame(n)));
            ++sent;
        }
        // The first round acknowledges 25 of 30, the second 55 of 60, so five frames are carried
        // over each time and released in the next round.
        ASSERT_TRUE(s.Acknowledge(sent - 5));
        ASSERT_EQ(s.KeptFrames(), 5u);
    }
    EXPECT_EQ(Ids(*s.After(sent - 5)), (std::vector<DPID>{26, 27, 28, 29, 30}));
}

TEST(SessionStream, PassingTheLimitIsSaidAndAbandoningKeepsNothing) {
    // The limit allows for two handles per frame besides its bytes. Ten frames must fit and the
    // eleventh must not, so this sum has to follow the stream's own accounting.
    const std::size_t tenFrames = [] {
        std::size_t bytes = 0;
        for (DPID n = 1; n <= 10; ++n) {
            bytes += Frame(n)->size() + 2 * sizeof(wire::SharedBytes);
        }
        return bytes;
    }();
    SessionStream s = TenSent(tenFrames);
    EXPECT_FALSE(s.Keep(Frame(11)));
    s.Abandon();
    EXPECT_FALSE(s.Resumable());
    EXPECT_EQ(s.KeptBytes(), 0u);
    EXPECT_TRUE(s.Keep(Frame(12)));
    EXPECT_EQ(s.KeptBytes(), 0u);
    // Ten frames, the refused eleventh and the one sent after abandoning all count, though none is
    // kept.
    EXPECT_EQ(s.Sent(), 12u);
    EXPECT_FALSE(s.After(11));
    EXPECT_TRUE(s.Acknowledge(3)) << "counts no longer matter";
}

TEST(SessionStream, AcksAreDueEveryKFramesAndPendingInBetween) {
    SessionStream s(1u << 20);
    EXPECT_FALSE(s.AckPending());
    // Starting at 1 stops the loop one frame short of the threshold, so the single Received below
    // is what makes the ack due.
    for (std::uint64_t i = 1; i < SessionStream::kAckEvery; ++i) {
        s.Received();
    }
    EXPECT_TRUE(s.AckPending());
    EXPECT_FALSE(s.AckDue());
    s.Received();
    EXPECT_TRUE(s.AckDue());
    EXPECT_EQ(s.TakeAck().received, SessionStream::kAckEvery);
    EXPECT_FALSE(s.AckPending());
}

}  // namespace
}  // namespace parlix::test
