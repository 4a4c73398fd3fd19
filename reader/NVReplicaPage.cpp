/*
 * Builds a page from a dictionary the script supplies. The identifier is kept only when it is a
 * script number, and each path only when it is a string. Each overlay entry that is a map and that
 * NVEnrichment accepts joins the list, in the order given.
 */
#include "reader/NVReplicaPage.h"

#include "reader/ScriptNumber.h"

namespace nv {

using platform::core::Value;

namespace {

// Any other kind of value, or a missing key, gives no string rather than a failure.
std::optional<std::string> optionalString(const Value& value)
{
    if (auto* string = value.asString())
        return *string;
    return std::nullopt;
}

}

NVReplicaPage::NVReplicaPage(Key, std::optional<Value> pageID, std::optional<std::string> imagePath,
    std::optional<std::string> PDFPath, Enrichments enrichments)
    : m_pageID(std::move(pageID))
    , m_imagePath(std::move(imagePath))
    , m_PDFPath(std::move(PDFPath))
    , m_enrichments(std::move(enrichments))
{
}

std::shared_ptr<const NVReplicaPage> NVReplicaPage::initWithDictionary(const Value& description)
{
    std::optional<Value> pageID;
    // The value is stored as it came, with no conversion, so a comparison made later sees the
    // script's own number.
    if (const Value& identifier = description["publicationPageId"]; isScriptNumber(identifier))
        pageID = identifier;

    Enrichments enrichments;
    if (auto* overlays = description["enrichmentCoordinates"].asList()) {
        for (const Value& overlay : *overlays) {
            // Entries that are not maps are skipped, as are maps that
            // NVEnrichment::initWithDictionary turns down.
            if (!overlay.isMap())
                continue;
            if (auto enrichment = NVEnrichment::initWithDictionary(overlay))
                enrichments.push_back(std::move(enrichment));
        }
    }

    // Key is private, so only members can reach this public constructor, and make_shared can still
    // call it.
    return std::make_shared<const NVReplicaPage>(Key {}, std::move(pageID), optionalString(description["imagePath"]),
        optionalString(description["pdfPath"]), std::move(enrichments));
}

}
