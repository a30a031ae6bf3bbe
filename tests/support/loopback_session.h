// A session port of a test's own on 127.0.0.1, and the service settings that keep a session on
// loopback and on that port, for the tests that host one (in this process or in a child).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace parlix::test {

// A port free on 127.0.0.1 for both UDP and TCP a moment ago, picked at random below the
// ephemeral range, so that tests running in parallel each get their own session port. Throws
// std::runtime_error when none is found.
std::uint16_t FreePort();

// The settings that keep a session on 127.0.0.1:port: PARLIX_PORT, PARLIX_SEARCH and PARLIX_BIND.
std::map<std::string, std::string> LoopbackSession(std::uint16_t port);

}  // namespace parlix::test
