/*
 * Decides, for each privacy mode, which query fields a hit keeps and which features may be stored,
 * and builds the outgoing query to match. audienceModeIncludes and audienceModeStores check the
 * fixed base rules first, then the tracker's per-mode extensions. Both query builders pass every
 * field through appendAllowed, which also swaps in a placeholder visitor id under a restricted
 * mode. Masking hides identity values only in report text.
 */
#include "platform/services/AudiencePrivacy.h"

#include "platform/core/Strings.h"

namespace platform::services {

namespace {

using NameSet = std::set<std::string, std::less<>>;

bool sendsEverything(std::string_view mode) { return mode == "optIn" || mode == "none"; }

bool baseIncludes(std::string_view mode, std::string_view name)
{
    // Any mode other than "optIn", "none" or "exempt", including an unrecognised one, falls
    // through to the restricted list.
    static const NameSet exempt { "v", "site", "hid", "ts", "t", "act", "name", "ch1", "ch2", "ch3", "l2", "vid", "pm" };
    static const NameSet restricted { "v", "site", "hid", "ts", "t", "pm", "vid" };
    if (sendsEverything(mode))
        return true;
    if (mode == "exempt")
        return exempt.contains(name);
    return restricted.contains(name);
}

bool baseStores(std::string_view mode, std::string_view feature)
{
    // "privacy" is always storable. Restricted modes store nothing else by default, and every
    // other mode, unknown ones included, also stores "identifiedVisitor" and "userId".
    if (feature == "privacy")
        return true;
    if (isRestrictedAudienceMode(mode))
        return false;
    return feature == "identifiedVisitor" || feature == "userId";
}

// Appends NAME=VALUE when the mode carries NAME; both are encoded already.
void appendAllowed(std::string& query, std::string_view name, std::string value, std::string_view mode,
    const AudienceModeExtensions& includeBuffer)
{
    if (!audienceModeIncludes(mode, name, includeBuffer))
        return;
    // "vid" is in the restricted list, so under "optOut" or "noConsent" it always goes out, as
    // "opt-out" or "no-consent" in place of the real id.
    if (name == "vid" && isRestrictedAudienceMode(mode))
        value = mode == "optOut" ? "opt-out" : "no-consent";
    // The "&" is added only between fields, so the query never starts with a separator.
    if (!query.empty())
        query += '&';
    query.append(name).append("=").append(value);
}

}

bool isAudiencePrivacyMode(std::string_view mode)
{
    static const NameSet modes { "optIn", "optOut", "noConsent", "exempt", "none" };
    return modes.contains(mode);
}

bool isRestrictedAudienceMode(std::string_view mode) { return mode == "noConsent" || mode == "optOut"; }

bool audienceModeIncludes(std::string_view mode, std::string_view name, const AudienceModeExtensions& includeBuffer)
{
    if (baseIncludes(mode, name))
        return true;
    auto extension = includeBuffer.find(mode);
    return extension != includeBuffer.end() && extension->second.contains(name);
}

bool audienceModeStores(std::string_view mode, std::string_view feature, const AudienceModeExtensions& includeStorage)
{
    if (baseStores(mode, feature))
        return true;
    auto extension = includeStorage.find(mode);
    return extension != includeStorage.end() && extension->second.contains(feature);
}

std::string audienceFilteredQuery(const AudienceParameters& parameters, std::string_view mode, const AudienceModeExtensions& includeBuffer)
{
    std::string query;
    for (const auto& [name, value] : parameters) {
        // Only the key after "p_" is encoded, so the prefix stays intact for the extension lookup.
        // Other names are passed through as they are.
        std::string encodedName = name.starts_with("p_") ? "p_" + core::percentEncode(name.substr(2)) : name;
        appendAllowed(query, encodedName, core::percentEncode(value), mode, includeBuffer);
    }
    return query;
}

std::string audienceRefilteredQuery(std::string_view storedQuery, std::string_view mode, const AudienceModeExtensions& includeBuffer)
{
    std::string query;
    for (const auto& pair : core::split(storedQuery, '&')) {
        size_t equals = pair.find('=');
        if (equals == std::string::npos)
            continue;
        // Stored values are already encoded and pass through unchanged; only the mode in force now
        // decides which fields survive.
        appendAllowed(query, std::string_view(pair).substr(0, equals), pair.substr(equals + 1), mode, includeBuffer);
    }
    return query;
}

std::string audienceMaskedQuery(std::string_view query)
{
    std::string out;
    for (const auto& pair : core::split(query, '&')) {
        // With no "=", npos makes the whole field the name; a masked name is then written with
        // "=***" even though it had no value.
        std::string_view name = std::string_view(pair).substr(0, pair.find('='));
        if (!out.empty())
            out += '&';
        if (name == "vid" || name == "ivid" || name == "ivcat" || name == "uid")
            out.append(name).append("=***");
        else
            out.append(pair);
    }
    return out;
}

std::string audienceHitMessage(std::string_view collectorURL, std::string_view query)
{
    // Always written as "/hit?", even for a hit sent as a POST.
    return std::string(collectorURL) + "/hit?" + audienceMaskedQuery(query);
}

}
