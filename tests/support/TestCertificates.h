#pragma once

// A test certificate authority and server certificates, made with the `openssl` command in a
// fresh temporary folder (removed with the object). All keys are EC P-256 in PEM files.
//   valid       signed by the CA, subjectAltName IP:127.0.0.1, DNS:localhost, valid now
//   expired     signed by the CA, same names, valid 2020-01-01 to 2020-01-02 only
//   wrongHost   signed by the CA, subjectAltName DNS:wrong.example only, valid now
//   selfSigned  signed by itself (not by the CA), 127.0.0.1 and localhost, valid now
// Making them costs a fraction of a second; tests of one process share a set: shared().

#include "platform/core/Result.h"

#include <filesystem>
#include <memory>
#include <string>

namespace test_support {

struct CertificatePair {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

enum class CertificateKind { Valid, Expired, WrongHost, SelfSigned };

class TestCertificates {
public:
    static platform::core::Result<std::unique_ptr<TestCertificates>> create();
    // One set for the whole test process, made at first use; null when `openssl` failed.
    static const TestCertificates* shared();

    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::filesystem::path& folder() const { return m_folder; }
    // The CA certificate (PEM), to add as a trust anchor.
    const std::filesystem::path& caFile() const { return m_caFile; }
    std::string caPem() const;

    const CertificatePair& valid() const { return m_valid; }
    const CertificatePair& expired() const { return m_expired; }
    const CertificatePair& wrongHost() const { return m_wrongHost; }
    const CertificatePair& selfSigned() const { return m_selfSigned; }
    const CertificatePair& pair(CertificateKind) const;

private:
    TestCertificates() = default;

    std::filesystem::path m_folder;
    std::filesystem::path m_caFile;
    CertificatePair m_valid;
    CertificatePair m_expired;
    CertificatePair m_wrongHost;
    CertificatePair m_selfSigned;
};

}
