// A participant in the root channel that reads everything on a thread of its own and keeps, per
// sender, the chat lines in the order they arrived, and the players it saw destroyed (with when).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/robustness/support_names.h"

namespace parlix::robust {

class Recorder {
  public:
    Recorder(std::uint16_t port, const GUID& instance, DPID root) {
        ok_ = peer_.Connect(port) && (player_ = peer_.JoinAsPlayer(instance, "Recorder")) != 0;
        auto r = peer_.Ask(wire::RequestOp::AddPlayerToGroup, root, player_);
        ok_ = ok_ && r && r->result == DP_OK;
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested() && !peer_.IsClosed()) {
                auto f = peer_.Read(100ms);
                if (!f) {
                    continue;
                }
                std::lock_guard lock(mutex_);
                if (auto* c = f->As<wire::Chat>()) {
                    lines_[c->from].emplace_back(c->text);
                } else if (auto* d = f->As<wire::PlayerDestroyed>()) {
                    destroyed_[d->id] = Clock::now();
                }
            }
        });
    }
    bool Ok() const { return ok_; }
    bool Connected() const { return !peer_.IsClosed(); }
    std::vector<std::string> LinesFrom(DPID sender) {
        std::lock_guard lock(mutex_);
        return lines_[sender];
    }
    std::size_t CountFrom(DPID sender) {
        std::lock_guard lock(mutex_);
        return lines_[sender].size();
    }
    std::optional<Clock::time_point> DestroyedAt(DPID player) {
        std::lock_guard lock(mutex_);
        auto it = destroyed_.find(player);
        return it == destroyed_.end() ? std::nullopt : std::optional(it->second);
    }

  private:
    WirePeer peer_;
    DPID player_ = 0;
    bool ok_ = false;
    std::mutex mutex_;
    std::map<DPID, std::vector<std::string>> lines_;
    std::map<DPID, Clock::time_point> destroyed_;
    std::jthread thread_;
};

// Waits until `done` holds or `limit` passes; whether it held.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// "prefix 0", "prefix 1", ... as sent, for comparing what arrived.
inline std::vector<std::string> Numbered(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(prefix + std::to_string(i));
    }
    return out;
}

}  // namespace parlix::robust
