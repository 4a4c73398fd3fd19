/*
 * Checks the generated build-config table against the eleven expected pairs: the ordered entries,
 * the map from env(), and each lookup through envFor. Other tests here pin narrower rules. The two
 * marketing-cloud values are one quote character each, and the two server addresses are https base
 * URLs. Keys that differ by letter case, spacing, a trailing separator or an embedded NUL find
 * nothing. Changing env()'s copy leaves later calls unaffected.
 */
#include "app/BuildConfig.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using nv::BuildConfig;

namespace {

// Order matters here: entries() is compared index by index, so a row moved in the key file fails
// the test even with the same values.
const std::pair<const char*, const char*> expectedTable[] = {
    { "UAT", "true" },
    { "APP_NAME", "UAT - Plumora" },
    { "CLIENT", "kelt" },
    { "BRAND", "kelt" },
    { "API_ENDPOINT", "https://api.uat.plumora-kelt.example/" },
    { "WEBREADER", "https://reader.uat.plumora-kelt.example/" },
    { "ADOBE_ID", "\"" },
    { "ADOBE_ENV", "\"" },
    { "LOAD_ADOBE_SDK", "false" },
    { "FORCE_IS_DEVELOPER", "true" },
    { "BRANCH_NAME", "platform/5.9.9" },
};

}

TEST(BuildConfig, HoldsExactlyTheElevenEntriesInOrder)
{
    auto entries = BuildConfig::entries();
    ASSERT_EQ(entries.size(), std::size(expectedTable));
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].key, expectedTable[i].first);
        EXPECT_EQ(entries[i].value, expectedTable[i].second);
    }

    std::map<std::string, std::string> expected;
    for (auto [key, value] : expectedTable)
        expected.emplace(key, value);
    EXPECT_EQ(BuildConfig::env(), expected);
    for (auto [key, value] : expectedTable)
        EXPECT_EQ(BuildConfig::envFor(key), std::optional<std::string>(value)) << key;
}

TEST(BuildConfig, MarketingCloudValuesAreOneQuoteCharacter)
{
    for (const char* key : { "ADOBE_ID", "ADOBE_ENV" }) {
        auto value = BuildConfig::envFor(key);
        ASSERT_TRUE(value) << key;
        EXPECT_EQ(value->size(), 1u) << key;
        EXPECT_EQ(*value, "\"") << key;
    }
}

TEST(BuildConfig, ServerAddressesAreHttpsBaseURLs)
{
    for (const char* key : { "API_ENDPOINT", "WEBREADER" }) {
        std::string value = BuildConfig::envFor(key).value_or("");
        EXPECT_TRUE(value.starts_with("https://")) << key << ": " << value;
        EXPECT_TRUE(value.ends_with("/")) << key << ": " << value;
        EXPECT_GT(value.size(), std::string_view("https:///").size()) << key;
    }
}

TEST(BuildConfig, KeysOutsideTheTableAreAbsent)
{
    const std::map<std::string, std::string> table = BuildConfig::env();
    for (const char* key : { "", "UNKNOWN", "uat", "Uat", "load_adobe_sdk", "Load_Adobe_Sdk", "LOAD_ADOBE_SDK ", " UAT",
             "UAT\n", "ADOBE", "BRANCH_NAME=", "\"" }) {
        EXPECT_EQ(BuildConfig::envFor(key), std::nullopt) << '"' << key << '"';
        EXPECT_EQ(table.count(key), 0u) << '"' << key << '"';
        // What the launch handler asks: absent is not "true".
        EXPECT_FALSE(BuildConfig::envFor(key) == std::optional<std::string>("true"));
    }
    // A key with an embedded NUL must not match its prefix.
    EXPECT_EQ(BuildConfig::envFor(std::string_view("UAT\0X", 5)), std::nullopt);
    // This key is present but holds "false" in expectedTable, so it too must not compare equal to
    // "true".
    EXPECT_FALSE(BuildConfig::envFor("LOAD_ADOBE_SDK") == std::optional<std::string>("true"));
}

TEST(BuildConfig, EveryEnvIsAnIndependentCopy)
{
    auto first = BuildConfig::env();
    first["UAT"] = "false";
    first.erase("CLIENT");
    first["EXTRA"] = "1";
    auto second = BuildConfig::env();
    EXPECT_EQ(second.at("UAT"), "true");
    EXPECT_EQ(second.at("CLIENT"), "kelt");
    EXPECT_EQ(second.count("EXTRA"), 0u);
    // Still 11 entries, so neither the erase nor the EXTRA insert on the first copy reached the
    // table behind env().
    EXPECT_EQ(second.size(), 11u);
    EXPECT_EQ(BuildConfig::envFor("UAT"), "true");
    EXPECT_NE(first, second);
}
