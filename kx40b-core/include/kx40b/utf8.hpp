#pragma once
// UTF-8 checks and repair for text that comes from the system or the tester.

#include <cstddef>
#include <cstdio>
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

/// Hands `take` the text piece by piece: one character, or the escape that stands for it ("\n",
/// "\r", "\t", "\x1b" for other control characters and DEL, "\xff" for a byte that is not
/// UTF-8, "\u0085" for C1 controls and the Unicode line and paragraph separators). A cut
/// between two pieces splits neither a character nor an escape. `take` returns false to stop.
template <typename Take>
void for_each_visible_piece(std::string_view text, Take&& take) {
    char escape[8];
    auto escaped = [&](const char* format, unsigned value) {
        const int n = std::snprintf(escape, sizeof escape, format, value);
        return std::string_view(escape, static_cast<std::size_t>(n));
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::string_view piece;
        std::size_t length = 1;
        if (byte == '\n') {
            piece = "\\n";
        } else if (byte == '\r') {
            piece = "\\r";
        } else if (byte == '\t') {
            piece = "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            piece = escaped("\\x%02x", byte);
        } else if (byte < 0x80) {
            piece = text.substr(i, 1);
        } else {
            const Utf8Char c = decode_utf8_char(text, i);
            if (!c.ok) {
                // Each byte of a broken sequence on its own: what follows may be whole again.
                piece = escaped("\\x%02x", byte);
            } else {
                length = c.length;
                // C1 controls (NEL among them) and the Unicode line and paragraph separators
                // end a line for some readers; the rest is text.
                const bool breaks =
                    (c.cp >= 0x80 && c.cp <= 0x9f) || c.cp == 0x2028 || c.cp == 0x2029;
                piece = breaks ? escaped("\\u%04x", static_cast<unsigned>(c.cp))
                               : text.substr(i, length);
            }
        }
        if (!take(piece)) return;
        i += length;
    }
}

/// `text` with every control character and every byte that is not UTF-8 written out visibly, as
/// for_each_visible_piece does, so that it can neither end a line nor steer a terminal.
std::string escape_controls(std::string_view text);

}  // namespace kx40b
