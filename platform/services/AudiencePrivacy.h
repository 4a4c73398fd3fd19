#pragma once

// The audience privacy modes as pure functions: which parameters a hit may carry and which
// features may be kept on disk under each mode, the filter that fixes a hit's query by
// them, and the masking of the visitor's identities in report messages. No clock, threads
// or I/O: the tracker passes in the mode in force and its extensions.
//
// Modes: "optIn" and "none" send everything; "exempt" sends the hit's own items and the
// visitor id; "noConsent" and "optOut" send only what a hit needs to count, with the
// visitor id replaced by "no-consent" / "opt-out".

#include "platform/services/AudienceHits.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace platform::services {

// "optIn", "optOut", "noConsent", "exempt", "none".
bool isAudiencePrivacyMode(std::string_view);
// "noConsent" and "optOut".
bool isRestrictedAudienceMode(std::string_view);

// Per mode, the names a tracker added to the mode's own list.
using AudienceModeExtensions = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// Whether a hit under `mode` carries the parameter `name` (as encoded: "p_KEY" for a property).
bool audienceModeIncludes(std::string_view mode, std::string_view name, const AudienceModeExtensions& includeBuffer);
// Whether `feature` ("privacy", "identifiedVisitor", "userId") may be stored under `mode`.
bool audienceModeStores(std::string_view mode, std::string_view feature, const AudienceModeExtensions& includeStorage);

// The query a hit goes out with: names of properties and every value percent-encoded, the
// parameters the mode does not carry left out, the visitor id replaced under a restricted mode.
std::string audienceFilteredQuery(const AudienceParameters&, std::string_view mode, const AudienceModeExtensions& includeBuffer);
// A stored (already encoded) query filtered again by `mode`; fields without "=" are dropped.
std::string audienceRefilteredQuery(std::string_view storedQuery, std::string_view mode, const AudienceModeExtensions& includeBuffer);

// The query with the values of "vid", "ivid", "ivcat" and "uid" written "***".
std::string audienceMaskedQuery(std::string_view query);
// What reports name a hit by: COLLECTOR/hit?MASKED-QUERY.
std::string audienceHitMessage(std::string_view collectorURL, std::string_view query);

}
