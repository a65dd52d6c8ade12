#pragma once
// The program's identity and its build-time shell settings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kx40b_identity/identity.hpp"

namespace kx40b::factory {

// Set in the top-level CMakeLists.txt, the one place of the program's name and version.
inline constexpr std::string_view PRODUCT_NAME = identity::PRODUCT_NAME;
inline constexpr std::string_view PACKAGE_NAME = identity::PACKAGE_NAME;
inline constexpr std::string_view APP_VERSION = identity::VERSION;
inline constexpr std::string_view PACKAGE_DESCRIPTION = identity::DESCRIPTION;

inline constexpr int WINDOW_WIDTH = 1400;
inline constexpr int WINDOW_HEIGHT = 900;
inline constexpr int WINDOW_MIN_WIDTH = 1100;
inline constexpr int WINDOW_MIN_HEIGHT = 700;

/// Path of the release manifest on the update server.
inline constexpr std::string_view UPDATE_MANIFEST_PATH = "/dist/kx40b/factory/latest.json";

/// Reverse-domain application identifier (a build setting, KX40B_APP_IDENTIFIER).
std::string_view app_identifier();
/// The update server's host and the release-signing public key (build settings; empty when the
/// build has none).
std::string_view update_host();
std::string_view update_public_key();
/// "https://<host>/dist/kx40b/factory/latest.json", or empty without a host.
std::string update_endpoint();

/// The page's Content-Security-Policy (directives in order, separated by "; ").
std::string content_security_policy();

/// The 32 x 32 RGBA window icon.
std::vector<std::uint8_t> window_icon_rgba();
inline constexpr int WINDOW_ICON_SIZE = 32;

}  // namespace kx40b::factory
