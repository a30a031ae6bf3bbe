#include "session/tls_session.h"

#include "session/tls_identity.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace parlix::session {
namespace {

// Where a session finds its TlsSession from inside OpenSSL's verify callback.
int SessionIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a connection the peer
// has reset; a library must not take over the program's signals, so this one sends with
// MSG_NOSIGNAL. The descriptor stays the connection's own.
int DescriptorOf(BIO* bio) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int SocketWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(DescriptorOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

int SocketRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(DescriptorOf(bio), data, static_cast<std::size_t>(size), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

long SocketControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int SocketCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* SocketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "parlix socket");
        BIO_meth_set_write(m, SocketWrite);
        BIO_meth_set_read(m, SocketRead);
        BIO_meth_set_ctrl(m, SocketControl);
        BIO_meth_set_create(m, SocketCreate);
        return m;
    }();
    return method;
}

std::string TakeOpenSslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) {
        return "unknown TLS error";
    }
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

}  // namespace

TlsSession::TlsSession(SSL_CTX* context, int fd, End end, std::optional<Fingerprint> expected)
    : ssl_(SSL_new(context)), expected_(expected) {
    if (!ssl_) {
        error_ = TakeOpenSslError();
        return;
    }
    BIO* bio = BIO_new(SocketMethod());
    if (!bio) {
        error_ = TakeOpenSslError();
        ssl_.reset();
        return;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    SSL_set_bio(ssl_.get(), bio, bio);
    // Whatever has arrived is taken from the socket in one read, however many records it holds.
    SSL_set_read_ahead(ssl_.get(), 1);
    // A record's buffers are freed once it is written or read, and a retried write may come
    // from another address (the frames are gathered again into a shared buffer).
    SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Frames carry their own lengths, so an end without close_notify cannot cut one short: it
    // is an orderly end, as a peer that simply closes its socket means it.
    SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (end == End::Joiner) {
        SSL_set_ex_data(ssl_.get(), SessionIndex(), this);
        SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, &TlsSession::VerifyLeaf);
        SSL_set_connect_state(ssl_.get());
    } else {
        SSL_set_accept_state(ssl_.get());
    }
}

int TlsSession::VerifyLeaf(int, X509_STORE_CTX* store) {
    // Only the fingerprint vouches for the host: its certificate is self-signed, and any
    // certificate above the host's own in a chain is not looked at.
    if (X509_STORE_CTX_get_error_depth(store) != 0) {
        return 1;
    }
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<TlsSession*>(SSL_get_ex_data(ssl, SessionIndex()));
    if (!self || !self->expected_) {
        return 0;
    }
    self->presented_ = CertificateFingerprint(X509_STORE_CTX_get_current_cert(store));
    return self->presented_ == self->expected_ ? 1 : 0;
}

TlsResult TlsSession::Handshake() {
    if (!ssl_) {
        return {TlsStatus::Failed, 0};
    }
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    return r == 1 ? TlsResult{TlsStatus::Done, 0} : Outcome(r);
}

TlsResult TlsSession::Read(std::span<std::uint8_t> into) {
    ERR_clear_error();
    std::size_t got = 0;
    if (SSL_read_ex(ssl_.get(), into.data(), into.size(), &got) == 1) {
        return {TlsStatus::Done, got};
    }
    return Outcome(0);
}

TlsResult TlsSession::Write(std::span<const std::uint8_t> bytes) {
    ERR_clear_error();
    std::size_t put = 0;
    if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &put) == 1) {
        return {TlsStatus::Done, put};
    }
    return Outcome(0);
}

TlsResult TlsSession::Outcome(int returned) {
    const int savedErrno = errno;
    switch (SSL_get_error(ssl_.get(), returned)) {
        case SSL_ERROR_WANT_READ:
            return {TlsStatus::WantRead, 0};
        case SSL_ERROR_WANT_WRITE:
            return {TlsStatus::WantWrite, 0};
        case SSL_ERROR_ZERO_RETURN:
            return {TlsStatus::Ended, 0};
        case SSL_ERROR_SYSCALL:
            if (ERR_peek_error() == 0) {
                if (savedErrno == ECONNRESET || savedErrno == EPIPE) {
                    return {TlsStatus::Reset, 0};
                }
                if (savedErrno == 0) {
                    return {TlsStatus::Ended, 0};
                }
                error_ = std::strerror(savedErrno);
                return {TlsStatus::Failed, 0};
            }
            error_ = TakeOpenSslError();
            return {TlsStatus::Failed, 0};
        default:
            error_ = TakeOpenSslError();
            return {TlsStatus::Failed, 0};
    }
}

}  // namespace parlix::session
