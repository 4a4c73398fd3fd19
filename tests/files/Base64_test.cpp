// Base64 against the system's tools: encoding as `base64 -w0`, validated decoding as
// Python's base64.b64decode(s, validate=True).

#include "platform/core/Strings.h"
#include "tests/files/TempHome.h"
#include "tests/files/ToolRun.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace platform::core;
using namespace std::string_literals;
using test_support::runTool;
using test_support::shellQuote;

namespace {

// Python decodes every text (hex, one a line) and prints the bytes in hex, or "-" when
// refused; all in one run.
std::vector<std::optional<std::string>> pythonDecode(const std::vector<std::string>& texts)
{
    // Writing the texts as hex, one a line, lets NULs, line breaks and non-UTF-8 bytes pass
    // through intact, and decoding them all in one Python run keeps the table and the ten thousand
    // random texts quick.
    test_support::TempHome temp;
    auto input = temp.root() / "texts.txt";
    std::string lines;
    for (const auto& t : texts)
        lines += hexEncode(t) + "\n";
    test_support::writeFile(input, lines);
    const std::string script =
        "import base64, binascii, sys\n"
        "for line in open(sys.argv[1]):\n"
        "    s = bytes.fromhex(line.strip())\n"
        "    try:\n"
        "        print(base64.b64decode(s, validate=True).hex())\n"
        "    except (binascii.Error, ValueError):\n"
        "        print('-')\n";
    auto scriptPath = temp.root() / "decode.py";
    test_support::writeFile(scriptPath, script);
    // Lines come back in input order, one per text, so result i belongs to text i.
    std::istringstream out(runTool("python3 " + shellQuote(scriptPath.string()) + " " + shellQuote(input.string())));
    std::vector<std::optional<std::string>> results;
    for (std::string line; std::getline(out, line);) {
        if (line == "-")
            results.push_back(std::nullopt);
        else
            results.push_back(hexDecode(line));
    }
    return results;
}

void expectSameAsPython(const std::vector<std::string>& texts)
{
    auto expected = pythonDecode(texts);
    // Checked first so the index loop below cannot run past Python's results.
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        auto ours = base64DecodeValidated(texts[i]);
        // Both must refuse, or both accept with identical bytes; the text is printed as hex
        // because it may hold unprintable bytes.
        ASSERT_EQ(ours.has_value(), expected[i].has_value()) << "text (hex) " << hexEncode(texts[i]);
        if (ours) {
            ASSERT_EQ(hexEncode(*ours), hexEncode(*expected[i])) << "text (hex) " << hexEncode(texts[i]);
        }
    }
}

}

TEST(Base64Tools, EncodingMatchesBase64ForEveryShortLengthAndAMebibyte)
{
    test_support::TempHome temp;
    std::mt19937_64 random(7);
    auto file = temp.root() / "input.bin";
    // Lengths 0 to 70 cover every remainder modulo 3, and so every padding form, many times over.
    for (size_t length = 0; length <= 70; ++length) {
        std::string bytes = test_support::randomBytes(random, length);
        test_support::writeFile(file, bytes);
        // base64 -w0 turns off line wrapping, so its output is one line with no trailing newline,
        // as base64Encode's must be.
        ASSERT_EQ(base64Encode(bytes), runTool("base64 -w0 " + shellQuote(file.string()))) << length;
    }
    // A mebibyte also checks that long output is never broken into lines and decodes back.
    std::string big = test_support::randomBytes(random, 1 << 20);
    test_support::writeFile(file, big);
    std::string encoded = base64Encode(big);
    EXPECT_EQ(encoded, runTool("base64 -w0 " + shellQuote(file.string())));
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(base64DecodeValidated(encoded), big);
}

