// multipart/x-mixed-replace bodies taken apart whatever the chunk boundaries: each case is fed
// whole, byte by byte and in chunks of several sizes, and must give the same parts.

#include "platform/net/MixedReplaceParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::net::MixedReplaceParser;

namespace {

// Collects one part as seen through the parser's callbacks: the fields from the part callback and
// every data chunk appended after them.
struct Part {
    MixedReplaceParser::Fields fields;
    std::string body;
    bool operator==(const Part&) const = default;
};

// gtest finds this PrintTo through argument-dependent lookup and uses it to show Parts in failure
// messages.
void PrintTo(const Part& part, std::ostream* out)
{
    *out << "{";
    for (const auto& [name, value] : part.fields)
        *out << "[" << name << ": " << value << "]";
    *out << " \"" << part.body << "\"}";
}

// onPart opens a new Part and onData appends to the last one, so data that arrives before any
// fields fails the test. finish is called last, which lets the unfinished-part case see its body.
std::vector<Part> parse(const std::string& boundary, const std::string& body, size_t chunk)
{
    MixedReplaceParser parser(boundary);
    std::vector<Part> parts;
    auto onPart = [&](const MixedReplaceParser::Fields& fields) { parts.push_back(Part { fields, {} }); };
    auto onData = [&](std::string bytes) {
        ASSERT_FALSE(parts.empty()) << "bytes before a part's fields";
        parts.back().body += bytes;
    };
    // The last slice is shorter when the size does not divide evenly. For example, a 10-byte body
    // in chunks of 3 is fed as 3, 3, 3 and 1 bytes.
    for (size_t at = 0; at < body.size(); at += chunk)
        parser.feed(body.data() + at, std::min(chunk, body.size() - at), onPart, onData);
    parser.finish(onData);
    return parts;
}

struct Case {
    const char* name;
    std::string boundary;
    std::string body;
    std::vector<Part> parts;
};

const std::vector<Case> cases = {
    { "two parts, preamble and epilogue dropped", "frame",
        "this is the preamble\r\n--frame\r\nContent-Type: text/plain\r\n\r\nfirst\r\n--frame\r\nContent-Type: text/html\r\n"
        "Content-Length: 6\r\n\r\nsecond\r\n--frame--\r\nthe epilogue",
        { { { { "Content-Type", "text/plain" } }, "first" },
            { { { "Content-Type", "text/html" }, { "Content-Length", "6" } }, "second" } } },
    { "header fields trimmed, lines without a colon skipped", "b",
        "--b\r\n  X-Name :  value with spaces \t\r\nnot a field\r\nX-Empty:\r\n\r\nbody\r\n--b--\r\n",
        { { { { "X-Name", "value with spaces" }, { "X-Empty", "" } }, "body" } } },
    { "a part without header fields", "b", "--b\r\n\r\nbare\r\n--b--", { { {}, "bare" } } },
    { "bare line feeds", "b", "--b\nContent-Type: a/b\n\nlf body\r\n--b--\n", { { { { "Content-Type", "a/b" } }, "lf body" } } },
    { "the delimiter's text inside a body is body", "b",
        "--b\r\n\r\nkeep\r\n--bx and --b in the middle\r\n--b--", { { {}, "keep\r\n--bx and --b in the middle" } } },
    { "a delimiter followed by white space still ends the part", "b", "--b\r\n\r\none\r\n--b \r\n\r\ntwo\r\n--b--",
        { { {}, "one" }, { {}, "two" } } },
    { "the last part without a closing delimiter ends with the body", "b", "--b\r\nX: 1\r\n\r\nunfinished",
        { { { { "X", "1" } }, "unfinished" } } },
    { "no delimiter at all: nothing", "b", "just some text without parts", {} },
    { "a delimiter not at a line start is preamble", "b", "text--b\r\n\r\nnot a part\r\n--b\r\n\r\npart\r\n--b--",
        { { {}, "part" } } },
    { "empty bodies", "b", "--b\r\n\r\n\r\n--b\r\n\r\n\r\n--b--", { { {}, "" }, { {}, "" } } },
    { "binary bytes", "z", std::string("--z\r\n\r\n\0\x01\xff\r\n", 12) + "--z--", { { {}, std::string("\0\x01\xff", 3) } } },
};

class MixedReplaceParserCases : public ::testing::TestWithParam<Case> { };

TEST_P(MixedReplaceParserCases, GivesThePartsWhateverTheChunkBoundaries)
{
    const auto& c = GetParam();
    // A chunk size of body.size() + 1 feeds the whole body in one call. The small sizes split
    // delimiters and CR LF pairs at every possible point.
    for (size_t chunk : { c.body.size() + 1, size_t(1), size_t(2), size_t(3), size_t(5), size_t(7), size_t(16) }) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        EXPECT_EQ(parse(c.boundary, c.body, chunk), c.parts);
    }
}

// Each case name becomes the test name, with any character that is not a letter or digit replaced
// by an underscore to suit gtest's naming rules.
INSTANTIATE_TEST_SUITE_P(Bodies, MixedReplaceParserCases, ::testing::ValuesIn(cases), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

// After the closing delimiter the parser must ignore further input, even a well-formed part fed in
// a later call, and finish must pass on nothing more.
TEST(MixedReplaceParser, NothingAfterTheClosingDelimiterReachesTheCaller)
{
    MixedReplaceParser parser("b");
    int parts = 0;
    std::string data;
    auto onPart = [&](const MixedReplaceParser::Fields&) { ++parts; };
    auto onData = [&](std::string bytes) { data += bytes; };
    std::string body = "--b\r\n\r\nx\r\n--b--\r\n";
    parser.feed(body.data(), body.size(), onPart, onData);
    std::string more = "--b\r\n\r\nlate\r\n--b--";
    parser.feed(more.data(), more.size(), onPart, onData);
    parser.finish(onData);
    EXPECT_EQ(parts, 1);
    EXPECT_EQ(data, "x");
}

}
