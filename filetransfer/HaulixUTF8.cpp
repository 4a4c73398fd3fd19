#include "filetransfer/HaulixUTF8.h"

#include "platform/core/Strings.h"

namespace nv::haulix {

namespace {

// The length of the sequence a lead byte opens, 0 for a byte that cannot lead.
size_t sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Whether `bytes` (shorter than the sequence its lead opens) can still become a character:
// the second byte's range depends on the lead (no overlongs, surrogates or beyond U+10FFFF).
bool canComplete(std::string_view bytes)
{
    auto lead = static_cast<unsigned char>(bytes[0]);
    for (size_t i = 1; i < bytes.size(); ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        unsigned char low = 0x80, high = 0xBF;
        if (i == 1) {
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
            else if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        if (c < low || c > high)
            return false;
    }
    return true;
}

}

size_t incompleteUTF8Tail(std::string_view bytes)
{
    // A lead byte within the last three bytes whose sequence runs past the end.
    for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80)
            continue;
        size_t length = sequenceLength(c);
        if (length > back && canComplete(bytes.substr(bytes.size() - back)))
            return back;
        return 0;
    }
    return 0;
}

std::string IncrementalUTF8Decoder::decode(std::string_view block)
{
    std::string bytes = std::move(m_pending);
    m_pending.clear();
    bytes.append(block);
    size_t tail = incompleteUTF8Tail(bytes);
    m_pending = bytes.substr(bytes.size() - tail);
    bytes.resize(bytes.size() - tail);
    return platform::core::toValidUTF8(bytes);
}

}