TEST(Base64Tools, ValidatedDecodingMatchesPythonOnTheCaseTable)
{
    // The s suffix on "QUJD\0"s keeps the NUL as a fifth byte; the other entries cover padding
    // counts, whitespace, the URL-safe - and _, padding in the middle and non-ASCII bytes.
    const std::vector<std::string> cases = {
        "", "=", "==", "===", "QQ==", "QQ=", "QQ", "QUI=", "QUI==", "QUI", "QUJD", "QUJD=", "QUJD==",
        "QUJD===", "QUJD====", "QUJD=====", "QUI===", "QQ===", "Q", "Q=", "Q==", "QR==", "QUJ=", "Zh==", "Zm9=", "QUJDRA==",
        " QUJD", "QUJD ", "QU JD", "QUJD\n", "QUJD\r\n", "\tQUJD", "QUJ\vD",
        "QU-D", "QU_D", "-_-_", "+/+/",
        "QU=D", "QQ==QQ==", "=QUJD", "QUJD=QUJD", "Q=UJD",
        "QUJD\0"s, "QUJ\xC3\xA9", "\xFF\xFE", "QUJD.", "QUJD*",
    };
    expectSameAsPython(cases);
}

TEST(Base64Tools, ValidatedDecodingMatchesPythonOnTenThousandRandomTexts)
{
    std::mt19937_64 random(20261213);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The s suffix keeps the embedded '\0', so NUL is one of the rare bytes.
    const std::string rare = "= \n\r\t-_.\0\xC3\xFF"s;
    std::vector<std::string> texts;
    texts.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
        // Lengths 0 to 13.
        size_t length = random() % 14;
        std::string text;
        for (size_t j = 0; j < length; ++j) {
            // About 80% of characters come from the alphabet, 12% are '=' and 8% come from the
            // rare set.
            unsigned roll = random() % 100;
            if (roll < 80)
                text += alphabet[random() % alphabet.size()];
            else if (roll < 92)
                text += '=';
            else
                text += rare[random() % rare.size()];
        }
        // Half end in well-placed padding, so that acceptance is common too.
        if (random() % 2) {
            // Strips any trailing '=' and then appends 0, 1 or 2 of them.
            while (!text.empty() && text.back() == '=')
                text.pop_back();
            text.append(random() % 3, '=');
        }
        texts.push_back(std::move(text));
    }
    expectSameAsPython(texts);
}

// Any input: no crash; what is encoded decodes back through every decoder; a text the
// validated decoder accepts gives the same bytes leniently.
TEST(Base64Fuzz, RandomInputsRoundTripAndNeverCrash)
{
    std::mt19937_64 random(99);
    for (int i = 0; i < 20000; ++i) {
        // Each round also round-trips 0 to 63 random bytes through all three decoders.
        std::string bytes = test_support::randomBytes(random, random() % 64);
        std::string encoded = base64Encode(bytes);
        ASSERT_EQ(base64DecodeValidated(encoded), bytes);
        ASSERT_EQ(base64DecodeStrict(encoded), bytes);
        ASSERT_EQ(base64DecodeLenient(encoded), bytes);

        std::string text = test_support::randomBytes(random, random() % 24);
        if (random() % 2) {
            // The 13-character literal plus its terminating NUL gives 14 choices, so '\0' can be
            // picked too.
            for (auto& c : text)
                c = "AZaz09+/=\n -_"[static_cast<unsigned char>(c) % 14];
        }
        auto validated = base64DecodeValidated(text);
        auto lenient = base64DecodeLenient(text);
        if (validated) {
            // Whatever the validated decoder accepts, the lenient one must decode to the same
            // bytes.
            ASSERT_EQ(lenient, validated) << hexEncode(text);
            // The output is three quarters of the characters before the first '=': "QUI=" gives 3
            // * 3 / 4 = 2 bytes, "QUJD" gives 3.
            ASSERT_EQ(validated->size(), (text.find('=') == std::string::npos ? text.size() : text.find('=')) * 3 / 4);
        }
        // Whenever the strict decoder accepts, the validated one must give the same bytes.
        if (auto strict = base64DecodeStrict(text)) {
            ASSERT_EQ(validated, strict) << hexEncode(text);
        }
    }
}
