// One end's TLS 1.3 state, run by OpenSSL on the connection's own non-blocking socket: no memory
// BIO pair and no stream buffers of its own between OpenSSL and the socket, so that an idle
// connection holds only OpenSSL's session state (its record buffers are freed between records).
// The caller waits for the socket as each call says, and calls again.
// Network thread only.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "session/fingerprint.h"

namespace parlix::session {

enum class TlsStatus {
    Done,       // the call did what it was asked
    WantRead,   // wait until the socket is readable, then call again
    WantWrite,  // wait until the socket is writable, then call again
    Ended,      // the other end closed the connection (with or without close_notify)
    Reset,      // the other end reset the connection
    Failed,     // TLS broke or the socket failed: `Error()` says how
};

struct TlsResult {
    TlsStatus status = TlsStatus::Done;
    std::size_t bytes = 0;
};

class TlsSession {
  public:
    enum class End { Host, Joiner };
    // `expected`: for a joiner, the fingerprint the host's certificate must have.
    TlsSession(SSL_CTX* context, int fd, End end, std::optional<Fingerprint> expected);
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    TlsResult Handshake();
    // Decrypted bytes into `into`: Done with how many (at least one).
    TlsResult Read(std::span<std::uint8_t> into);
    // One record of all of `bytes` (at most 16 KiB): Done once it is all taken. After WantRead or
    // WantWrite the record is already made and partly sent: call again with the same number of
    // bytes (the same content, possibly at another address) to finish it.
    TlsResult Write(std::span<const std::uint8_t> bytes);

    // The host's certificate as the joiner saw it, once the handshake has looked at it.
    const std::optional<Fingerprint>& Presented() const { return presented_; }
    const std::optional<Fingerprint>& Expected() const { return expected_; }
    // Why the last call failed.
    const std::string& Error() const { return error_; }

  private:
    TlsResult Outcome(int returned);
    static int VerifyLeaf(int preverified, X509_STORE_CTX* store);

    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    std::unique_ptr<SSL, SslFree> ssl_;
    std::optional<Fingerprint> expected_;
    std::optional<Fingerprint> presented_;
    std::string error_;
};

}  // namespace parlix::session
