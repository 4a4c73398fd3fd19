#pragma once

// Message digests through OpenSSL's EVP interface, fed incrementally so a file of any size
// is hashed in flat memory.

#include "platform/core/Result.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::files {

enum class DigestAlgorithm { MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };

// "md5", "sha1", "sha224", "sha256", "sha384", "sha512" (case-sensitive); none for others.
std::optional<DigestAlgorithm> digestAlgorithmNamed(std::string_view name);

class Digest {
public:
    explicit Digest(DigestAlgorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const void* data, size_t length);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest in lower-case hex. The digest takes no more input afterwards.
    std::string finish();

    // One-shot digest of `bytes`, lower-case hex.
    static std::string hex(DigestAlgorithm, std::string_view bytes);
    // Digest of a file's content, read in pieces; the read's error with strerror's text.
    static core::Result<std::string> hexOfFile(DigestAlgorithm, const std::string& path);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}
