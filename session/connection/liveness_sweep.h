// Heartbeats and silence for every connection of one network thread, from one timer: it wakes
// when the earliest connection is due (but not more often than kSweepSlack apart) and looks at
// each, so that an idle host with many connections wakes a few times a second rather than once
// per connection per interval, and sends a heartbeat only where nothing else went out.
// Network thread only: one per io_context (an Asio service).
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <vector>

namespace parlix::session {

class Connection;

// How much later than due a connection may be looked at.
inline constexpr std::chrono::milliseconds kSweepSlack{500};

class LivenessSweep : public asio::execution_context::service {
  public:
    using Clock = std::chrono::steady_clock;
    static inline asio::execution_context::id id;

    explicit LivenessSweep(asio::execution_context& context);
    // Looks after `connection` from now on, until Unwatch (when it closes); it is first due at
    // `due`.
    void Watch(Connection& connection, Clock::time_point due);
    void Unwatch(Connection& connection);

  private:
    void shutdown() override;
    void Arm(Clock::time_point due);
    void Sweep();

    asio::io_context& io_;
    std::unique_ptr<asio::steady_timer> timer_;
    Clock::time_point armedFor_ = Clock::time_point::max();
    std::vector<Connection*> watched_;  // each knows its place (Connection::sweepIndex_)
};

}  // namespace parlix::session
