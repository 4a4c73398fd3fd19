#pragma once

// The audience client's offline store: one file per unsent hit (its query), 0600, written
// atomically (a temporary file in the same folder, flushed, renamed into place). Names
// sort in build order: "MILLISECONDS-SEQUENCE.hit". Used on the tracker's queue only.

#include "platform/core/Result.h"

#include <optional>
#include <string>
#include <vector>

namespace platform::services {

class AudienceStore {
public:
    explicit AudienceStore(std::string directory) : m_directory(std::move(directory)) { }

    const std::string& directory() const { return m_directory; }
    // The new file's name.
    core::Result<std::string> save(const std::string& query);
    // Names of the stored hits, oldest first.
    std::vector<std::string> names() const;
    std::optional<std::string> oldest() const;
    // Absent for a file that is gone, not regular or implausibly large.
    std::optional<std::string> read(const std::string& name) const;
    void remove(const std::string& name);
    // Removes the oldest hits beyond `capacity`; how many went.
    size_t trim(size_t capacity);

private:
    std::string m_directory;
};

}
