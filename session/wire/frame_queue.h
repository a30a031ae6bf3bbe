// The frames waiting on one connection, in order: the shared bytes of each (nothing copied per
// connection). Unlike std::deque it holds no memory while empty, so an idle connection of a
// large session costs nothing here, and it gives back what a burst made it grow to once drained.
#pragma once

#include <cstddef>
#include <vector>

#include "session/wire/wire.h"

namespace parlix::session {

class FrameQueue {
  public:
    using const_iterator = std::vector<wire::SharedBytes>::const_iterator;

    bool empty() const { return head_ == frames_.size(); }
    std::size_t size() const { return frames_.size() - head_; }
    const wire::SharedBytes& front() const { return frames_[head_]; }
    const_iterator begin() const { return frames_.begin() + static_cast<std::ptrdiff_t>(head_); }
    const_iterator end() const { return frames_.end(); }

    void push_back(wire::SharedBytes frame) { frames_.push_back(std::move(frame)); }
    void pop_front() {
        frames_[head_++].reset();
        if (head_ == frames_.size()) {
            clear();
        } else if (head_ >= kCompactAfter && 2 * head_ >= frames_.size()) {
            // Half of it is written: move the rest to the front, so that it does not grow forever
            // under a steady flow.
            frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        head_ = 0;
        if (frames_.capacity() > kKeptCapacity) {
            std::vector<wire::SharedBytes>().swap(frames_);
        } else {
            frames_.clear();
        }
    }

  private:
    static constexpr std::size_t kCompactAfter = 64;
    static constexpr std::size_t kKeptCapacity = 16;

    std::vector<wire::SharedBytes> frames_;
    std::size_t head_ = 0;  // the first frame not yet written
};

}  // namespace parlix::session
