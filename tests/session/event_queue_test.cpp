// The local event queue at its byte bound: chat lines that do not fit are dropped and the drops
// reported on the diagnostic log (at once, then at most once per interval with the count since
// the last report); other events are refused, never dropped, and the session's loss always fits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "session/base/diagnostic_log.h"
#include "session/view/event_queue.h"

namespace parlix::session {
namespace {

using ::testing::ElementsAre;
using Push = EventQueue::PushResult;

Delivery ChatTo(DPID to, std::string text) {
    return {event::Chat{1, 0, 0, to, std::move(text)}, to};
}

// The lines of `text` that report drops.
std::vector<std::string> DropReports(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(start, end - start);
        if (line.find("dropped") != std::string::npos) {
            out.push_back(line.substr(0, line.find(':', line.find(' ') + 1)));
        }
        start = end + 1;
    }
    return out;
}

TEST(EventQueue, DroppedChatLinesAreReportedAtMostOncePerIntervalWithTheCountSinceTheLast) {
    std::chrono::steady_clock::time_point now{};
    EventQueue queue(2 * (kQueuedEventCost + 4), [&now] { return now; });
    ASSERT_EQ(queue.Push(ChatTo(2, "one!")), Push::Queued);
    ASSERT_EQ(queue.Push(ChatTo(2, "two!")), Push::Queued);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(queue.Push(ChatTo(2, "lost")), Push::Dropped);  // reported at once
    now += std::chrono::seconds(1);
    EXPECT_EQ(queue.Push(ChatTo(2, "lost")), Push::Dropped);
    EXPECT_EQ(queue.Push(ChatTo(2, "lost")), Push::Dropped);
    now += kDropReportInterval;
    EXPECT_EQ(queue.Push(ChatTo(2, "lost")), Push::Dropped);  // the three since the last report
    now += std::chrono::seconds(1);
    EXPECT_EQ(queue.Push(ChatTo(2, "lost")), Push::Dropped);  // waits for the next interval
    FlushReports();
    EXPECT_THAT(DropReports(::testing::internal::GetCapturedStderr()),
                ElementsAre("parlix: 1 chat line(s) dropped", "parlix: 3 chat line(s) dropped"));

    // Any other event is refused instead, for its caller to act on; the loss always fits.
    EXPECT_EQ(queue.Push(Delivery{event::PlayerDestroyed{7}, 2}), Push::Overflow);
    EXPECT_EQ(queue.Push(Delivery{event::PlayerDestroyed{7}, 2}, true), Push::Queued);
    queue.PushSessionLost();
    std::vector<std::size_t> kinds;
    while (auto d = queue.Take()) {
        kinds.push_back(d->event.index());
    }
    EXPECT_THAT(kinds, ElementsAre(Event(event::Chat{}).index(), Event(event::Chat{}).index(),
                                   Event(event::PlayerDestroyed{}).index(),
                                   Event(event::SessionLost{}).index()));
}

}  // namespace
}  // namespace parlix::session
