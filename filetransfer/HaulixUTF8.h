#pragma once

// Decoding a response as it arrives, block by block: a character cut by a block's end is
// carried into the next block instead of being replaced.

#include <string>
#include <string_view>

namespace nv::haulix {

class IncrementalUTF8Decoder {
public:
    // The text of `block` after what was carried: complete characters, other bad bytes as
    // U+FFFD; an incomplete character at the end waits for the next block.
    std::string decode(std::string_view block);
    // What still waits (at most 3 bytes).
    const std::string& pending() const { return m_pending; }

private:
    std::string m_pending;
};

// How many bytes at the end of `bytes` begin a well-formed character that is not complete
// yet (0 to 3).
size_t incompleteUTF8Tail(std::string_view bytes);

}
