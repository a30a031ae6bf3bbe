// A participant made through IDirectPlay4A alone (the real service, in this process), pointed at
// a host of the test's own on loopback: the joiner that hostile peers must never keep out.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/session/session_fixture.h"
#include "tests/support/loopback_session.h"

namespace parlix::robust {

// Points this process's service objects at the host on `port` of 127.0.0.1.
inline void SearchOnLoopback(std::uint16_t port) {
    for (const auto& [name, value] : test::LoopbackSession(port)) {
        setenv(name.c_str(), value.c_str(), 1);
    }
}

// Settings of this process's service objects for one test; restored when it ends, so that the
// tests of one run do not leak settings into each other (nor into the hosts they start).
class ScopedSettings {
  public:
    ScopedSettings() = default;
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;
    ~ScopedSettings() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }
    void Set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
    // Lifts the per-source pacing of a host this process opens (see WithoutSourcePacing).
    void LiftSourcePacing() {
        for (const char* name : {"PARLIX_CONNECTION_RATE", "PARLIX_JOIN_RATE",
                                 "PARLIX_REQUEST_RATE", "PARLIX_CHAT_RATE", "PARLIX_FANOUT_BUDGET",
                                 "PARLIX_INPUT_RATE", "PARLIX_CONNECTION_RATE_PER_48"}) {
            Set(name, "0");
        }
    }
    // Points this process's service objects at the host on `port` of 127.0.0.1.
    void SearchOnLoopback(std::uint16_t port) {
        for (const auto& [name, value] : test::LoopbackSession(port)) {
            Set(name, value);
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using RealPeer = parlix::test::Peer;
using parlix::test::Msg;

}  // namespace parlix::robust
