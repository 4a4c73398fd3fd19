// Digests against the coreutils sums on the lengths around the hash blocks' padding
// boundaries, a mebibyte, and a sparse file past 4 GiB.

#include "platform/files/Digest.h"
#include "tests/files/TempHome.h"
#include "tests/files/ToolRun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <random>
#include <unistd.h>

using namespace platform::files;
using test_support::runTool;
using test_support::shellQuote;

namespace {

struct Algorithm {
    const char* name;
    const char* tool;
};

// Each algorithm name paired with the coreutils tool that prints the same digest.
const Algorithm algorithms[] = {
    { "md5", "md5sum" }, { "sha1", "sha1sum" }, { "sha224", "sha224sum" },
    { "sha256", "sha256sum" }, { "sha384", "sha384sum" }, { "sha512", "sha512sum" },
};

std::string toolDigest(const char* tool, const std::filesystem::path& file)
{
    std::string out = runTool(std::string(tool) + " " + shellQuote(file.string()));
    // The tools print the hex digest, a space and the file name; only the digest is kept.
    return out.substr(0, out.find(' '));
}

}

TEST(Digest, NamesAreExactAndCaseSensitive)
{
    for (const auto& a : algorithms)
        EXPECT_TRUE(digestAlgorithmNamed(a.name).has_value()) << a.name;
    // Wrong case, trailing spaces, prefixes and unsupported names all give no algorithm.
    for (const char* other : { "", "MD5", "Sha256", "sha", "sha3", "sha256 ", "md4" })
        EXPECT_FALSE(digestAlgorithmNamed(other).has_value()) << other;
}

TEST(Digest, EveryAlgorithmMatchesTheSystemSums)
{
    test_support::TempHome temp;
    std::mt19937_64 random(5);
    // For the 64-byte-block algorithms, 55 bytes is the longest message whose 1-byte end marker
    // and 8-byte length still fit in one block (55 + 1 + 8 = 64); 56 needs a second block and 64
    // fills one exactly.
    const std::pair<const char*, std::string> inputs[] = {
        { "empty", "" },
        { "abc", "abc" },
        { "55", test_support::randomBytes(random, 55) },
        { "56", test_support::randomBytes(random, 56) },
        { "64", test_support::randomBytes(random, 64) },
        { "1MiB", test_support::randomBytes(random, 1 << 20) },
    };
    for (const auto& [label, bytes] : inputs) {
        auto file = temp.root() / label;
        test_support::writeFile(file, bytes);
        for (const auto& a : algorithms) {
            // Dereferenced directly because every name in the table is accepted, as the test above
            // checks.
            auto algorithm = *digestAlgorithmNamed(a.name);
            std::string expected = toolDigest(a.tool, file);
            EXPECT_EQ(Digest::hex(algorithm, bytes), expected) << a.name << " " << label;
            auto ofFile = Digest::hexOfFile(algorithm, file.string());
            // ASSERT rather than EXPECT because *ofFile is read next.
            ASSERT_TRUE(ofFile.ok()) << ofFile.error().description;
            EXPECT_EQ(*ofFile, expected) << a.name << " " << label;
            // Fed in uneven pieces, the digest is the same.
            Digest pieces(algorithm);
            // Piece sizes follow step = step * 3 % 1000 + 1: 1, 4, 13, 40, 121, 364, 93, 280, and
            // so on, so pieces vary between 1 and 1000 bytes; substr clips the last piece at the
            // end.
            for (size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 1000 + 1)
                pieces.update(std::string_view(bytes).substr(at, step));
            EXPECT_EQ(pieces.finish(), expected) << a.name << " " << label;
        }
    }
}

TEST(Digest, ASparseFilePastFourGibibytesMatchesSha256sum)
{
    test_support::TempHome temp;
    auto file = temp.root() / "sparse";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // 4 GiB plus one byte, so offsets pass 32 bits.
    const off_t size = (off_t(4) << 30) + 1;
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    // Only "head" at offset 0 and "z" at the last byte are written; the span between is a hole
    // that reads as zeros without taking disk space.
    ASSERT_EQ(::pwrite(fd, "z", 1, size - 1), 1);
    ::close(fd);
    // The tool runs alongside: each reads 4 GiB.
    auto expected = std::async(std::launch::async, [&] { return toolDigest("sha256sum", file); });
    auto ours = Digest::hexOfFile(DigestAlgorithm::SHA256, file.string());
    ASSERT_TRUE(ours.ok()) << ours.error().description;
    EXPECT_EQ(*ours, expected.get());
}

TEST(Digest, FilesThatCannotBeReadGiveTheSystemError)
{
    test_support::TempHome temp;
    auto missing = Digest::hexOfFile(DigestAlgorithm::MD5, (temp.root() / "missing").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
    // The description is strerror's English text for the code.
    EXPECT_EQ(missing.error().description, "No such file or directory");
    auto folder = Digest::hexOfFile(DigestAlgorithm::MD5, temp.root().string());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().code, EISDIR);
    auto fifo = temp.root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO with no writer must be refused with EINVAL, and the call must return rather than
    // wait.
    auto fromFifo = Digest::hexOfFile(DigestAlgorithm::MD5, fifo.string());
    ASSERT_FALSE(fromFifo.ok());
    EXPECT_EQ(fromFifo.error().code, EINVAL);
}
