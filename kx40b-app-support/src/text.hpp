#pragma once
// Text helpers shared by the integration functions: trimming and wide strings.

#include <string>
#include <string_view>

namespace kx40b::app_support::detail {

/// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

/// Converts a wide string (UTF-32 on Linux) to UTF-8; invalid code points become U+FFFD.
std::string wide_to_utf8(const wchar_t* text);

}  // namespace kx40b::app_support::detail
