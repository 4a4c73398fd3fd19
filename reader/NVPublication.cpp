/*
 * Builds a publication from a description, giving the empty publication when "pages" is not a list
 * or "id" fails isScriptNumber. Entries of the list that are not maps are skipped, so the page
 * count can be smaller than the list. Map entries go through NVReplicaPage::initWithDictionary in
 * their original order.
 */
#include "reader/NVPublication.h"

#include "reader/ScriptNumber.h"

namespace nv {

using platform::core::Value;

NVPublication::NVPublication(Key, Value publicationId, ReplicaPages pages)
    : m_publicationId(std::move(publicationId))
    , m_replicaPages(std::move(pages))
{
}

std::shared_ptr<const NVPublication> NVPublication::initWithDictionary(const Value& description)
{
    const Value& identifier = description["id"];
    auto* pageDescriptions = description["pages"].asList();
    if (!pageDescriptions || !isScriptNumber(identifier))
        return std::make_shared<const NVPublication>();

    ReplicaPages pages;
    pages.reserve(pageDescriptions->size());
    for (const Value& page : *pageDescriptions) {
        if (page.isMap())
            pages.push_back(NVReplicaPage::initWithDictionary(page));
    }
    return std::make_shared<const NVPublication>(Key {}, identifier, std::move(pages));
}

}
