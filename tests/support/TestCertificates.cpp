/*
 * Builds a throwaway certificate authority and four server certificate pairs by running the
 * `openssl` command in a fresh temporary folder, and offers one shared set per process. create()
 * writes a config holding the CA database settings and one extension section per certificate kind,
 * then makes the CA, then issues each leaf as a key and request signed by `openssl ca`. The
 * self-signed pair comes straight from `openssl req -x509`. Every openssl run appends to one log,
 * which becomes the error text when a step fails.
 */
#include "tests/support/TestCertificates.h"

#include "tests/support/TestProcess.h"

#include <fstream>
#include <mutex>

namespace test_support {

namespace {

using platform::core::Error;

constexpr const char* kConfig = R"([req]
distinguished_name = req_dn
prompt = no
[req_dn]
CN = unused

[ca]
default_ca = test_ca
[test_ca]
dir = .
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
certificate = $dir/ca.pem
private_key = $dir/ca.key
default_md = sha256
default_days = 825
policy = policy_any
unique_subject = no
email_in_dn = no
copy_extensions = none
[policy_any]
commonName = supplied

[v3_ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[leaf_loopback]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[leaf_wrong_host]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[self_signed]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
)";

// Error code 1 means an openssl step failed; the message carries the whole log so far, which may
// include output of earlier steps that succeeded.
Error certificateError(const std::string& what, const std::filesystem::path& log)
{
    return Error("TestCertificates", 1, "openssl failed to make " + what + ": " + readFile(log));
}

}

platform::core::Result<std::unique_ptr<TestCertificates>> TestCertificates::create()
{
    // Made with new because the constructor is private and std::make_unique could not reach it.
    std::unique_ptr<TestCertificates> set(new TestCertificates);
    set->m_folder = makeTempFolder("certs");
    if (set->m_folder.empty())
        return Error("TestCertificates", 2, "no temporary folder");
    const auto& dir = set->m_folder;
    auto log = dir / "openssl.log";
    auto config = (dir / "openssl.cnf").string();
    {
        std::ofstream(dir / "openssl.cnf") << kConfig;
        std::ofstream(dir / "index.txt");
        std::ofstream(dir / "serial") << "1000\n";
        std::filesystem::create_directory(dir / "issued");
    }
    auto file = [&](const std::string& name) { return (dir / name).string(); };
    // True only when the command exited with status 0; a spawn failure or a death by signal gives
    // -1 from runCommand and so false.
    auto run = [&](std::vector<std::string> argv) {
        // openssl ca resolves "dir = ." against the working folder: run it inside the folder.
        std::vector<std::string> shell { "sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string() };
        shell.insert(shell.end(), argv.begin(), argv.end());
        return runCommand(shell, log) == 0;
    };

    set->m_caFile = file("ca.pem");
    if (!run({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file("ca.key"), "-out", set->m_caFile,
            "-days", "3650", "-subj", "/CN=nuvarel test CA", "-config", config, "-extensions", "v3_ca" }))
        return certificateError("the CA", log);

    // Each leaf takes two openssl runs: a new EC key and CSR with the given CN, then `openssl ca
    // -batch` signing it with the named extension section. `dates` adds -startdate and -enddate;
    // without them the config's default_days applies. `pair` is filled before either run, so on
    // failure it names files that may not exist.
    auto issue = [&](const std::string& name, const std::string& commonName, const std::string& extensions,
                     const std::vector<std::string>& dates, CertificatePair& pair) {
        pair = { dir / (name + ".pem"), dir / (name + ".key") };
        if (!run({ "openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", pair.key.string(), "-out", file(name + ".csr"),
                "-subj", "/CN=" + commonName, "-config", config }))
            return false;
        std::vector<std::string> sign { "openssl", "ca", "-batch", "-notext", "-config", config, "-extensions", extensions,
            "-in", file(name + ".csr"), "-out", pair.certificate.string() };
        sign.insert(sign.end(), dates.begin(), dates.end());
        return run(sign);
    };
    // Any failure returns at once; `set` then goes out of scope and its destructor removes the
    // half-filled folder.
    if (!issue("valid", "127.0.0.1", "leaf_loopback", {}, set->m_valid))
        return certificateError("the valid certificate", log);
    if (!issue("expired", "127.0.0.1", "leaf_loopback", { "-startdate", "20200101000000Z", "-enddate", "20200102000000Z" }, set->m_expired))
        return certificateError("the expired certificate", log);
    if (!issue("wrong-host", "wrong.example", "leaf_wrong_host", {}, set->m_wrongHost))
        return certificateError("the wrong-host certificate", log);

    // Uses the self_signed section of the same config but never touches the CA database.
    set->m_selfSigned = { dir / "self-signed.pem", dir / "self-signed.key" };
    if (!run({ "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", set->m_selfSigned.key.string(), "-out",
            set->m_selfSigned.certificate.string(), "-days", "825", "-subj", "/CN=127.0.0.1", "-config", config, "-extensions", "self_signed" }))
        return certificateError("the self-signed certificate", log);
    return set;
}

const TestCertificates* TestCertificates::shared()
{
    // call_once makes concurrent first callers wait for one creation. A failed create leaves `set`
    // null and is not retried, so every later call returns null.
    static std::once_flag once;
    static std::unique_ptr<TestCertificates> set;
    std::call_once(once, [] {
        auto made = create();
        if (made.ok())
            set = std::move(made.value());
    });
    return set.get();
}

TestCertificates::~TestCertificates()
{
    // The error_code overload keeps a removal failure from throwing out of the destructor.
    std::error_code ignored;
    if (!m_folder.empty())
        std::filesystem::remove_all(m_folder, ignored);
}

std::string TestCertificates::caPem() const
{
    return readFile(m_caFile);
}

const CertificatePair& TestCertificates::pair(CertificateKind kind) const
{
    switch (kind) {
    case CertificateKind::Expired:
        return m_expired;
    case CertificateKind::WrongHost:
        return m_wrongHost;
    case CertificateKind::SelfSigned:
        return m_selfSigned;
    case CertificateKind::Valid:
        // Valid breaks out of the switch, so it and any value outside the enum share the fallback
        // to the valid pair.
        break;
    }
    return m_valid;
}

}
