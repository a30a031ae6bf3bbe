// The helpers the robustness tests share with the other tests' folders (tests/support/), under
// the short names these tests use, with the clock and the duration literals they all measure in.
#pragma once

#include <chrono>

#include "tests/support/application_guid.h"
#include "tests/support/discovery_socket.h"
#include "tests/support/loopback_session.h"
#include "tests/support/peer_process.h"
#include "tests/support/socket_address.h"
#include "tests/support/wire_peer.h"

namespace parlix::robust {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::Answer;
using test::Discover;
using test::DiscoverySocket;
using test::FreePort;
using test::JoinOutcome;
using test::kApp;
using test::LoopbackSession;
using test::LoopbackSource;
using test::PeerProcess;
using test::PeerProgram;
using test::Received;
using test::WirePeer;

}  // namespace parlix::robust
