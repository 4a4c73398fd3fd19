#pragma once

// One overlay image placed on a page. Built only from a valid overlay description; the
// four coordinates are fractions in [0, 1], stored at single precision widened to double.

#include "platform/core/Value.h"

#include <memory>
#include <string>

namespace nv {

class NVEnrichment {
public:
    // Null when isValidEnrichmentDictionary rejects the description.
    static std::shared_ptr<const NVEnrichment> initWithDictionary(const platform::core::Value& description);
    // Rejected descriptions are logged with the step that failed, to help publishers.
    static bool isValidEnrichmentDictionary(const platform::core::Value& description);
    // Neither is NaN and both lie in [0, 1], bounds included.
    static bool isValidCoordinate(double x, double y);

    const std::string& symbolPath() const { return m_symbolPath; }
    double xCoordinatePage() const { return m_xCoordinatePage; }
    double yCoordinatePage() const { return m_yCoordinatePage; }
    double xCoordinateAlignment() const { return m_xCoordinateAlignment; }
    double yCoordinateAlignment() const { return m_yCoordinateAlignment; }

private:
    struct Key { };

public:
    // Only initWithDictionary builds overlays, so every overlay is a valid one.
    NVEnrichment(Key, std::string symbolPath, double xPage, double yPage, double xAlignment, double yAlignment);

private:
    std::string m_symbolPath;
    double m_xCoordinatePage { 0 };
    double m_yCoordinatePage { 0 };
    double m_xCoordinateAlignment { 0 };
    double m_yCoordinateAlignment { 0 };
};

}
