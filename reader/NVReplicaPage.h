#pragma once

// One page of a publication. Every field but the overlay list may be absent; a field the
// description gives with a value of another kind is absent too.

#include "platform/core/Value.h"
#include "reader/NVEnrichment.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nv {

class NVReplicaPage {
public:
    using Enrichments = std::vector<std::shared_ptr<const NVEnrichment>>;

    // Never fails; a description that is not a dictionary gives a page with no fields.
    static std::shared_ptr<const NVReplicaPage> initWithDictionary(const platform::core::Value& description);

    // The script's number exactly as given, so events carry it back unchanged; compare
    // identifiers with numericEquals.
    const std::optional<platform::core::Value>& pageID() const { return m_pageID; }
    const std::optional<std::string>& imagePath() const { return m_imagePath; }
    const std::optional<std::string>& PDFPath() const { return m_PDFPath; }
    const Enrichments& enrichments() const { return m_enrichments; }

private:
    struct Key { };

public:
    NVReplicaPage(Key, std::optional<platform::core::Value> pageID, std::optional<std::string> imagePath,
        std::optional<std::string> PDFPath, Enrichments);

private:
    std::optional<platform::core::Value> m_pageID;
    std::optional<std::string> m_imagePath;
    std::optional<std::string> m_PDFPath;
    Enrichments m_enrichments;
};

}
