// Key and certificate files for tests of a host's identity, made with OpenSSL in a temporary
// folder that goes away with its object: good ones, expired ones, ones not yet valid, and files
// that are not what their names say. One thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace parlix::testing {

class CertificateFolder {
  public:
    CertificateFolder();
    ~CertificateFolder();
    CertificateFolder(const CertificateFolder&) = delete;
    CertificateFolder& operator=(const CertificateFolder&) = delete;

    // A fresh P-256 key and a self-signed certificate for it, valid from `from` to `until`
    // (relative to now), in the PEM files <stem>.key and <stem>.crt. Throws when OpenSSL fails.
    void WritePair(const std::string& stem, std::chrono::seconds from, std::chrono::seconds until);
    // A file that looks like a PEM certificate and is not one.
    void WriteMalformedCertificate(const std::string& stem);

    std::string KeyPath(const std::string& stem) const;
    std::string CertificatePath(const std::string& stem) const;
    // The SHA-256 digest of the DER form of <stem>.crt, in lower-case hex.
    std::string Fingerprint(const std::string& stem) const;

  private:
    std::filesystem::path folder_;
};

}  // namespace parlix::testing
