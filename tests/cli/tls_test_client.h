// The client side of TLS 1.3 as OpenSSL writes it, for tests that send a host real handshakes and
// then misbehave: a ClientHello alone, or a whole handshake over a socket of the test's own.
// The host's certificate is taken as it comes: these tests look at how the host treats the
// connection, not at whom the client trusts. One thread per object.
#pragma once

#include <chrono>
#include <string>

#include "tests/cli/loopback_socket.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace parlix::testing {

// The first flight of a fresh TLS 1.3 client: one ClientHello, in its record.
ByteString RealClientHello();

class TlsTestClient {
  public:
    // Speaks over fd, which stays the caller's.
    explicit TlsTestClient(int fd);
    ~TlsTestClient();
    TlsTestClient(const TlsTestClient&) = delete;
    TlsTestClient& operator=(const TlsTestClient&) = delete;

    // The whole handshake, waiting at most `wait` for each of the host's flights; false with
    // Error() set when it does not complete.
    bool Handshake(std::chrono::milliseconds wait);
    const std::string& Error() const { return error_; }

  private:
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_;
    std::string error_;
};

}  // namespace parlix::testing
