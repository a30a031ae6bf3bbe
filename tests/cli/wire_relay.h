// A relay on one 127.0.0.1 port between participants and a host on another: it forwards the UDP
// searches and answers and the TCP connections, and records every byte the connections carry,
// each way. A participant that searches the relay joins through it, since a join goes to the
// address and port that its search reached. An answer may be rewritten on its way back (a
// stand-in that says something else than the host). Its own thread; the accessors are safe from
// the test's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "tests/cli/loopback_socket.h"

namespace parlix::testing {

class WireRelay {
  public:
    using AnswerRewrite = std::function<ByteString(std::span<const std::uint8_t>)>;

    // The bytes of one TCP connection through the relay.
    struct Capture {
        ByteString fromJoiner;
        ByteString fromHost;
        bool ended = false;  // both ends have closed
    };

    // Forwards to the host at 127.0.0.1:hostPort (its UDP and TCP ports). Port() is 0 when the
    // relay could not bind.
    explicit WireRelay(std::uint16_t hostPort, AnswerRewrite rewrite = {});
    ~WireRelay();
    WireRelay(const WireRelay&) = delete;
    WireRelay& operator=(const WireRelay&) = delete;

    std::uint16_t Port() const { return port_; }
    std::vector<Capture> Captures() const;
    // The link breaks: every connection through the relay is reset at both ends. Returns once
    // done (or after a second, when the relay's thread does not get to it).
    void Cut();
    // While held, a new connection is taken and left unanswered, as over a link that is down;
    // letting go resets those so taken and forwards the next ones again.
    void Hold(bool held);

  private:
    struct Pair;
    struct Search;
    void Run(std::stop_token stop);
    void AcceptOne();
    void ForwardSearch();
    void ForwardAnswer(Search& search);
    // Moves what one end sent to the other; an end that closes or fails ends its way (or both).
    void Pump(Pair& pair, bool fromJoiner);
    // On the relay's thread: what Cut and Hold asked for.
    void Obey();

    std::uint16_t hostPort_;
    AnswerRewrite rewrite_;
    std::uint16_t port_ = 0;
    OwnedFd udp_;
    OwnedFd listener_;
    std::vector<std::unique_ptr<Search>> searches_;  // one upstream socket per searcher
    std::vector<std::unique_ptr<Pair>> pairs_;
    mutable std::mutex mutex_;  // guards captures_
    std::vector<Capture> captures_;
    std::atomic<unsigned> cutsAsked_{0};
    std::atomic<unsigned> cutsDone_{0};
    std::atomic<bool> held_{false};
    std::vector<OwnedFd> parked_;  // taken while held
    std::jthread thread_;
};

}  // namespace parlix::testing
