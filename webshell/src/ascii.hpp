#pragma once
// Case folding for the ASCII names the shell compares (schemes, extensions, directives, tags):
// independent of the locale, and leaving every other byte as it is.

#include <string>
#include <string_view>

namespace webshell {

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
}

}  // namespace webshell
