#include "session/connection/liveness_sweep.h"

#include <algorithm>

#include "session/connection/connection.h"

namespace parlix::session {

LivenessSweep::LivenessSweep(asio::execution_context& context)
    : asio::execution_context::service(context),
      io_(static_cast<asio::io_context&>(context)),
      timer_(std::make_unique<asio::steady_timer>(io_)) {}

void LivenessSweep::shutdown() {
    // The connections that the context's shutdown destroys must not look for this service.
    for (Connection* connection : watched_) {
        connection->sweepIndex_ = Connection::kNotWatched;
    }
    watched_.clear();
    timer_.reset();
}

void LivenessSweep::Watch(Connection& connection, Clock::time_point due) {
    if (connection.sweepIndex_ != Connection::kNotWatched) {
        return;
    }
    connection.sweepIndex_ = watched_.size();
    watched_.push_back(&connection);
    Arm(due);
}

void LivenessSweep::Unwatch(Connection& connection) {
    std::size_t at = connection.sweepIndex_;
    if (at == Connection::kNotWatched || at >= watched_.size() || watched_[at] != &connection) {
        return;
    }
    watched_[at] = watched_.back();
    watched_[at]->sweepIndex_ = at;
    watched_.pop_back();
    connection.sweepIndex_ = Connection::kNotWatched;
    if (watched_.empty() && timer_) {
        // Nothing left to look at: no wake-up, and no work left on the context for it.
        timer_->cancel();
        armedFor_ = Clock::time_point::max();
    }
}

void LivenessSweep::Arm(Clock::time_point due) {
    if (!timer_) {
        return;
    }
    due = std::max(due, Clock::now() + kSweepSlack);
    if (due >= armedFor_) {
        return;  // it wakes earlier anyway, and looks at every connection then
    }
    armedFor_ = due;
    timer_->expires_at(due);
    timer_->async_wait([this](const asio::error_code& ec) {
        if (!ec) {
            Sweep();
        }
    });
}

void LivenessSweep::Sweep() {
    armedFor_ = Clock::time_point::max();
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    // A connection that closes while it is looked at leaves the list, and the last one takes
    // its place: that one is looked at next.
    for (std::size_t i = 0; i < watched_.size();) {
        Connection* connection = watched_[i];
        auto keep = connection->shared_from_this();  // its handler may drop the last owner
        auto due = connection->CheckLiveness(now);
        if (i < watched_.size() && watched_[i] == connection) {
            if (due) {
                next = std::min(next, *due);
            }
            ++i;
        }
    }
    if (next != Clock::time_point::max()) {
        Arm(next);
    }
}

}  // namespace parlix::session
