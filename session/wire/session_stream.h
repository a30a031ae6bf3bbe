// One participant's numbered session frames, both ways (see "Resuming" in wire.h): the frames
// this end sent that the other has not acknowledged yet, kept so that a resume can send them
// again, and the count of the other's frames handled here, which Acks report. Bounded: what is
// kept counts its bytes like a connection's backlog, and Keep says when it passes the limit.
// Plain data: one thread (the network thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "session/wire/frame_queue.h"
#include "session/wire/wire.h"

namespace parlix::session {

// 128 random bits from the system's generator; nothing when it fails (the place is then not kept).
std::optional<wire::ResumeSecret> NewResumeSecret();

class SessionStream {
  public:
    // An Ack goes out once this many frames are unacknowledged, or AckDelay after the first.
    static constexpr std::uint64_t kAckEvery = 256;

    explicit SessionStream(std::size_t limit) : limit_(limit) {}

    // A session frame sent: it is number Sent() from now on. False when the frames kept pass the
    // limit (the frame is kept all the same; the owner decides what that costs).
    bool Keep(wire::SharedBytes frame);
    // The other end has handled `count` of our frames: those up to it are let go. False when the
    // count goes back or past what was sent (a broken or hostile peer).
    bool Acknowledge(std::uint64_t count);
    // For a resume: the kept frames after `count`, which the other end missed, in order; nothing
    // when `count` is below what it acknowledged before or above Sent().
    std::optional<std::vector<wire::SharedBytes>> After(std::uint64_t count) const;
    // Gives up keeping: nothing can be resumed from here on (Resumable() is false).
    void Abandon();
    bool Resumable() const { return resumable_; }

    std::uint64_t Sent() const { return sent_; }
    std::uint64_t Acknowledged() const { return acknowledged_; }
    std::size_t KeptFrames() const { return kept_.size(); }
    std::size_t KeptBytes() const { return keptBytes_; }

    // The receiving side: one more of the other's frames handled.
    void Received() { ++received_; }
    std::uint64_t ReceivedCount() const { return received_; }
    // Whether an Ack is due now (kAckEvery reached), or pending at all (some frame unreported).
    bool AckDue() const { return received_ - reported_ >= kAckEvery; }
    bool AckPending() const { return received_ != reported_; }
    // The Ack to send now; what it reports is no longer pending.
    wire::Ack TakeAck() {
        reported_ = received_;
        return wire::Ack{received_};
    }
    // After a resume: the other end has all up to `count` (its Resumed or Resume said so).
    void ReportedUpTo(std::uint64_t count) { reported_ = count; }

  private:
    std::size_t limit_;
    FrameQueue kept_;  // numbers acknowledged_ + 1 ... sent_
    std::size_t keptBytes_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t acknowledged_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t reported_ = 0;
    bool resumable_ = true;
};

}  // namespace parlix::session
