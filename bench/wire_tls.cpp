#include "bench/wire_tls.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <vector>

#include "bench/wire_frames.h"

namespace bench::wire {

TlsClientContext::TlsClientContext() : context_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX* context = context_.get();
    if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(context,
                                 "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
                                 "TLS_AES_256_GCM_SHA384") != 1 ||
        SSL_CTX_set1_groups_list(context, "X25519:P-256") != 1) {
        throw std::runtime_error(OpenSslFailure("the TLS client context"));
    }
    // The host's certificate is self-signed: the fingerprint, compared after the handshake, is
    // the only check. No resumption: connections are long and the host issues no tickets.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // The output buffer grows between a blocked write and its retry.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Read whatever has arrived in one system call rather than a record header and then its body.
    SSL_CTX_set_read_ahead(context, 1);
}

std::string PeerFingerprint(SSL* ssl) {
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (certificate == nullptr) {
        return {};
    }
    std::string fingerprint;
    const int size = i2d_X509(certificate, nullptr);
    if (size > 0) {
        std::vector<unsigned char> der(static_cast<std::size_t>(size));
        unsigned char* cursor = der.data();
        i2d_X509(certificate, &cursor);
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(der.data(), der.size(), digest);
        fingerprint = LowerHex(digest, sizeof digest);
    }
    X509_free(certificate);
    return fingerprint;
}

std::string OpenSslFailure(std::string_view what) {
    std::string text(what);
    for (unsigned long code; (code = ERR_get_error()) != 0;) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += text.size() == what.size() ? ": " : "; ";
        text += buffer;
    }
    return text;
}

}  // namespace bench::wire
