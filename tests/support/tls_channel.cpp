#include "tests/support/tls_channel.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>

#include "session/tls/tls_identity.h"

namespace parlix::test {
namespace {

using namespace std::chrono_literals;

// OpenSSL writes a socket with write(2), which raises SIGPIPE once the other end is gone; a test
// wants the failed write instead (as its bare sends get with MSG_NOSIGNAL).
void IgnoreSigpipe() {
    static const bool ignoring = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignoring;
}

// TLS 1.3 only, like the session's own ends. The host's certificate is self-signed: no authority
// vouches for it, its fingerprint does, and Connect checks that before a byte of the protocol
// goes out.
SSL_CTX* JoinerContext() {
    static SSL_CTX* const context = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
        return c;
    }();
    return context;
}

}  // namespace

TlsChannel::~TlsChannel() {
    Drop();
}

TlsChannel::TlsChannel(TlsChannel&& other) noexcept
    : fd_(other.fd_),
      ssl_(other.ssl_),
      failed_(other.failed_.load()),
      kept_(std::move(other.kept_)) {
    other.fd_ = -1;
    other.ssl_ = nullptr;
}

TlsChannel& TlsChannel::operator=(TlsChannel&& other) noexcept {
    if (this != &other) {
        Drop();
        std::swap(fd_, other.fd_);
        std::swap(ssl_, other.ssl_);
        failed_ = other.failed_.load();
        kept_ = std::move(other.kept_);
    }
    return *this;
}

void TlsChannel::Bare(int fd) {
    Drop();
    fd_ = fd;
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

bool TlsChannel::Connect(int fd, const std::optional<session::Fingerprint>& expected,
                         Clock::time_point deadline) {
    Bare(fd);
    IgnoreSigpipe();
    ssl_ = SSL_new(JoinerContext());
    if (!ssl_ || !Handshake(true, deadline) || (expected && PeerFingerprint() != expected)) {
        failed_ = true;
        return false;
    }
    return true;
}

bool TlsChannel::Accept(int fd, SSL_CTX* context, Clock::time_point deadline) {
    Bare(fd);
    IgnoreSigpipe();
    ssl_ = SSL_new(context);
    if (!ssl_ || !Handshake(false, deadline)) {
        failed_ = true;
        return false;
    }
    return true;
}

bool TlsChannel::Handshake(bool joiner, Clock::time_point deadline) {
    SSL_set_fd(ssl_, fd_);
    // A write that waits is finished from a copy (WriteNow), one record at a time.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The session's ends close without close_notify: an end of stream is a close, not an error.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    while (true) {
        short want = POLLIN;
        {
            std::lock_guard lock(sslMutex_);
            ERR_clear_error();
            int r = joiner ? SSL_connect(ssl_) : SSL_accept(ssl_);
            if (r == 1) {
                return true;
            }
            switch (SSL_get_error(ssl_, r)) {
                case SSL_ERROR_WANT_READ:
                    break;
                case SSL_ERROR_WANT_WRITE:
                    want = POLLOUT;
                    break;
                default:
                    ERR_clear_error();
                    return false;
            }
        }
        if (!Wait(want, deadline)) {
            return false;
        }
    }
}

void TlsChannel::Drop() {
    std::lock_guard lock(sslMutex_);
    if (ssl_) {
        SSL_free(ssl_);  // the socket is its owner's (SSL_set_fd does not close it)
    }
    ssl_ = nullptr;
    fd_ = -1;
    failed_ = false;
    kept_.clear();
}

std::optional<session::Fingerprint> TlsChannel::PeerFingerprint() const {
    std::lock_guard lock(sslMutex_);
    X509* certificate = ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr;
    if (!certificate) {
        return std::nullopt;
    }
    return session::CertificateFingerprint(certificate);
}

bool TlsChannel::Wait(short events, Clock::time_point deadline) const {
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
        pollfd p{fd_, events, 0};
        int r = poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r != 0;  // ready, hung up or failed: the next call says which
    }
}

