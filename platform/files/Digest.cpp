/*
 * Wraps an OpenSSL EVP digest context behind Digest's private State, so callers never see OpenSSL
 * types. A Digest is set to one algorithm at construction, fed any number of update calls and
 * closed by finish, which formats the result as lower-case hex and ignores later input. hex and
 * hexOfFile are one-shot helpers over that sequence; the second streams a regular file through a 1
 * MiB buffer.
 */
#include "platform/files/Digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::files {

namespace {

const EVP_MD* evpOf(DigestAlgorithm algorithm)
{
    switch (algorithm) {
    case DigestAlgorithm::MD5: return EVP_md5();
    case DigestAlgorithm::SHA1: return EVP_sha1();
    case DigestAlgorithm::SHA224: return EVP_sha224();
    case DigestAlgorithm::SHA256: return EVP_sha256();
    case DigestAlgorithm::SHA384: return EVP_sha384();
    case DigestAlgorithm::SHA512: return EVP_sha512();
    }
    // Reached only for a value outside the enum; it falls back to SHA-256.
    return EVP_sha256();
}

}

std::optional<DigestAlgorithm> digestAlgorithmNamed(std::string_view name)
{
    if (name == "md5") return DigestAlgorithm::MD5;
    if (name == "sha1") return DigestAlgorithm::SHA1;
    if (name == "sha224") return DigestAlgorithm::SHA224;
    if (name == "sha256") return DigestAlgorithm::SHA256;
    if (name == "sha384") return DigestAlgorithm::SHA384;
    if (name == "sha512") return DigestAlgorithm::SHA512;
    return std::nullopt;
}

struct Digest::State {
    EVP_MD_CTX* context { nullptr };
    bool finished { false };
    // EVP_MD_CTX_free accepts null, so destroying a State whose context was never allocated is
    // harmless.
    ~State() { EVP_MD_CTX_free(context); }
};

Digest::Digest(DigestAlgorithm algorithm) : m_state(std::make_unique<State>())
{
    m_state->context = EVP_MD_CTX_new();
    // Without a working context the process aborts, so there is never a Digest that cannot hash.
    if (!m_state->context || EVP_DigestInit_ex(m_state->context, evpOf(algorithm), nullptr) != 1)
        std::abort();
}

Digest::~Digest() = default;

void Digest::update(const void* data, size_t length)
{
    // After finish the context is spent, so further input is silently dropped. Zero-length updates
    // skip the call.
    if (m_state->finished || length == 0)
        return;
    EVP_DigestUpdate(m_state->context, data, length);
}

std::string Digest::finish()
{
    // A second finish returns an empty string, not the digest again.
    if (m_state->finished)
        return {};
    m_state->finished = true;
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_state->context, bytes, &length);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    // Each byte becomes two digits, high nibble first: 0x3f gives "3f", and SHA-256's 32 bytes
    // give 64 characters.
    for (unsigned i = 0; i < length; ++i) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 15]);
    }
    return hex;
}

std::string Digest::hex(DigestAlgorithm algorithm, std::string_view bytes)
{
    Digest digest(algorithm);
    digest.update(bytes);
    return digest.finish();
}

core::Result<std::string> Digest::hexOfFile(DigestAlgorithm algorithm, const std::string& path)
{
    auto failure = [](int code) { return core::Error("NSPOSIXErrorDomain", code, std::strerror(code)); };
    // O_NONBLOCK keeps open from hanging on a FIFO without a writer; the type check below then
    // rejects anything that is not a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return failure(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A directory is reported as EISDIR and any other non-regular type as EINVAL.
        int code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return failure(code);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Digest digest(algorithm);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // An interrupted read is retried; a read of 0 bytes is end of file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            return failure(code);
        }
        if (n == 0)
            break;
        digest.update(buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return digest.finish();
}

}
