// One end of a test's own connection to (or from) a session: TLS 1.3 through OpenSSL on the socket
// itself, or the bare socket, for tests about the bytes before any TLS. Every wait is a poll with
// a deadline or an end the other side controls, so that a peer that stops cannot hang a test.
// The socket stays its owner's (to bind, reset, half-close and close it); the channel only reads
// and writes it, and makes it non-blocking.
// One reader and one writer may work at once, on two threads (a background heartbeat while a test
// reads): every call into OpenSSL holds one lock, which no wait holds.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "session/tls/fingerprint.h"

namespace parlix::test {

class TlsChannel {
  public:
    using Clock = std::chrono::steady_clock;

    TlsChannel() = default;
    ~TlsChannel();
    TlsChannel(TlsChannel&& other) noexcept;
    TlsChannel& operator=(TlsChannel&& other) noexcept;
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // Reads and writes go to connected `fd` as they are.
    void Bare(int fd);
    // The joiner's handshake on connected `fd`. With `expected`, the host's certificate must
    // have that fingerprint (as the session's own joiner checks it against the search's answer).
    // False when it fails, or when `deadline` passes first.
    bool Connect(int fd, const std::optional<session::Fingerprint>& expected,
                 Clock::time_point deadline);
    // The host's handshake on accepted `fd`, with a host identity's server context.
    bool Accept(int fd, SSL_CTX* context, Clock::time_point deadline);
    // Forgets the socket (its owner closes it) and the TLS state, without a close_notify: the
    // session's own ends leave without one too.
    void Drop();
    bool Encrypted() const { return ssl_ != nullptr; }
    // The other end's certificate, once a handshake is done.
    std::optional<session::Fingerprint> PeerFingerprint() const;

    // The next bytes of the stream (decrypted): how many; 0 when the other end closed, reset or
    // broke TLS; -1 when none came by `deadline` (one already past: only what has arrived).
    long Read(std::span<std::uint8_t> into, Clock::time_point deadline);
    // All of `bytes`, waiting for room for as long as the other end takes them; false on error.
    bool Write(std::span<const std::uint8_t> bytes);
    // As much of `bytes` as goes out without waiting; how much. In TLS a record that is only
    // partly in the socket must be finished with the same bytes: what this call cannot finish
    // the channel keeps, counts as taken, and writes before anything else.
    std::size_t WriteNow(std::span<const std::uint8_t> bytes);
    // Sends a TLS key update (asking the other end to update its keys too, with
    // `requestPeer`), waiting for room; false on error or outside TLS.
    bool UpdateKeys(bool requestPeer);
    // `bytes` as the TLS records of at most `recordSize` bytes each that a write would send,
    // returned instead of sent, so that a test can send many records in one system call (and
    // must then send all of them, in order, before anything else). Empty outside TLS.
    std::vector<std::uint8_t> Seal(std::span<const std::uint8_t> bytes, std::size_t recordSize);

  private:
    bool Handshake(bool joiner, Clock::time_point deadline);
    // Waits for `events` on the socket until `deadline`; false when it passed first.
    bool Wait(short events, Clock::time_point deadline) const;
    // One SSL_write of `bytes` (or a send, bare): > 0 taken, 0 would wait, -1 failed. Sets `want`
    // to the events a wait needs.
    long WriteOnce(std::span<const std::uint8_t> bytes, short& want);
    // Finishes a kept write, waiting (`wait`) or not; false when it failed or is still unfinished.
    bool FinishKept(bool wait);

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    std::atomic<bool> failed_{false};  // the handshake or TLS broke: nothing more goes through
    mutable std::mutex sslMutex_;      // held for every call into OpenSSL
    std::mutex writeMutex_;            // one writer at a time, across its waits
    std::vector<std::uint8_t> kept_;   // a write OpenSSL has begun and must finish
};

}  // namespace parlix::test