long TlsChannel::Read(std::span<std::uint8_t> into, Clock::time_point deadline) {
    if (fd_ < 0 || failed_) {
        return 0;
    }
    // Reading first and polling only when nothing is there: what OpenSSL has already taken
    // from the socket (SSL_pending) would never wake a poll.
    while (true) {
        short want = POLLIN;
        {
            std::lock_guard lock(sslMutex_);
            if (!ssl_) {
                ssize_t n = recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
                if (n > 0) {
                    return n;
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    return 0;  // end of stream or reset
                }
            } else {
                ERR_clear_error();
                int n = SSL_read(ssl_, into.data(),
                                 static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX)));
                if (n > 0) {
                    return n;
                }
                switch (SSL_get_error(ssl_, n)) {
                    case SSL_ERROR_WANT_READ:
                        break;
                    case SSL_ERROR_WANT_WRITE:
                        want = POLLOUT;
                        break;
                    case SSL_ERROR_SSL:  // bytes that are no TLS record, or a forged one
                        failed_ = true;
                        ERR_clear_error();
                        return 0;
                    default:  // end of stream, or reset
                        ERR_clear_error();
                        return 0;
                }
            }
        }
        if (!Wait(want, deadline)) {
            return -1;
        }
    }
}

long TlsChannel::WriteOnce(std::span<const std::uint8_t> bytes, short& want) {
    want = POLLOUT;
    std::lock_guard lock(sslMutex_);
    if (fd_ < 0 || failed_) {
        return -1;
    }
    if (!ssl_) {
        ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            return n;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    }
    ERR_clear_error();
    int n = SSL_write(ssl_, bytes.data(),
                      static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)));
    if (n > 0) {
        return n;
    }
    switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_WRITE:
            return 0;
        case SSL_ERROR_WANT_READ:
            want = POLLIN;
            return 0;
        case SSL_ERROR_SSL:
            failed_ = true;
            ERR_clear_error();
            return -1;
        default:
            ERR_clear_error();
            return -1;
    }
}

bool TlsChannel::FinishKept(bool wait) {
    while (!kept_.empty()) {
        short want = POLLOUT;
        long n = WriteOnce(kept_, want);
        if (n < 0) {
            return false;
        }
        if (n > 0) {
            kept_.erase(kept_.begin(), kept_.begin() + n);
            continue;
        }
        if (!wait) {
            return false;
        }
        // In slices: a wait for input belongs to the reader, which may take it first.
        Wait(want, Clock::now() + 1s);
    }
    return true;
}

bool TlsChannel::UpdateKeys(bool requestPeer) {
    std::lock_guard writer(writeMutex_);
    if (!FinishKept(true)) {
        return false;
    }
    {
        std::lock_guard lock(sslMutex_);
        if (!ssl_ || failed_ ||
            SSL_key_update(
                ssl_, requestPeer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
            ERR_clear_error();
            return false;
        }
    }
    // The update goes out with the next handshake step, which may have to wait for room.
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
        short want = POLLOUT;
        {
            std::lock_guard lock(sslMutex_);
            ERR_clear_error();
            int r = SSL_do_handshake(ssl_);
            if (r == 1) {
                return true;
            }
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ) {
                want = POLLIN;
            } else if (e != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return false;
            }
        }
        Wait(want, Clock::now() + 100ms);
    }
    return false;
}

std::vector<std::uint8_t> TlsChannel::Seal(std::span<const std::uint8_t> bytes,
                                           std::size_t recordSize) {
    std::lock_guard writer(writeMutex_);
    std::lock_guard lock(sslMutex_);
    std::vector<std::uint8_t> sealed;
    if (!ssl_ || failed_ || !kept_.empty() || recordSize == 0) {
        return sealed;
    }
    // The records go to memory for as long as they are made; the socket's BIO comes back after.
    BIO* socket = SSL_get_wbio(ssl_);
    BIO* memory = BIO_new(BIO_s_mem());
    BIO_up_ref(socket);
    SSL_set0_wbio(ssl_, memory);
    for (std::size_t at = 0; at < bytes.size(); at += recordSize) {
        std::size_t size = std::min(recordSize, bytes.size() - at);
        if (SSL_write(ssl_, bytes.data() + at, static_cast<int>(size)) <= 0) {
            ERR_clear_error();
            failed_ = true;
            break;
        }
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(memory, &data);
    sealed.assign(data, data + size);
    SSL_set0_wbio(ssl_, socket);
    return sealed;
}

bool TlsChannel::Write(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(writeMutex_);
    if (!FinishKept(true)) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        short want = POLLOUT;
        long n = WriteOnce(bytes.subspan(done), want);  // a retry passes the same bytes
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            Wait(want, Clock::now() + 1s);
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t TlsChannel::WriteNow(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(writeMutex_);
    if (!FinishKept(false)) {
        return 0;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        short want = POLLOUT;
        long n = WriteOnce(bytes.subspan(done), want);
        if (n < 0) {
            break;
        }
        if (n == 0) {
            if (ssl_) {  // OpenSSL has begun these bytes' record: they go out before any other
                kept_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end());
                done = bytes.size();
            }
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace parlix::test
