// A participant made through IDirectPlay4A alone (the real service, in this process), pointed at
// a host of the test's own on loopback: the joiner that hostile peers must never keep out.
#pragma once

#include <cstdlib>
#include <string>

#include "tests/session/session_fixture.h"

namespace parlix::robust {

// Points this process's service objects at the host on `port` of 127.0.0.1.
inline void SearchOnLoopback(std::uint16_t port) {
    setenv("PARLIX_PORT", std::to_string(port).c_str(), 1);
    setenv("PARLIX_SEARCH", "127.0.0.1", 1);
    setenv("PARLIX_BIND", "127.0.0.1", 1);
}

using RealPeer = parlix::test::Peer;
using parlix::test::Msg;

}  // namespace parlix::robust
