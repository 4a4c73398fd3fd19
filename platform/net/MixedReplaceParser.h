#pragma once

// A multipart/x-mixed-replace body taken apart as it arrives: each part's header fields,
// then its bytes, whatever the chunk boundaries. The preamble before the first delimiter and
// the epilogue after the closing one are dropped. A delimiter counts at the start of a line
// and when "--", white space or the line end follows it; anything else is body.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace platform::net {

class MixedReplaceParser {
public:
    // Names and values trimmed, in arrival order.
    using Fields = std::vector<std::pair<std::string, std::string>>;
    using PartHandler = std::function<void(const Fields&)>;
    using DataHandler = std::function<void(std::string)>;

    explicit MixedReplaceParser(std::string boundary);

    // A part's bytes may come in several calls of onData; its fields come first.
    void feed(const char* data, size_t size, const PartHandler& onPart, const DataHandler& onData);
    // The end of the body: a last part without a closing delimiter gives what is left.
    void finish(const DataHandler& onData);

private:
    enum class State { Preamble, Delimiter, Headers, Body, Epilogue };

    size_t findDelimiterLine() const;
    void keepTail();
    // Each returns false when the buffer holds too little to go on.
    bool takeDelimiter();
    bool takeHeaders(const PartHandler&);
    bool takeBody(const DataHandler&);

    std::string m_delimiter;
    std::string m_buffer;
    State m_state { State::Preamble };
    // The preamble dropped so far ends a line (or nothing is dropped yet): a delimiter at
    // the buffer's start is at a line start.
    bool m_dropAtLineEnd { true };
};

}
