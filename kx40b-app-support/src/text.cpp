/*
 * Provides whitespace trimming and wide-to-UTF-8 conversion for UTF-8 text, both built on the
 * decoding and encoding helpers of kx40b/utf8.hpp.
 */
#include "text.hpp"

#include "kx40b/utf8.hpp"

#include <cstdint>
#include <cwchar>

namespace kx40b::app_support::detail {
namespace {

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    // Leading: decode forwards.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Utf8Char d = decode_utf8_char(text, begin);
        // An undecodable sequence stops trimming, so invalid bytes at the front are kept.
        if (!d.ok || !is_white_space(d.cp)) break;
        begin += d.length;
    }
    // Trailing: find the start of each last character by skipping continuation bytes.
    std::size_t end = text.size();
    // Walks back over continuation bytes to the lead byte. For example, "a" followed by 0xC2 0xA0
    // starts with end 3 and steps back to start 1. If that character decodes with length 2, then
    // 1+2 equals 3 and end becomes 1. A stray continuation byte or a truncated sequence fails the
    // length check and stops trimming.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        const Utf8Char d = decode_utf8_char(text, start);
        if (!d.ok || start + d.length != end || !is_white_space(d.cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string wide_to_utf8(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    for (; *text != L'\0'; ++text) {
        // A negative wchar_t converts to a value above 0x10FFFF, so it too becomes the replacement
        // character.
        const auto cp = static_cast<char32_t>(*text);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.append(UTF8_REPLACEMENT);
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

}  // namespace kx40b::app_support::detail
