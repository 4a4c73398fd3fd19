/*
 * Validates an overlay description and builds an NVEnrichment from it. initWithDictionary runs
 * isValidEnrichmentDictionary first and reads the five fields only after that, so the constructor
 * receives a non-empty symbol path and four coordinates in [0, 1]. Every coordinate, both when
 * checked and when stored, goes through coordinate(), so the stored value is the one that was
 * validated.
 */
#include "reader/NVEnrichment.h"

#include "platform/core/Log.h"
#include "reader/ScriptNumber.h"

#include <cmath>

namespace nv {

using platform::core::Value;

namespace {

// A missing key or a value asDouble cannot read becomes NaN, which isValidCoordinate then rejects.
double coordinate(const Value& description, std::string_view key)
{
    return toSinglePrecision(description[key].asDouble().value_or(NAN));
}

}

NVEnrichment::NVEnrichment(Key, std::string symbolPath, double xPage, double yPage, double xAlignment, double yAlignment)
    : m_symbolPath(std::move(symbolPath))
    , m_xCoordinatePage(xPage)
    , m_yCoordinatePage(yPage)
    , m_xCoordinateAlignment(xAlignment)
    , m_yCoordinateAlignment(yAlignment)
{
}

bool NVEnrichment::isValidCoordinate(double x, double y)
{
    // Example: (0.5, NaN) fails here; (1, 0) passes because both bounds are included; (1.0001, 0)
    // fails the range test below.
    if (std::isnan(x) || std::isnan(y))
        return false;
    return x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

bool NVEnrichment::isValidEnrichmentDictionary(const Value& description)
{
    const Value& symbolPath = description["symbolPath"];
    // The checks run in a fixed order and return at the first failure, so a rejected description
    // logs exactly one message, naming that step.
    if (!symbolPath.isString()
        || !isScriptNumber(description["xCoordinatePage"])
        || !isScriptNumber(description["yCoordinatePage"])
        || !isScriptNumber(description["xCoordinateAlignment"])
        || !isScriptNumber(description["yCoordinateAlignment"])) {
        platform::core::systemLog("Unexpected enrichment property class. Raw values: %@", description.description());
        return false;
    }
    // Dereferencing is sound here only because the isString check above passed.
    if (symbolPath.asString()->empty()) {
        platform::core::systemLog("Invalid enrichment symbol path. Raw values: %@", description.description());
        return false;
    }
    // The type checks passed above; this step rejects numbers outside [0, 1], such as a page x of
    // 1.5.
    if (!isValidCoordinate(coordinate(description, "xCoordinatePage"), coordinate(description, "yCoordinatePage"))) {
        platform::core::systemLog("Invalid enrichment page coordinate. Raw values: %@", description.description());
        return false;
    }
    if (!isValidCoordinate(coordinate(description, "xCoordinateAlignment"), coordinate(description, "yCoordinateAlignment"))) {
        platform::core::systemLog("Invalid enrichment alignment coordinate. Raw values: %@", description.description());
        return false;
    }
    return true;
}

std::shared_ptr<const NVEnrichment> NVEnrichment::initWithDictionary(const Value& description)
{
    if (!isValidEnrichmentDictionary(description))
        return nullptr;
    // The fields are read again after validation; the symbol path dereference relies on that
    // validation having passed.
    return std::make_shared<const NVEnrichment>(
        Key {},
        *description["symbolPath"].asString(),
        coordinate(description, "xCoordinatePage"),
        coordinate(description, "yCoordinatePage"),
        coordinate(description, "xCoordinateAlignment"),
        coordinate(description, "yCoordinateAlignment"));
}

}
