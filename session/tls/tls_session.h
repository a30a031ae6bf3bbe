// One end's TLS 1.3 state, run by OpenSSL on the connection's own non-blocking socket: no memory
// BIO pair and no stream buffers of its own between OpenSSL and the socket, so that an idle
// connection holds only OpenSSL's session state (its record buffers are freed between records).
// The caller waits for the socket as each call says, and calls again.
// Input comes in turns: within one turn OpenSSL is handed at most a few whole records and bytes
// from the socket (a peer's stream of tiny records or key updates cannot keep one call busy), and
// the session counts the records and key updates it received, for the caller to pace and limit.
// Network thread only.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "session/tls/fingerprint.h"

namespace parlix::session {

enum class TlsStatus {
    Done,       // the call did what it was asked
    WantRead,   // wait until the socket is readable, then call again
    WantWrite,  // wait until the socket is writable, then call again
    Ended,      // the other end closed the connection (with or without close_notify)
    // (WantRead can also mean that the turn's input is used up: see TurnSpent.)
    Reset,   // the other end reset the connection
    Failed,  // TLS broke or the socket failed: `Error()` says how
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

    // A new turn: from now on OpenSSL gets at most `records` more records (whole, but for the
    // last one begun) and `bytes` more bytes from the socket until the next turn.
    void NewTurn(unsigned records, std::size_t bytes);
    // The last WantRead came from the turn's allowance, not from an empty socket: call again in
    // the next turn rather than waiting for the socket.
    bool TurnSpent() const { return inbound_.spent; }
    // Whether OpenSSL holds bytes it has read and not yet handled: after a record without data
    // (a key update that asked for one back) it may stop with the next record already read.
    bool HasPending() const { return ssl_ && SSL_has_pending(ssl_.get()) == 1; }
    // What arrived since the last call: records begun (each weighed 1 + its length / 1 KiB, so
    // that large ones cost what their decryption does), and key updates the other end sent.
    double TakeRecordWeight() { return std::exchange(inbound_.weight, 0.0); }
    unsigned TakeKeyUpdates() { return std::exchange(inbound_.keyUpdates, 0u); }

    // The host's certificate as the joiner saw it, once the handshake has looked at it.
    const std::optional<Fingerprint>& Presented() const { return presented_; }
    const std::optional<Fingerprint>& Expected() const { return expected_; }
    // Why the last call failed.
    const std::string& Error() const { return error_; }

    // Where the socket's bytes stand in the record layer, as they go to OpenSSL: the reader
    // hands out at most the rest of the current record and the next record's header, so it
    // knows every record's length before OpenSSL does.
    struct Inbound {
        int fd = -1;
        std::uint8_t header[5] = {};
        std::size_t headerFill = 0;  // bytes of the next record's header read
        std::size_t bodyLeft = 0;    // bytes of the current record still to come
        unsigned turnRecords = 0;    // records this turn may still begin
        std::size_t turnBytes = 0;   // bytes this turn may still read
        bool spent = false;
        double weight = 0;
        unsigned keyUpdates = 0;
    };

  private:
    TlsResult Outcome(int returned);
    static void OnMessage(int writing, int version, int contentType, const void* buffer,
                          std::size_t length, SSL* ssl, void* self);
    static int VerifyLeaf(int preverified, X509_STORE_CTX* store);

    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    Inbound inbound_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::optional<Fingerprint> expected_;
    std::optional<Fingerprint> presented_;
    std::string error_;
};

}  // namespace parlix::session
