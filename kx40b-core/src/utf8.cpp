/*
 * Encodes code points as UTF-8 and decodes it strictly, one sequence at a time. decode_utf8_char
 * checks the allowed range of each continuation byte, so overlong forms, surrogates and values
 * above U+10FFFF are all refused. utf8_lossy and is_valid_utf8 both advance by the length it
 * returns, even when a sequence is invalid.
 */
#include "kx40b/utf8.hpp"

#include <cstdint>

namespace kx40b {

// For example, U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6) gives C3, and 0x80|0x29 gives A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Precondition: i < s.size(), since s[i] is read unchecked. On failure the returned length covers
// only the bytes already accepted, so the byte that broke the sequence is examined again as a new
// lead byte.
Utf8Char decode_utf8_char(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    char32_t cp = 0;
    // C0 and C1 could only start overlong forms. E0 needs A0 or more and F0 needs 90 or more,
    // which refuses overlongs. ED stops at 9F, which excludes surrogates. F4 stops at 8F, which
    // caps the value at U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, 1, false};
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        // A sequence cut off by the end of the input is invalid, and its length is the bytes seen
        // so far.
        if (i + len >= s.size()) return {0, len, false};
        const auto b = static_cast<std::uint8_t>(s[i + len]);
        if (b < lo || b > hi) return {0, len, false};
        cp = (cp << 6) | (b & 0x3F);
        ++len;
        // Only the first continuation byte has a narrowed range. Example: for E2 82 AC, cp goes
        // from 2 to 0x82 to 0x20AC, with length 3.
        lo = 0x80;
        hi = 0xBF;
    }
    return {cp, len, true};
}

// Each failed decode yields one replacement. For example, E2 82 41 gives the replacement (length
// 2) followed by "A", because the 41 is decoded again on its own.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Char d = decode_utf8_char(bytes, i);
        if (d.ok) {
            out.append(bytes.substr(i, d.length));
        } else {
            out.append(UTF8_REPLACEMENT);
        }
        i += d.length;
    }
    return out;
}

// An empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Char d = decode_utf8_char(bytes, i);
        if (!d.ok) return false;
        i += d.length;
    }
    return true;
}

// The callback always returns true, so every visible piece is appended.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_visible_piece(text, [&](std::string_view piece) {
        out.append(piece);
        return true;
    });
    return out;
}

}  // namespace kx40b
