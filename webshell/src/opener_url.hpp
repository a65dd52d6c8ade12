#pragma once
// Which URLs the page may hand to the desktop's default handler.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace webshell {

/// Accepts an absolute URL whose scheme is in `allowed_schemes` and is one of http, https,
/// mailto and tel (schemes compare without case). http(s) URLs need a host; whitespace and
/// control characters are refused. Returns the URL with its scheme in lower case, or the
/// refusal text.
std::expected<std::string, std::string> check_opener_url(
    std::string_view url, std::span<const std::string> allowed_schemes);

}  // namespace webshell
