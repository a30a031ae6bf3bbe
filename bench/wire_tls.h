// The wire adapter's TLS 1.3 client side, on OpenSSL directly: one context for every connection
// of the generator, and the host's identity as the protocol defines it (the SHA-256 of its leaf
// certificate's DER, nothing else checked). One thread (the event loop's), like OpenSSL's error
// queue it reads.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

namespace bench::wire {

class TlsClientContext {
  public:
    // Throws when OpenSSL refuses a setting.
    TlsClientContext();
    SSL_CTX* get() const { return context_.get(); }

  private:
    struct Free {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    std::unique_ptr<SSL_CTX, Free> context_;
};

// 64 lower-case hex digits, or empty when the peer showed no certificate.
std::string PeerFingerprint(SSL* ssl);

// what, then OpenSSL's queued errors (the queue is emptied).
std::string OpenSslFailure(std::string_view what);

}  // namespace bench::wire
