#pragma once

// Building audience hits, as pure functions: the parameters of a screen, gesture or sale
// hit in the order they go out, the request that carries a finished query to the
// collector, and reading a query back. No clock, identifiers, threads or I/O of their own:
// the tracker passes in everything a hit carries.

#include "platform/services/AudienceTypes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::services {

// Query size above which a hit is POSTed as a form, and beyond which it is not built.
inline constexpr size_t audienceMaximumGetQuery = 8192;
inline constexpr size_t audienceMaximumHitSize = 1024 * 1024;

// Names and raw (not yet encoded) values, in order.
using AudienceParameters = std::vector<std::pair<std::string, std::string>>;

// What every hit starts with.
struct AudienceHitStamp {
    std::optional<std::string> site;
    std::string hitId;
    int64_t timestampMilliseconds { 0 };
};

// Who the hit is about, as the tracker holds it when the hit is built.
struct AudienceVisitor {
    std::string visitorId;
    std::optional<std::string> identifiedVisitor;
    std::optional<std::string> identifiedCategory;
    std::optional<std::string> userId;
    std::optional<bool> consent;
    std::string mode;
    // The tracker's properties by key; each goes out as "p_KEY".
    std::vector<std::pair<std::string, std::string>> properties;
};

// "navigation", "download", "exit", "touch", "search".
const char* audienceGestureAction(AudienceGestureAction);

// The hit's own level 2 wins over the tracker's.
AudienceParameters audienceScreenParameters(const AudienceHitStamp&, const AudienceHitContent&, std::optional<int32_t> trackerLevel2,
    const AudienceVisitor&);
AudienceParameters audienceGestureParameters(const AudienceHitStamp&, const AudienceHitContent&, AudienceGestureAction,
    std::optional<int32_t> trackerLevel2, const AudienceVisitor&);
// The sale's parts go out as compact JSON with sorted keys in "ec".
AudienceParameters audienceSaleParameters(const AudienceHitStamp&, const AudienceSale&, std::optional<int32_t> trackerLevel2,
    const AudienceVisitor&);

// How a finished (encoded) query reaches the collector: a GET of COLLECTOR/hit?QUERY, or
// above audienceMaximumGetQuery a form POST to COLLECTOR/hit.
struct AudienceHitRequest {
    std::string url;
    bool post { false };
    std::string body;
    bool operator==(const AudienceHitRequest&) const = default;
};
AudienceHitRequest audienceHitRequest(std::string_view collectorURL, std::string_view query);

// The raw value of the first `name` field of a query; absent when there is none.
std::optional<std::string> audienceQueryValue(std::string_view query, std::string_view name);

}
