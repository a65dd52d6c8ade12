#pragma once
// Text helpers shared by the integration functions: lossy UTF-8, trimming, wide strings.

#include <string>
#include <string_view>

namespace kx40b::app_support::detail {

/// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

/// Converts a wide string (UTF-32 on Linux) to UTF-8; invalid code points become U+FFFD.
std::string wide_to_utf8(const wchar_t* text);

}  // namespace kx40b::app_support::detail
