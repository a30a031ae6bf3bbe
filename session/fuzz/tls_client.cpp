#include "session/fuzz/tls_client.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "session/tls/tls_identity.h"

namespace parlix::fuzz {
namespace {

// One context per offer for the whole process: each input's clients only read it.
SSL_CTX* Context(TlsClient::Offer offer) {
    auto make = [](int version) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) {
            std::fprintf(stderr, "fuzz_admission: no TLS client context\n");
            std::abort();
        }
        SSL_CTX_set_min_proto_version(ctx, version);
        SSL_CTX_set_max_proto_version(ctx, version);
        // The certificate is self-signed: only its fingerprint, compared by the caller, counts.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // The host ends a connection without close_notify; that is its orderly close.
        SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        return ctx;
    };
    static SSL_CTX* tls13 = make(TLS1_3_VERSION);
    static SSL_CTX* tls12 = make(TLS1_2_VERSION);
    return offer == TlsClient::Offer::Tls13 ? tls13 : tls12;
}

}  // namespace

TlsClient::TlsClient(int fd, Offer offer) : ssl_(SSL_new(Context(offer))) {
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd) != 1) {
        std::fprintf(stderr, "fuzz_admission: no TLS client for a socket\n");
        std::abort();
    }
    SSL_set_connect_state(ssl_.get());
}

TlsClient::Step TlsClient::Handshake() {
    // The host runs on this thread too: the error queue must hold only this call's errors.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
        return Step::Done;
    }
    int e = SSL_get_error(ssl_.get(), r);
    ERR_clear_error();
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? Step::Pending : Step::Failed;
}

bool TlsClient::HandshakeDone() const {
    return SSL_is_init_finished(ssl_.get()) == 1;
}

TlsClient::Result TlsClient::Outcome(int returned) {
    if (returned > 0) {
        return {Io::Moved, static_cast<std::size_t>(returned)};
    }
    int e = SSL_get_error(ssl_.get(), returned);
    ERR_clear_error();
    switch (e) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return {Io::Blocked};
        case SSL_ERROR_ZERO_RETURN:  // close_notify, or the end of the stream
        case SSL_ERROR_SYSCALL:      // a reset, or a write to a closed connection
            return {Io::Closed};
        default:
            return {Io::Broken};
    }
}

TlsClient::Result TlsClient::Write(std::span<const std::uint8_t> bytes) {
    ERR_clear_error();
    int n = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    return Outcome(SSL_write(ssl_.get(), bytes.data(), n));
}

TlsClient::Result TlsClient::Read(std::span<std::uint8_t> into) {
    ERR_clear_error();
    int n = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
    return Outcome(SSL_read(ssl_.get(), into.data(), n));
}

void TlsClient::SendCloseNotify() {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
}

TlsClient::Update TlsClient::SendKeyUpdate(bool askPeer) {
    ERR_clear_error();
    if (SSL_key_update(ssl_.get(),
                       askPeer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
        ERR_clear_error();
        return Update::Refused;
    }
    // OpenSSL sends a pending key update with the next write, or here.
    std::uint64_t before = Traffic();
    SSL_do_handshake(ssl_.get());
    ERR_clear_error();
    bool sent = SSL_get_key_update_type(ssl_.get()) == SSL_KEY_UPDATE_NONE && Traffic() != before;
    return sent ? Update::Sent : Update::Pending;
}

int TlsClient::ProtocolVersion() const {
    return SSL_version(ssl_.get());
}

std::optional<session::Fingerprint> TlsClient::PeerFingerprint() const {
    X509* certificate = SSL_get0_peer_certificate(ssl_.get());
    if (!certificate) {
        return std::nullopt;
    }
    return session::CertificateFingerprint(certificate);
}

std::uint64_t TlsClient::Traffic() const {
    return BIO_number_read(SSL_get_rbio(ssl_.get())) + BIO_number_written(SSL_get_wbio(ssl_.get()));
}

}  // namespace parlix::fuzz
