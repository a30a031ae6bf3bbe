// One participant of the channel under load, whatever protocol it speaks. The workload drives
// every system through this face, so that only the adapter behind it differs. Used from the event
// loop's thread only (a Parlix participant may be joined on another thread before it is handed to
// the loop).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "bench/clock.h"
#include "bench/event_loop.h"

namespace bench {

class Participant {
  public:
    // Called for every chat line delivered to this participant, with the time it was read.
    using LineHandler = std::function<void(std::string_view text, Nanos at)>;

    virtual ~Participant() = default;

    // Registers with the loop and begins (or finishes) joining the channel.
    virtual void Attach(EventLoop& loop) = 0;
    virtual bool Joined() const = 0;
    // The server has answered this participant's connection (or the attempt failed): it no longer
    // counts against the generator's cap on connections in their handshake.
    virtual bool Answered() const { return Joined() || !Failure().empty(); }
    // Set with a reason once the participant cannot go on (refused, disconnected).
    virtual const std::string& Failure() const = 0;
    // Hands one line to the channel; false when the system takes no more just now.
    virtual bool Send(std::string_view text) = 0;
    // Leaves the channel and the loop.
    virtual void Detach(EventLoop& loop) = 0;

    void OnLine(LineHandler handler) { onLine_ = std::move(handler); }

  protected:
    LineHandler onLine_;
};

}  // namespace bench
