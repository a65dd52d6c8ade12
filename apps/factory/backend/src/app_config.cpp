/*
 * Provides the program's fixed settings: its identifier, the update host and signing key baked in
 * by build macros, the update manifest address built from them, the web view's content security
 * policy, and the window icon drawn pixel by pixel as RGBA.
 */
#include "kx40b_factory/app_config.hpp"

#include <algorithm>
#include <cmath>

#ifndef KX40B_UPDATE_HOST
// A build that defines no update host gets an empty one, so update_endpoint yields an empty
// string.
#define KX40B_UPDATE_HOST ""
#endif
#ifndef KX40B_UPDATE_PUBKEY
#define KX40B_UPDATE_PUBKEY ""
#endif

namespace kx40b::factory {

std::string_view app_identifier() {
    return identity::APP_IDENTIFIER;
}
std::string_view update_host() {
    return KX40B_UPDATE_HOST;
}
std::string_view update_public_key() {
    return KX40B_UPDATE_PUBKEY;
}

std::string update_endpoint() {
    if (update_host().empty()) return {};
    return "https://" + std::string(update_host()) + std::string(UPDATE_MANIFEST_PATH);
}

std::string content_security_policy() {
    // Only the program's own scheme and its IPC are allowed; the shell has no loopback
    // origins, so none are listed.
    return "default-src 'self'; "
           "connect-src 'self' ipc:; "
           "script-src 'self'; "
           "style-src 'self' 'unsafe-inline'; "
           "img-src 'self' data: blob: asset:; "
           "font-src 'self' data:";
}

std::vector<std::uint8_t> window_icon_rgba() {
    // A rounded dark-blue tile with a 3 x 3 grid of light keys.
    constexpr int N = WINDOW_ICON_SIZE;
    std::vector<std::uint8_t> px(static_cast<std::size_t>(N * N * 4), 0);
    for (int y = 0; y < N; ++y) {
        for (int x = 0; x < N; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            // dx and dy are how far the pixel centre lies outside the inner square [3.5, N-3.5]; a
            // corner pixel (0,0) has dx = dy = 3, hypot 4.24 > 3.5, so it stays transparent, while
            // (1,1) gives 2.83 and is painted.
            const double dx = std::max({3.5 - cx, cx - (N - 3.5), 0.0});
            const double dy = std::max({3.5 - cy, cy - (N - 3.5), 0.0});
            if (std::hypot(dx, dy) > 3.5) continue;
            std::uint8_t r = 0x1f, g = 0x3a, b = 0x68;
            // Keys are 6 pixels wide with an 8-pixel pitch from 5, so x = 5..10, 13..18 and 21..26
            // are keys; x = 11 gives kx = 6, a gap.
            const int kx = (x - 5) % 8, ky = (y - 5) % 8;
            if (x >= 5 && y >= 5 && x < 29 && y < 29 && kx < 6 && ky < 6) {
                r = 0xe8, g = 0xee, b = 0xf6;
                if (x >= 13 && x < 19 && y >= 13 && y < 19) r = 0x4c, g = 0xc4, b = 0x6a;
            }
            auto* p = &px[static_cast<std::size_t>((y * N + x) * 4)];
            p[0] = r, p[1] = g, p[2] = b, p[3] = 0xff;
        }
    }
    return px;
}

}  // namespace kx40b::factory
