/*
 * Checks a URL before it goes to the desktop opener and returns it with its scheme lowered. It
 * rejects empty or over-long text, blanks and control bytes, and a malformed scheme. The scheme
 * must be both in the fixed list here and in the configured list, and http and https URLs need a
 * non-empty host.
 */
#include "opener_url.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "ascii.hpp"

namespace webshell {
namespace {

// The opener never goes beyond these, whatever the configuration says: other schemes (file,
// javascript, desktop-specific handlers) can run or reveal local things.
constexpr std::array<std::string_view, 4> safe_schemes{"http", "https", "mailto", "tel"};
constexpr std::size_t max_url_size = 8192;

// A scheme begins with a letter, followed by letters, digits, '+', '-' or '.'.
bool scheme_char(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::expected<std::string, std::string> check_opener_url(
    std::string_view url, std::span<const std::string> allowed_schemes) {
    if (url.empty()) return std::unexpected(std::string("the URL is empty"));
    if (url.size() > max_url_size) return std::unexpected(std::string("the URL is too long"));
    // Every byte up to and including space is refused, and so is DEL; bytes from 0x80 upwards
    // pass.
    if (std::ranges::any_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
        return std::unexpected(std::string("the URL contains blanks or control characters"));
    }

    std::size_t colon = 0;
    while (colon < url.size() && scheme_char(url[colon], colon == 0)) ++colon;
    // This fails when the first character is not a letter, when the scan runs off the end, or when
    // it stops at something other than ':'; for example "a_b:x" stops at '_'.
    if (colon == 0 || colon >= url.size() || url[colon] != ':') {
        return std::unexpected(fmt::format("not an absolute URL: {}", url));
    }
    const std::string scheme = ascii_lower(url.substr(0, colon));
    const bool safe = std::ranges::find(safe_schemes, scheme) != safe_schemes.end();
    // The scheme is compared in lower case, so the configuration can only narrow the fixed list,
    // and a configured entry written in capitals never matches.
    const bool allowed = std::ranges::find(allowed_schemes, scheme) != allowed_schemes.end();
    if (!safe || !allowed) {
        return std::unexpected(fmt::format("opening {} URLs is not allowed", scheme));
    }

    const std::string_view rest = url.substr(colon + 1);
    if (scheme == "http" || scheme == "https") {
        if (!rest.starts_with("//"))
            return std::unexpected(fmt::format("not an absolute URL: {}", url));
        std::string_view authority = rest.substr(2);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        const std::size_t at = authority.rfind('@');
        const std::string_view host_port =
            at == std::string_view::npos ? authority : authority.substr(at + 1);
        if (host_port.empty() || host_port.front() == ':') {
            return std::unexpected(fmt::format("the URL has no host: {}", url));
        }
    } else if (rest.empty()) {
        return std::unexpected(fmt::format("the URL is incomplete: {}", url));
    }
    return fmt::format("{}:{}", scheme, rest);
}

}  // namespace webshell
