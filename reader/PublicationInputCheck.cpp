/*
 * Looks for the first mistake in a publication description that the script should hear about. It
 * checks for a non-object and a missing or non-list pages. Then, page by page, it checks for a
 * non-numeric identifier or a file URL given as pdfPath, and returns the message or nothing.
 */
#include "reader/PublicationInputCheck.h"

#include "reader/ScriptNumber.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace nv {

using platform::core::Value;

namespace {

std::string kindOf(const Value& value)
{
    // Lists and maps take "an" and other types take "a", before the type's name.
    return std::string(value.isList() || value.isMap() ? "an " : "a ") + typeName(value.type());
}

bool isFileURL(std::string_view path)
{
    constexpr std::string_view scheme = "file://";
    return path.size() >= scheme.size()
        && std::equal(scheme.begin(), scheme.end(), path.begin(), [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

}

std::optional<std::string> publicationInputProblem(const Value& description)
{
    if (description.isNull())
        return std::nullopt;
    if (!description.isMap())
        return "Reader: publication is " + kindOf(description) + ", not an object";

    const Value& pages = description["pages"];
    if (pages.isNull())
        return std::string("Reader: publication.pages is missing; give a list of pages");
    auto* list = pages.asList();
    if (!list)
        return "Reader: publication.pages is " + kindOf(pages) + ", not a list of pages";

    for (size_t index = 0; index < list->size(); ++index) {
        const Value& page = (*list)[index];
        // Entries that are not objects are passed over.
        if (!page.isMap())
            continue;
        std::string name = "Reader: publication.pages[" + std::to_string(index) + "].";
        // A missing identifier passes; a boolean fails, since isScriptNumber rejects it.
        if (const Value& id = page["publicationPageId"]; !id.isNull() && !isScriptNumber(id))
            return name + "publicationPageId is " + kindOf(id) + ", not a number";
        if (auto* path = page["pdfPath"].asString(); path && isFileURL(*path))
            return name + "pdfPath is a file:// URL; give a path";
    }
    return std::nullopt;
}

}
