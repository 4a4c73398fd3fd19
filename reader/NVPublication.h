#pragma once

// The publication the reader shows: its pages in the description's order. A description
// that cannot be used gives an empty publication, which has neither an identifier nor a
// page list; anything that counts pages counts an absent list as zero.

#include "platform/core/Value.h"
#include "reader/NVReplicaPage.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace nv {

class NVPublication {
public:
    using ReplicaPages = std::vector<std::shared_ptr<const NVReplicaPage>>;

    // Never fails: a description without a numeric "id" and a "pages" array is empty.
    static std::shared_ptr<const NVPublication> initWithDictionary(const platform::core::Value& description);

    // The empty publication.
    NVPublication() = default;

    const std::optional<platform::core::Value>& publicationId() const { return m_publicationId; }
    const std::optional<ReplicaPages>& replicaPages() const { return m_replicaPages; }
    int64_t pageCount() const { return m_replicaPages ? static_cast<int64_t>(m_replicaPages->size()) : 0; }

private:
    struct Key { };

public:
    NVPublication(Key, platform::core::Value publicationId, ReplicaPages);

private:
    std::optional<platform::core::Value> m_publicationId;
    std::optional<ReplicaPages> m_replicaPages;
};

}
