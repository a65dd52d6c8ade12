/*
 * Builds update settings from the built-in endpoint and public key. Only when automation is true
 * can variables read through the injected env lookup replace the endpoint, key and CA file, or set
 * the two timeouts. Each variable that is unset or empty is skipped, and overridden turns true
 * once any value is taken.
 */
#include "kx40b_factory/update_settings.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "kx40b_factory/app_config.hpp"

namespace kx40b::factory {

namespace {

// Accepts whole decimal milliseconds from 1 to 3,600,000 only, so "0", "5s", "-1" or an empty tail
// after digits give nullopt.
std::optional<std::chrono::milliseconds> parse_timeout(std::string_view text) {
    long long ms = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (ms < 1 || ms > 3'600'000) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace

UpdateSettings update_settings(bool automation,
                               const std::function<const char*(const char*)>& env) {
    UpdateSettings s;
    s.endpoint = update_endpoint();
    s.public_key = std::string(update_public_key());
    if (!automation) return s;

    const auto take = [&](const char* name, std::string& into) {
        const char* value = env(name);
        if (value == nullptr || value[0] == '\0') return;
        into = value;
        s.overridden = true;
    };
    take(UPDATE_ENDPOINT_ENV, s.endpoint);
    take(UPDATE_PUBKEY_ENV, s.public_key);
    take(UPDATE_CA_FILE_ENV, s.ca_file);
    const auto take_timeout = [&](const char* name,
                                  std::optional<std::chrono::milliseconds>& into) {
        const char* value = env(name);
        if (value == nullptr || value[0] == '\0') return;
        // An unparsable value still overwrites the field with nullopt, but it does not set
        // overridden.
        into = parse_timeout(value);
        if (into) s.overridden = true;
    };
    take_timeout(UPDATE_TIMEOUT_ENV, s.timeout);
    take_timeout(RESTART_TIMEOUT_ENV, s.restart_timeout);
    return s;
}

}  // namespace kx40b::factory
