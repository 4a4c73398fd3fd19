#pragma once

// The position of an item in a sectioned list: its section, then the item within it.
// Ordered by section, then item.

#include <compare>
#include <cstdint>
#include <ostream>

namespace platform::ui {

struct IndexPath {
    int64_t section { 0 };
    int64_t item { 0 };

    static constexpr IndexPath forItem(int64_t item, int64_t section = 0) { return { section, item }; }

    friend constexpr auto operator<=>(const IndexPath&, const IndexPath&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const IndexPath& path)
{
    return out << "{section " << path.section << ", item " << path.item << "}";
}

}
