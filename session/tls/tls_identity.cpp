/*
 * Builds the TLS contexts for both ends of a session. MakeHostIdentity obtains a key and
 * certificate, either fresh or from PEM files, loads them into a new server context and returns it
 * with the certificate's fingerprint, or an error text in its place. ClientContext makes one
 * context for the process and shares it. Both kinds pass through Restrict, so host and joiner
 * agree on protocol version, suites and key exchange groups.
 */
#include "session/tls/tls_identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <ctime>
#include <mutex>

namespace parlix::session {
namespace {

// The freeing function is a template argument, so the deleter holds no state and each OpenSSL type
// gets its own owner.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// A fresh certificate is valid from a day before it was made (clocks differ) for ten years: a
// session does not outlast it, and no joiner checks it against a clock, only its fingerprint.
constexpr long kBackdateSeconds = 24L * 3600;
constexpr long kFreshValiditySeconds = 10L * 365 * 24 * 3600;

// Reports the oldest queued error, normally the root cause, and empties the rest of this thread's
// queue so that a later failure is not described by a stale entry.
std::string OpenSslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) {
        return "unknown error";
    }
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

std::string Time(const ASN1_TIME* t) {
    struct tm tm {};
    if (ASN1_TIME_to_tm(t, &tm) != 1) {
        return "an unreadable date";
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
    return text;
}

// Both ends speak only TLS 1.3 with the suites above.
void Restrict(asio::ssl::context& context) {
    SSL_CTX* ctx = context.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, kCipherSuites);
    SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
    // In TLS 1.3 SSL_OP_NO_TICKET still lets the server send stateful tickets; a count of zero
    // stops them altogether.
    SSL_CTX_set_num_tickets(ctx, 0);
}

// Leaves `identity` empty, which is how the caller tells failure from success.
HostIdentityResult Fail(std::string why) {
    HostIdentityResult r;
    r.error = std::move(why);
    return r;
}

// The key is borrowed: the caller still owns it afterwards. Signing comes last because the
// signature covers every field set before it; a later change would invalidate it.
CertPtr SelfSigned(EVP_PKEY* key) {
    CertPtr cert(X509_new());
    if (!cert) {
        return nullptr;
    }
    // Versions are numbered from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        return nullptr;
    }
    serial[0] &= 0x7F;  // a positive number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ASN1_INTEGER* s = X509_get_serialNumber(cert.get());
    // `s` points into the certificate, so this sets its serial number in place; the BIGNUM is only
    // a carrier and is freed here.
    BN_to_ASN1_INTEGER(bn, s);
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kFreshValiditySeconds);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Parlix session host"), -1,
                               -1, 0);
    // An issuer equal to the subject marks the certificate as self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    // Ed25519 signs without a separate digest.
    if (X509_sign(cert.get(), key, nullptr) <= 0) {
        return nullptr;
    }
    return cert;
}

}  // namespace

// Digests the whole DER encoding, signature included, so a certificate made anew has another
// fingerprint even for the same key. SHA-256 yields 32 bytes, exactly the size of `out`.
Fingerprint CertificateFingerprint(X509* certificate) {
    Fingerprint out{};
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha256(), out.data(), &length);
    return out;
}

// With files, the checks run from the most basic to the most specific: both paths set, each file
// readable and parsed, the dates, then the match of key and certificate. The error can thus name
// the setting at fault.
HostIdentityResult MakeHostIdentity(const std::string& keyPath, const std::string& certPath) {
    KeyPtr key;
    CertPtr cert;
    if (keyPath.empty() && certPath.empty()) {
        key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        if (!key) {
            return Fail("cannot make a key for the session: " + OpenSslError());
        }
        cert = SelfSigned(key.get());
        if (!cert) {
            return Fail("cannot make a certificate for the session: " + OpenSslError());
        }
    } else {
        if (keyPath.empty() || certPath.empty()) {
            return Fail("PARLIX_TLS_KEY and PARLIX_TLS_CERT must be set together");
        }
        BioPtr certFile(BIO_new_file(certPath.c_str(), "r"));
        if (!certFile) {
            return Fail("PARLIX_TLS_CERT (" + certPath + "): cannot open the file");
        }
        cert.reset(PEM_read_bio_X509(certFile.get(), nullptr, nullptr, nullptr));
        if (!cert) {
            return Fail("PARLIX_TLS_CERT (" + certPath + "): not a PEM certificate");
        }
        BioPtr keyFile(BIO_new_file(keyPath.c_str(), "r"));
        if (!keyFile) {
            return Fail("PARLIX_TLS_KEY (" + keyPath + "): cannot open the file");
        }
        // No passphrase prompt: a host runs unattended, so an encrypted key is refused.
        key.reset(PEM_read_bio_PrivateKey(
            keyFile.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
        if (!key) {
            return Fail("PARLIX_TLS_KEY (" + keyPath + "): not an unencrypted PEM private key");
        }
        // The comparison is positive for a time later than now and negative for one at or before
        // it, hence the opposite signs in the two date checks.
        if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0) {
            return Fail("PARLIX_TLS_CERT (" + certPath + "): the certificate is not valid before " +
                        Time(X509_get0_notBefore(cert.get())));
        }
        if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0) {
            return Fail("PARLIX_TLS_CERT (" + certPath + "): the certificate expired on " +
                        Time(X509_get0_notAfter(cert.get())));
        }
        if (X509_check_private_key(cert.get(), key.get()) != 1) {
            // The mismatch leaves entries in OpenSSL's queue; the message below does not use them,
            // so they are dropped here.
            ERR_clear_error();
            return Fail("PARLIX_TLS_KEY (" + keyPath +
                        ") does not belong to the certificate in PARLIX_TLS_CERT (" + certPath +
                        ")");
        }
    }
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    Restrict(*context);
    SSL_CTX* ctx = context->native_handle();
    // The context takes its own references to both, so `cert` and `key` can be released when this
    // function returns.
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return Fail("the TLS library refused the session's key or certificate: " + OpenSslError());
    }
    HostIdentityResult r;
    r.identity = HostIdentity{std::move(context), CertificateFingerprint(cert.get())};
    return r;
}

std::shared_ptr<asio::ssl::context> ClientContext() {
    // Concurrent first callers wait until the context is fully configured. If making it throws,
    // the flag stays unset and the next call tries again.
    static std::once_flag once;
    static std::shared_ptr<asio::ssl::context> context;
    std::call_once(once, [] {
        context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        Restrict(*context);
        // The host's certificate is self-signed: no authority vouches for it, its fingerprint
        // does (checked in the connection's verify callback).
        context->set_verify_mode(asio::ssl::verify_peer);
    });
    return context;
}

}  // namespace parlix::session
