#include "session/tls/tls_session.h"

#include "session/tls/tls_identity.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <algorithm>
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
// MSG_NOSIGNAL. It reads record by record (see TlsSession::Inbound). The descriptor stays the
// connection's own.
TlsSession::Inbound& InboundOf(BIO* bio) {
    return *static_cast<TlsSession::Inbound*>(BIO_get_data(bio));
}

constexpr std::size_t kRecordHeader = 5;
// A record's weight grows by one for each this many bytes of it.
constexpr double kBytesPerWeight = 1024;

int SocketWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(InboundOf(bio).fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

// Follows the record layer through `bytes` just read: the end of the current record, then the
// next header, which begins a record (counted now, before OpenSSL decrypts it).
void Follow(TlsSession::Inbound& in, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        if (in.bodyLeft > 0) {
            std::size_t part = std::min(size, in.bodyLeft);
            in.bodyLeft -= part;
            bytes += part;
            size -= part;
            continue;
        }
        std::size_t part = std::min(size, kRecordHeader - in.headerFill);
        std::memcpy(in.header + in.headerFill, bytes, part);
        in.headerFill += part;
        bytes += part;
        size -= part;
        if (in.headerFill == kRecordHeader) {
            in.headerFill = 0;
            in.bodyLeft = (static_cast<std::size_t>(in.header[3]) << 8) | in.header[4];
            in.weight += 1 + static_cast<double>(in.bodyLeft) / kBytesPerWeight;
            if (in.turnRecords > 0) {
                --in.turnRecords;
            }
        }
    }
}

int SocketRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto& in = InboundOf(bio);
    // No further than the current record's end and the next header, so that a record is
    // counted before OpenSSL sees any of its body; a new record only while the turn allows.
    std::size_t room = std::min(static_cast<std::size_t>(size), in.turnBytes);
    if (in.bodyLeft > 0) {
        room = std::min(room, in.bodyLeft + (in.turnRecords > 0 ? kRecordHeader : 0));
    } else {
        room = in.turnRecords > 0 ? std::min(room, kRecordHeader - in.headerFill) : 0;
    }
    if (room == 0) {
        in.spent = true;
        BIO_set_retry_read(bio);
        return -1;
    }
    ssize_t n = ::recv(in.fd, data, room, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    }
    if (n > 0) {
        in.turnBytes -= static_cast<std::size_t>(n);
        Follow(in, reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n));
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
    inbound_.fd = fd;
    BIO_set_data(bio, &inbound_);
    SSL_set_bio(ssl_.get(), bio, bio);
    // The reader decides how much OpenSSL gets (a record and the next header at a time), so
    // OpenSSL may ask for all it can hold: with read-ahead a record takes one system call.
    SSL_set_read_ahead(ssl_.get(), 1);
    // A record that carries no data (a key update, a ticket) ends the read rather than making
    // OpenSSL go on to the next one by itself: the caller decides when to read on.
    SSL_clear_mode(ssl_.get(), SSL_MODE_AUTO_RETRY);
    SSL_set_msg_callback(ssl_.get(), &TlsSession::OnMessage);
    SSL_set_msg_callback_arg(ssl_.get(), this);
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

void TlsSession::OnMessage(int writing, int, int contentType, const void* buffer,
                           std::size_t length, SSL*, void* self) {
    if (writing || contentType != SSL3_RT_HANDSHAKE || length == 0 ||
        *static_cast<const std::uint8_t*>(buffer) != SSL3_MT_KEY_UPDATE) {
        return;
    }
    auto& in = static_cast<TlsSession*>(self)->inbound_;
    ++in.keyUpdates;
    // The caller looks at it before OpenSSL reads any further record.
    in.turnRecords = 0;
}

void TlsSession::NewTurn(unsigned records, std::size_t bytes) {
    inbound_.turnRecords = records;
    inbound_.turnBytes = bytes;
    inbound_.spent = false;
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
