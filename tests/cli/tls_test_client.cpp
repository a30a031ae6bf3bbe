#include "tests/cli/tls_test_client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>

namespace parlix::testing {
namespace {

SSL_CTX* Tls13ClientContext() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context != nullptr) {
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    }
    return context;
}

std::string LastError(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "no error queued";
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    return std::string(what) + ": " + text;
}

}  // namespace

ByteString RealClientHello() {
    struct Freed {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
        void operator()(SSL* s) const { SSL_free(s); }
    };
    std::unique_ptr<SSL_CTX, Freed> context(Tls13ClientContext());
    if (!context) {
        return {};
    }
    std::unique_ptr<SSL, Freed> ssl(SSL_new(context.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!ssl || in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        return {};
    }
    SSL_set_bio(ssl.get(), in, out);  // the SSL owns both now
    SSL_connect(ssl.get());           // writes the ClientHello, then wants the host's answer
    ByteString hello(static_cast<std::size_t>(BIO_ctrl_pending(out)));
    const int read = BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    hello.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    return hello;
}

TlsTestClient::TlsTestClient(int fd) : context_(Tls13ClientContext()), fd_(fd) {
    if (context_ != nullptr) {
        ssl_ = SSL_new(context_);
    }
}

TlsTestClient::~TlsTestClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
}

bool TlsTestClient::Handshake(std::chrono::milliseconds wait) {
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
        error_ = LastError("cannot set up the TLS client");
        return false;
    }
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(wait.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (SSL_connect(ssl_) != 1) {
        error_ = LastError("the TLS handshake did not complete");
        return false;
    }
    return true;
}

}  // namespace parlix::testing
