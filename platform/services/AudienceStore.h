#pragma once

// The audience client's offline store: one file per unsent hit (its query), 0600, written
// atomically (FileManager::writeAtomically: a failed save leaves no file behind). Names
// sort in build order: "MILLISECONDS-SEQUENCE.hit". Every method but directory() runs on
// the queue the store is made with, the tracker's.

#include "platform/core/Queue.h"
#include "platform/core/Result.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::services {

class AudienceStore {
public:
    AudienceStore(std::string directory, std::shared_ptr<core::Queue> queue) : m_directory(std::move(directory)), m_queue(std::move(queue)) { }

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
    std::shared_ptr<core::Queue> m_queue;
};

}
