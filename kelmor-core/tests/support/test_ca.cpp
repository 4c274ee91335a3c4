/*
 * Builds a throwaway certificate authority in memory and uses it to sign two server certificates,
 * one for localhost and one for other.invalid. make() generates keys, fills in and signs the
 * certificates, then writes the CA and the localhost pair to a temporary folder; test_ca() runs it
 * on first use and shares the result. ScopedTrustTestCa points SSL_CERT_FILE at the CA file, which
 * OpenSSL reads when it loads its default trust locations, so the object must exist before that
 * happens. A failed step checked along the way throws.
 */
#include "support/test_ca.h"

#include "support/temp_dir.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

namespace kelmor::testing {

namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context supplies the two certificates that computed values need: "hash" digests the
// subject's public key, and "keyid" copies the issuer's subject key identifier. X509_add_ext
// stores a copy, so ext still frees its own.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr, "extension");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension");
}

// Returns an unsigned certificate; a null issuer makes it name itself as issuer. X509_set_pubkey
// takes its own reference, so the caller keeps ownership of key.
Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour in the past tolerates small clock differences; the end is seven days from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // For a self-issued certificate this reads the subject just filled in, so the name entry must
    // come first.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    return cert;
}

// X509_sign returns the signature's size, or 0 on failure, hence the test for more than zero.
void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signing"); }

std::string pem_of(X509* cert) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied before bio is freed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    // With no cipher and no passphrase, the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing a key");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    check(static_cast<bool>(out), "writing a file");
}

TestCa make() {
    Key ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), "Kelmor test CA", 1, nullptr);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be in place before any leaf is made, because the leaf's "keyid" extension is taken from
    // it.
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // Signing comes last, as the signature covers the extensions.
    sign(ca.get(), ca_key.get());

    const auto leaf = [&](const char* name, const char* alt_names, long serial) {
        Key key = make_key();
        Cert cert = make_cert(key.get(), name, serial, ca.get());
        add_extension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), ca.get(), NID_subject_alt_name, alt_names);
        add_extension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid");
        sign(cert.get(), ca_key.get());
        return std::pair(pem_of(cert.get()), pem_of(key.get()));
    };
    // In "IP:::1" the first colon ends the type and the address is ::1, so the certificate matches
    // localhost by name and by both loopback addresses.
    const auto [server_cert, server_key] = leaf("localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", 2);
    const auto [other_cert, other_key] = leaf("other.invalid", "DNS:other.invalid", 3);

    // Static, so the files outlive this call and stay until the process exits.
    static TempDir dir;
    TestCa ca_files;
    ca_files.ca_file = dir / "ca.pem";
    ca_files.server_cert_file = dir / "server.pem";
    ca_files.server_key_file = dir / "server.key";
    ca_files.server_cert_pem = server_cert;
    ca_files.server_key_pem = server_key;
    // The other.invalid pair is kept as text only; no file is written for it.
    ca_files.other_cert_pem = other_cert;
    ca_files.other_key_pem = other_key;
    write(ca_files.ca_file, pem_of(ca.get()));
    write(ca_files.server_cert_file, ca_files.server_cert_pem);
    write(ca_files.server_key_file, ca_files.server_key_pem);
    return ca_files;
}

}  // namespace

const TestCa& test_ca() {
    // Initialised once even with concurrent callers; if make() throws, the next call tries again.
    static const TestCa ca = make();
    return ca;
}

ScopedTrustTestCa::ScopedTrustTestCa() {
    // before_ stays empty when the variable was unset, which tells the destructor to unset it
    // again.
    if (const char* old = std::getenv("SSL_CERT_FILE")) before_ = old;
    ::setenv("SSL_CERT_FILE", test_ca().ca_file.c_str(), 1);
}

ScopedTrustTestCa::~ScopedTrustTestCa() {
    if (before_) ::setenv("SSL_CERT_FILE", before_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
}

}  // namespace kelmor::testing
