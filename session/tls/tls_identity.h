// The TLS side of a session: the host's identity (its key and certificate, fresh for each session
// or read from PEM files) and the contexts both ends speak through. Only TLS 1.3 with three AEAD
// suites; no session resumption (a session's connections are long, a ticket would only be state
// kept), no compression, no renegotiation (TLS 1.3 has none).
// Contexts are made once and then only read: safe to share with the network thread.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <memory>
#include <optional>
#include <string>

#include "session/tls/fingerprint.h"

namespace parlix::session {

// The suites offered, strongest first where the machine has AES in hardware.
inline constexpr const char* kCipherSuites =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
inline constexpr const char* kKeyExchangeGroups = "X25519:P-256";

struct HostIdentity {
    std::shared_ptr<asio::ssl::context> context;  // a server context holding the key
    Fingerprint fingerprint{};
};

struct HostIdentityResult {
    std::optional<HostIdentity> identity;
    std::string error;  // one line, naming the setting, when identity is empty
};

// A fresh Ed25519 key and a self-signed certificate when both paths are empty; otherwise the PEM
// key and certificate from those files, which must be readable, currently valid, and belong
// together.
HostIdentityResult MakeHostIdentity(const std::string& keyPath, const std::string& certPath);

// The context a joiner speaks through; the certificate is checked per connection against the
// fingerprint its search reported (see Connection).
std::shared_ptr<asio::ssl::context> ClientContext();

// The SHA-256 digest of a certificate's DER form.
Fingerprint CertificateFingerprint(X509* certificate);

}  // namespace parlix::session
