#pragma once
// UTF-8 checks and repair for text that comes from the system or the tester.

#include <cstddef>
#include <string>
#include <string_view>

namespace kx40b {

/// U+FFFD, which stands in for bytes that are not UTF-8.
inline constexpr std::string_view UTF8_REPLACEMENT = "\xEF\xBF\xBD";

/// One step of a UTF-8 decoder.
struct Utf8Char {
    char32_t cp;         // valid only when ok
    std::size_t length;  // bytes consumed: the sequence, or the maximal invalid subpart
    bool ok;
};

/// Decodes the character at byte `i` of `s` (i < s.size()). An ill-formed sequence reports its
/// maximal subpart, so each one becomes exactly one replacement character.
Utf8Char decode_utf8_char(std::string_view s, std::size_t i);

/// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

/// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace kx40b
