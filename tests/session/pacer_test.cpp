// The token bucket that paces every source, on a clock the test steps: what it holds at the start,
// how it refills and where it stops, the debt an action paid afterwards leaves, and a wait that
// never ends before its unit is there.
#include <gtest/gtest.h>

#include <chrono>

#include "session/base/pacer.h"

namespace parlix::test {
namespace {

using namespace std::chrono_literals;
using session::Pacer;

TEST(Pacer, EachBucketRefillsAtItsRateUpToItsBurst) {
    struct Case {
        const char* what;
        double rate;
        double burst;
        double taken;  // at the start
        Pacer::Clock::duration later;
        double asked;
        Pacer::Clock::duration wait;
        bool full;
    } cases[] = {
        {"a new bucket holds its burst", 10, 20, 0, 0s, 20, 0s, true},
        {"one more than the burst waits a unit's time", 10, 20, 0, 0s, 21, 100ms, true},
        {"taken empty, a unit's time", 10, 20, 20, 0s, 1, 100ms, false},
        {"half a second gives back five", 10, 20, 20, 500ms, 5, 0s, false},
        {"but not six", 10, 20, 20, 500ms, 6, 100ms, false},
        {"idle for an hour, the burst and no more", 10, 20, 20, 1h, 21, 100ms, true},
        {"ten in debt waits for eleven", 10, 20, 30, 0s, 1, 1100ms, false},
        {"the debt is paid off by the clock", 10, 20, 30, 1s, 1, 100ms, false},
        {"a burst below one counts as one", 1, 0, 0, 0s, 1, 0s, true},
        {"so a second unit waits", 1, 0, 0, 0s, 2, 1s, true},
        {"a rate of 0 never waits", 0, 0, 1e9, 0s, 1e9, 0s, true},
    };
    const auto start = Pacer::Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pacer pacer(c.rate, c.burst, start);
        if (c.taken > 0) {
            pacer.Take(c.taken, start);
        }
        EXPECT_EQ(pacer.Full(start + c.later), c.full);
        EXPECT_EQ(pacer.WaitFor(c.asked, start + c.later), c.wait);
    }
}

// The wait is rounded up to the clock's tick: asked again when it is over, the unit is there; a
// tick earlier, it is not yet.
TEST(Pacer, AWaitEndsWhenTheUnitIsThereNotBefore) {
    const auto start = Pacer::Clock::now();
    for (double rate : {3.0, 7.0, 10.0, 262144.0}) {
        SCOPED_TRACE(rate);
        Pacer pacer(rate, 1, start);
        pacer.Take(1, start);
        const auto wait = pacer.WaitFor(1, start);
        ASSERT_GT(wait, 0s);

        Pacer early(rate, 1, start);
        early.Take(1, start);
        EXPECT_GT(early.WaitFor(1, start + wait - 1ns), 0s);
        EXPECT_EQ(pacer.WaitFor(1, start + wait), 0s);
    }
}

}  // namespace
}  // namespace parlix::test
