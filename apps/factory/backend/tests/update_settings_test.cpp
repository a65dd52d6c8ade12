/*
 * Tests update_settings, which takes an automation flag and a lookup from an environment variable
 * name to its value or null. Without automation it returns the build's endpoint and key and never
 * calls the lookup. With automation each readable override replaces its value and sets
 * `overridden`. Empty strings and timeouts that cannot be parsed or are out of range leave the
 * build's values.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kx40b_factory/app_config.hpp"
#include "kx40b_factory/update_settings.hpp"

namespace kx40b::factory {
namespace {

using namespace std::chrono_literals;

struct FakeEnv {
    std::map<std::string, std::string> values;
    std::function<const char*(const char*)> lookup() const {
        // The lambda captures this, and the returned pointer points into the map, so the FakeEnv
        // must outlive every use of the lookup.
        return [this](const char* name) -> const char* {
            auto it = values.find(name);
            return it == values.end() ? nullptr : it->second.c_str();
        };
    }
};

const FakeEnv all_overrides{{
    {UPDATE_ENDPOINT_ENV, "https://localhost:4443/latest.json"},
    {UPDATE_PUBKEY_ENV, "RWTest"},
    {UPDATE_CA_FILE_ENV, "/tmp/ca.pem"},
    {UPDATE_TIMEOUT_ENV, "2500"},
    {RESTART_TIMEOUT_ENV, "1500"},
}};

TEST(UpdateSettings, WithoutAutomationTheEnvironmentIsNeverRead) {
    int lookups = 0;
    // The lookup counts its calls and returns a non-empty value, so any read would show both in
    // the count and in the endpoint.
    const UpdateSettings s = update_settings(false, [&](const char*) -> const char* {
        ++lookups;
        return "https://evil.example/latest.json";
    });
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(s.endpoint, update_endpoint());
    EXPECT_EQ(s.public_key, update_public_key());
    EXPECT_EQ(s.ca_file, "");
    EXPECT_FALSE(s.timeout);
    EXPECT_FALSE(s.restart_timeout);
    EXPECT_FALSE(s.overridden);
}

TEST(UpdateSettings, AutomationRunsTakeEachOverride) {
    const UpdateSettings s = update_settings(true, all_overrides.lookup());
    EXPECT_EQ(s.endpoint, "https://localhost:4443/latest.json");
    EXPECT_EQ(s.public_key, "RWTest");
    EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
    EXPECT_EQ(s.timeout, 2500ms);
    EXPECT_EQ(s.restart_timeout, 1500ms);
    EXPECT_TRUE(s.overridden);
}

TEST(UpdateSettings, EmptyOrUnreadableOverridesKeepTheBuildsValues) {
    // The cases are empty, zero, negative, non-numeric, numeric with a suffix, one above the
    // 3600000 ms accepted below, and a number too large for 64 bits.
    for (const char* timeout : {"", "0", "-5", "abc", "12s", "3600001", "99999999999999999999"}) {
        FakeEnv env{{{UPDATE_ENDPOINT_ENV, ""},
                     {UPDATE_PUBKEY_ENV, ""},
                     {UPDATE_TIMEOUT_ENV, timeout},
                     {RESTART_TIMEOUT_ENV, timeout}}};
        const UpdateSettings s = update_settings(true, env.lookup());
        EXPECT_EQ(s.endpoint, update_endpoint()) << timeout;
        EXPECT_EQ(s.public_key, update_public_key());
        EXPECT_FALSE(s.timeout) << timeout;
        EXPECT_FALSE(s.restart_timeout) << timeout;
        EXPECT_FALSE(s.overridden) << timeout;
    }
    // The temporary FakeEnv lives until the end of the full expression, so the lookup stays valid
    // while update_settings runs.
    EXPECT_EQ(update_settings(true, FakeEnv{{{UPDATE_TIMEOUT_ENV, "3600000"}}}.lookup()).timeout,
              3600000ms);
    EXPECT_EQ(
        update_settings(true, FakeEnv{{{RESTART_TIMEOUT_ENV, "3600000"}}}.lookup()).restart_timeout,
        3600000ms);
}

}  // namespace
}  // namespace kx40b::factory
