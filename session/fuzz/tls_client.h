// A joiner's TLS 1.3 client for the admission fuzzer: OpenSSL on the non-blocking socket itself,
// moved on one step at a time by its caller and never waiting, so that the host can run on the
// same thread between any two steps. It offers either what a joiner offers (TLS 1.3 only) or
// TLS 1.2 alone (which the host must refuse). It trusts no certificate by itself: the caller
// compares the host's fingerprint once the handshake is done.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "session/tls/fingerprint.h"

namespace parlix::fuzz {

class TlsClient {
  public:
    enum class Offer { Tls13, Tls12Only };
    enum class Step {
        Done,     // the handshake is complete
        Pending,  // it waits for the host
        Failed    // the host ended it (an alert, or it closed the connection)
    };
    enum class Io {
        Moved,    // `n` bytes went through
        Blocked,  // nothing to do until the host moves
        Closed,   // the host closed the connection (in order or by a reset)
        Broken    // the host's bytes are not a TLS stream
    };
    struct Result {
        Io io;
        std::size_t n = 0;
    };

    // `fd` stays the caller's: it is neither closed nor shut down here.
    TlsClient(int fd, Offer offer);

    Step Handshake();
    bool HandshakeDone() const;
    Result Write(std::span<const std::uint8_t> bytes);
    Result Read(std::span<std::uint8_t> into);
    // A TLS close_notify, before the caller ends its sending side.
    void SendCloseNotify();
    enum class Update {
        Sent,     // on the socket
        Pending,  // the socket would not take it: it goes with a later write, if any
        Refused   // OpenSSL made none (before the handshake, or with a write to retry)
    };
    // A TLS 1.3 key update, asking the host to update its keys too with `askPeer`.
    Update SendKeyUpdate(bool askPeer);

    // Once the handshake is done.
    int ProtocolVersion() const;
    std::optional<session::Fingerprint> PeerFingerprint() const;
    // Bytes read and written on the socket so far, handshake included: whether a step moved.
    std::uint64_t Traffic() const;

  private:
    struct Free {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    Result Outcome(int returned);
    std::unique_ptr<SSL, Free> ssl_;
};

}  // namespace parlix::fuzz
