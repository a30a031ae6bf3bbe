/*
 * Makes elliptic-curve keys, signs a certificate with each and writes both as PEM files into a
 * temporary folder that the object removes. OpenSSL objects sit in owning pointers and failures
 * are thrown through one check, so an error partway still frees what was made. Fingerprints are
 * computed from the file read back, so they follow what is on disk under that stem, not what was
 * last generated.
 */
#include "tests/cli/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace parlix::testing {
namespace {

// One deleter with an overload for each type serves all three pointer aliases. Freeing a file's
// BIO also flushes and closes it.
struct Freed {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(BIO* file) const { BIO_free_all(file); }
};
using Key = std::unique_ptr<EVP_PKEY, Freed>;
using Certificate = std::unique_ptr<X509, Freed>;
using File = std::unique_ptr<BIO, Freed>;

void Require(bool done, const char* what) {
    if (!done) {
        throw std::runtime_error(std::string("cannot make the test's certificate: ") + what);
    }
}

// Both times are offsets from now: -3600 and 86400 give a certificate valid since an hour ago and
// for one more day. Negative values for both give one that has expired.
Certificate SelfSigned(EVP_PKEY* key, std::chrono::seconds from, std::chrono::seconds until) {
    Certificate certificate(X509_new());
    Require(certificate != nullptr, "X509_new");
    Require(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "version");
    Require(ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1, "serial");
    Require(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), from.count()) != nullptr,
            "notBefore");
    Require(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), until.count()) != nullptr,
            "notAfter");
    // This name belongs to the certificate and must not be freed here. Using it as the issuer too
    // makes the certificate self-issued.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    Require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("Parlix test host"),
                                       -1, -1, 0) == 1,
            "subject");
    Require(X509_set_issuer_name(certificate.get(), name) == 1, "issuer");
    Require(X509_set_pubkey(certificate.get(), key) == 1, "public key");
    // Signing comes last because the signature covers the fields set above. X509_sign returns the
    // signature's size, hence the check for more than 0 instead of 1.
    Require(X509_sign(certificate.get(), key, EVP_sha256()) > 0, "signature");
    return certificate;
}

}  // namespace

CertificateFolder::CertificateFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "parlix-tls-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real path only after this
    // call.
    Require(mkdtemp(pattern.data()) != nullptr, "a temporary folder");
    folder_ = pattern;
}

CertificateFolder::~CertificateFolder() {
    // The overload with an error code reports a failed removal without throwing, which a
    // destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string CertificateFolder::KeyPath(const std::string& stem) const {
    return (folder_ / (stem + ".key")).string();
}

std::string CertificateFolder::CertificatePath(const std::string& stem) const {
    return (folder_ / (stem + ".crt")).string();
}

void CertificateFolder::WritePair(const std::string& stem, std::chrono::seconds from,
                                  std::chrono::seconds until) {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Require(key != nullptr, "EVP_PKEY_Q_keygen");
    const Certificate certificate = SelfSigned(key.get(), from, until);
    // Mode "w" replaces an earlier file of the same stem. Both files are complete once their BIOs
    // are freed on return.
    File keyFile(BIO_new_file(KeyPath(stem).c_str(), "w"));
    Require(keyFile != nullptr, "the key file");
    // No cipher is passed, so the key is written unencrypted and can be read without a passphrase.
    Require(PEM_write_bio_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr) == 1,
            "writing the key");
    File certificateFile(BIO_new_file(CertificatePath(stem).c_str(), "w"));
    Require(certificateFile != nullptr, "the certificate file");
    Require(PEM_write_bio_X509(certificateFile.get(), certificate.get()) == 1,
            "writing the certificate");
}

// Touches only the certificate file: after WritePair with the same stem, the good key stays beside
// the bad certificate.
void CertificateFolder::WriteMalformedCertificate(const std::string& stem) {
    std::ofstream(CertificatePath(stem))
        << "-----BEGIN CERTIFICATE-----\nthis is no base64 DER\n-----END CERTIFICATE-----\n";
}

std::string CertificateFolder::Fingerprint(const std::string& stem) const {
    File file(BIO_new_file(CertificatePath(stem).c_str(), "r"));
    Require(file != nullptr, "reading the certificate file");
    const Certificate certificate(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    Require(certificate != nullptr, "reading the certificate");
    // Digested from its DER bytes, as a user would with `openssl x509 -outform der | sha256sum`.
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself and the caller has to free it.
    const int length = i2d_X509(certificate.get(), &der);
    Require(length > 0, "the certificate's DER form");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const bool digested = EVP_Digest(der, static_cast<std::size_t>(length), digest, &digestLength,
                                     EVP_sha256(), nullptr) == 1;
    // Freed before the result is checked, because Require may throw and der has no owning pointer.
    OPENSSL_free(der);
    Require(digested, "the digest");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < digestLength; ++i) {
        // The high four bits come first: byte 0xA7 gives "a" and then "7". The 32 bytes of SHA-256
        // make 64 digits.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    return hex;
}

}  // namespace parlix::testing
