/*
 * Checks the benchmark's bookkeeping: the line payload's text form, the ledger that compares sent
 * with received lines, and the percentile summary. The ledger tests share a fixture that records
 * four sends at fixed times; each test then feeds in deliveries and reads the summary. All times
 * are made-up nanosecond counts, so nothing waits and the expected latencies are exact.
 */
#include "bench/delivery_ledger.h"

#include <gtest/gtest.h>

#include <functional>

#include "bench/line_payload.h"

namespace bench {
namespace {

TEST(LinePayload, RoundTripsAtTheFixedLength) {
    // The time is odd and far above 2^53, so a detour through a double would change it and fail
    // the last check.
    const LinePayload sent{199, 99, 1234567890123456789};
    const std::string text = EncodePayload(sent);
    EXPECT_EQ(text.size(), kPayloadLength);
    const auto back = DecodePayload(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->sender, 199u);
    EXPECT_EQ(back->sequence, 99u);
    EXPECT_EQ(back->sentAt, sent.sentAt);
}

TEST(LinePayload, RefusesWhatIsNotABenchmarkLine) {
    const std::string good = EncodePayload({1, 2, 3});
    // Empty, one byte short, one byte long, a letter in place of a number, and foreign text. The
    // last two are padded to exactly kPayloadLength, so their content has to be what gets them
    // refused.
    for (const std::string& text : {std::string(), good.substr(0, kPayloadLength - 1), good + "x",
                                    "pxb a 2 3 " + std::string(kPayloadLength - 10, 'x'),
                                    "hello " + std::string(kPayloadLength - 6, 'x')}) {
        EXPECT_FALSE(DecodePayload(text).has_value()) << text;
    }
}

// Three participants: 0 listens, 1 and 2 send two lines each; every line must reach the two others.
struct Fixture {
    DeliveryLedger ledger{3, {1, 2}, 2};
    Nanos sentAt[2][2] = {{100, 200}, {300, 400}};

    Fixture() {
        for (std::uint32_t slot = 0; slot < 2; ++slot) {
            for (std::uint32_t seq = 0; seq < 2; ++seq) {
                // Sends are recorded by slot, the position in the sender list {1, 2}, but
                // receptions by participant number; slot 0 is participant 1.
                ledger.RecordSent(slot, seq, sentAt[slot][seq]);
            }
        }
    }
    // The payload carries the recorded send time, so the ledger can match it. The sender must be 1
    // or 2, since it indexes sentAt.
    void Deliver(std::uint32_t receiver, std::uint32_t sender, std::uint32_t seq, Nanos at) {
        ledger.RecordReceived(receiver, {sender, seq, sentAt[sender - 1][seq]}, at);
    }
    // Each line arrives 10 + receiver ns after it was sent, and each sender's lines arrive in
    // order. One delivery is left out only if all three skip values match; receiver 99 does not
    // exist, so with it all 8 are made.
    void DeliverAllBut(std::uint32_t skipReceiver, std::uint32_t skipSender,
                       std::uint32_t skipSeq) {
        for (std::uint32_t sender = 1; sender <= 2; ++sender) {
            for (std::uint32_t seq = 0; seq < 2; ++seq) {
                for (std::uint32_t receiver = 0; receiver < 3; ++receiver) {
                    if (receiver != sender &&
                        !(receiver == skipReceiver && sender == skipSender && seq == skipSeq)) {
                        Deliver(receiver, sender, seq, sentAt[sender - 1][seq] + 10 + receiver);
                    }
                }
            }
        }
    }
};

TEST(DeliveryLedger, CompleteRunIsCleanWithItsLatencies) {
    Fixture f;
    f.DeliverAllBut(99, 0, 0);
    ASSERT_TRUE(f.ledger.Complete());
    const DeliverySummary s = f.ledger.Summarize();
    EXPECT_TRUE(s.Clean());
    EXPECT_EQ(s.expected, 8u);
    EXPECT_EQ(s.received, 8u);
    EXPECT_EQ(s.linesReachingAll, 4u);
    // The slowest delivery is sender 1 to participant 2, 10 + 2 ns; dividing by 1e6 gives
    // milliseconds.
    EXPECT_DOUBLE_EQ(s.latency.maxMs, 12 / 1e6);
    // Each line until its last receiver: sender 1's reach participant 2 last (12 ns), sender 2's
    // participant 1 (11 ns).
    EXPECT_DOUBLE_EQ(s.reachAll.p50Ms, 11 / 1e6);
    // The four times sort to 11, 11, 12, 12, so the median by nearest rank is the second, 11.
    EXPECT_DOUBLE_EQ(s.reachAll.maxMs, 12 / 1e6);
}

TEST(DeliveryLedger, EveryFaultIsSeen) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> act;
        // Names the summary field that has to read exactly 1 for this case; the other counters are
        // not compared.
        std::uint64_t DeliverySummary::*counter;
    };
    const Case cases[] = {
        {"one delivery missing", [](Fixture& f) { f.DeliverAllBut(0, 2, 1); },
         &DeliverySummary::lost},
        {"a delivery twice",
         [](Fixture& f) {
             // The full run comes first, so the additional delivery is the only thing wrong.
             f.DeliverAllBut(99, 0, 0);
             f.Deliver(0, 1, 0, 500);
         },
         &DeliverySummary::duplicates},
        {"a line back to its sender",
         [](Fixture& f) {
             f.DeliverAllBut(99, 0, 0);
             f.Deliver(1, 1, 1, 500);
         },
         &DeliverySummary::toSender},
        {"a sender's lines out of order",
         [](Fixture& f) {
             f.Deliver(0, 1, 1, 300);
             f.Deliver(0, 1, 0, 301);
         },
         &DeliverySummary::reordered},
        {"a line never sent",
         [](Fixture& f) {
             f.ledger.RecordReceived(0, {1, 0, 999}, 500);
         },
         &DeliverySummary::foreign},
        {"a listener named as sender",
         [](Fixture& f) {
             // Participant 0 is not in the sender list. The ledger is called directly, as Deliver
             // would index sentAt with 0 - 1.
             f.ledger.RecordReceived(1, {0, 0, 100}, 500);
         },
         &DeliverySummary::foreign},
    };
    for (const Case& c : cases) {
        // A new fixture for each case, so no count carries over.
        Fixture f;
        c.act(f);
        const DeliverySummary s = f.ledger.Summarize();
        EXPECT_EQ(s.*c.counter, 1u) << c.name;
        EXPECT_FALSE(s.Clean()) << c.name;
    }
}

TEST(Percentiles, NearestRank) {
    std::vector<Nanos> samples;
    // Added in falling order, so reading by position without sorting would give wrong values. With
    // samples of 1 to 100 ms, the 90th percentile is the 90th smallest, 90 ms.
    for (Nanos i = 100; i >= 1; --i) {
        samples.push_back(i * kMillisecond);
    }
    const Percentiles p = SummarizeNanos(samples);
    EXPECT_DOUBLE_EQ(p.p50Ms, 50);
    EXPECT_DOUBLE_EQ(p.p90Ms, 90);
    EXPECT_DOUBLE_EQ(p.p99Ms, 99);
    EXPECT_DOUBLE_EQ(p.maxMs, 100);
    // No samples must give zero, not an access to an empty vector.
    std::vector<Nanos> none;
    EXPECT_DOUBLE_EQ(SummarizeNanos(none).maxMs, 0);
}

}  // namespace
}  // namespace bench
