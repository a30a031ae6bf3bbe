// A participant made through IDirectPlay4A alone (the real service, in this process), pointed at
// a host of the test's own on loopback: the joiner that hostile peers must never keep out.
#pragma once

#include <cstdint>

#include "session/settings/settings.h"
#include "tests/session/session_fixture.h"

namespace parlix::robust {

// The settings of this process's service objects that reach the host on `port` of 127.0.0.1.
inline session::Settings SearchOnLoopback(std::uint16_t port) {
    return test::LoopbackSettings(port);
}

// Lifts the per-source pacing of a host this process opens (see WithoutSourcePacing).
inline session::Settings LiftSourcePacing(session::Settings settings) {
    settings.connectionRate = 0;
    settings.joinRate = 0;
    settings.requestRate = 0;
    settings.chatRate = 0;
    settings.fanOutBudget = 0;
    settings.inputRate = 0;
    settings.connectionRatePer48 = 0;
    return settings;
}

using RealPeer = parlix::test::Peer;
using parlix::test::Msg;

}  // namespace parlix::robust
