#pragma once
// Where the self-updater looks for releases and which key their packages must be signed with.
// These are build settings; only a run started with --automation (a test driving the program)
// may replace them from the environment, so that tests can serve releases of their own.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace kx40b::factory {

struct UpdateSettings {
    std::string endpoint;    ///< the release manifest's HTTPS address; empty: none configured
    std::string public_key;  ///< the release-signing key (minisign), as the build carries it
    std::string ca_file;     ///< certificate authorities to trust; empty: the system's
    /// Replaces the updater's connect, manifest and stall time-outs; none: its defaults.
    std::optional<std::chrono::milliseconds> timeout;
    /// Replaces how long the restart after an update waits for the new program to report that
    /// it runs; none: the shell's default.
    std::optional<std::chrono::milliseconds> restart_timeout;
    bool overridden = false;  ///< some value came from the environment
};

/// Test overrides, read only with `automation`.
inline constexpr const char* UPDATE_ENDPOINT_ENV = "KX40B_TEST_UPDATE_ENDPOINT";
inline constexpr const char* UPDATE_PUBKEY_ENV = "KX40B_TEST_UPDATE_PUBKEY";
inline constexpr const char* UPDATE_CA_FILE_ENV = "KX40B_TEST_UPDATE_CA_FILE";
inline constexpr const char* UPDATE_TIMEOUT_ENV = "KX40B_TEST_UPDATE_TIMEOUT_MS";
inline constexpr const char* RESTART_TIMEOUT_ENV = "KX40B_TEST_RESTART_TIMEOUT_MS";

/// The build's settings, with the overrides of the environment `env` (non-empty values only;
/// a time-out must be a whole number of milliseconds from 1 to 3,600,000) when `automation`.
UpdateSettings update_settings(bool automation,
                               const std::function<const char*(const char*)>& env = std::getenv);

}  // namespace kx40b::factory
