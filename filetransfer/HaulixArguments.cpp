/*
 * Builds the shared refusal text and converts between script number lists and raw bytes.
 * bytesFromList maps each element to one byte by its kind, failing on the first element that is
 * neither a boolean nor a number. listFromBytes goes back as signed values, so a byte written as
 * 200 reads back as -56.
 */
#include "filetransfer/HaulixArguments.h"

#include <cerrno>
#include <cmath>
#include <cstdint>

namespace nv::haulix {

namespace core = platform::core;

std::string invalidArgument(std::string_view name)
{
    return "Invalid argument '" + std::string(name) + "'";
}

bool holdsNul(std::string_view text)
{
    // Any embedded NUL counts, wherever it sits.
    return text.find('\0') != std::string_view::npos;
}

namespace {

// fmod is exact, so even 1e20 keeps its true low bits (all zero).
unsigned char lowByte(double number)
{
    // NaN and infinities have no integer part, and fmod would give NaN for them.
    if (!std::isfinite(number))
        return 0;
    // fmod keeps the sign: -56 stays -56, and masking its two's-complement int with 0xff gives
    // 200.
    double remainder = std::fmod(std::trunc(number), 256.0);
    return static_cast<unsigned char>(static_cast<int>(remainder) & 0xff);
}

}

core::Result<std::string> bytesFromList(const core::Value::List& list)
{
    std::string bytes;
    bytes.reserve(list.size());
    for (const auto& element : list) {
        if (element.isBool())
            bytes.push_back(*element.asBool() ? 1 : 0);
        else if (element.isInteger())
            bytes.push_back(static_cast<char>(static_cast<uint64_t>(*element.asInteger()) & 0xff));
        else if (element.isDouble())
            bytes.push_back(static_cast<char>(lowByte(*element.asDouble())));
        else
            return core::Error("Haulix", EINVAL, invalidArgument("data"));
    }
    return bytes;
}

core::Value::List listFromBytes(std::string_view bytes)
{
    core::Value::List list;
    list.reserve(bytes.size());
    // Reading each byte as signed char maps 128..255 onto -128..-1, so 0xC8 comes back as -56.
    for (unsigned char byte : bytes)
        list.emplace_back(static_cast<int>(static_cast<signed char>(byte)));
    return list;
}

}
