// support/test_ca.h — a certificate authority made afresh in each test process, and
// a server certificate it signed for 127.0.0.1, ::1 and localhost (and one
// for another name).
// Clients in tests trust it only through SSL_CERT_FILE (ScopedTrustTestCa)
// or an explicit CA file, never by switching verification off.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelmor::testing {

struct TestCa {
    std::filesystem::path ca_file;           // PEM of the CA certificate
    std::filesystem::path server_cert_file;  // PEM of the server certificate
    std::filesystem::path server_key_file;   // PEM of its private key
    std::string server_cert_pem;
    std::string server_key_pem;
    // Signed by the same CA for the name "other.invalid" only: a peer that
    // shows it at 127.0.0.1 must fail the host-name check.
    std::string other_cert_pem;
    std::string other_key_pem;
};

// Made on first use; the files live until the process ends.
const TestCa& test_ca();

// Points SSL_CERT_FILE at the test CA for its lifetime, so that OpenSSL's
// default verify paths trust it (and nothing else).
class ScopedTrustTestCa {
public:
    ScopedTrustTestCa();
    ~ScopedTrustTestCa();
    ScopedTrustTestCa(const ScopedTrustTestCa&) = delete;
    ScopedTrustTestCa& operator=(const ScopedTrustTestCa&) = delete;

private:
    std::optional<std::string> before_;
};

}  // namespace kelmor::testing
