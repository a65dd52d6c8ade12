/*
 * Picks the MIME type to serve with a file from its path's extension, using a fixed table and
 * application/octet-stream for anything it does not know.
 */
#include <array>
#include <string>
#include <utility>

#include "ascii.hpp"
#include "webshell/asset.hpp"

namespace webshell {

std::string_view content_type_for_path(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
        {"html", "text/html"},        {"htm", "text/html"},
        {"js", "text/javascript"},    {"mjs", "text/javascript"},
        {"css", "text/css"},          {"json", "application/json"},
        {"map", "application/json"},  {"txt", "text/plain"},
        {"png", "image/png"},         {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"webp", "image/webp"},       {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},      {"avif", "image/avif"},
        {"woff", "font/woff"},        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},          {"otf", "font/otf"},
        {"wasm", "application/wasm"}, {"webmanifest", "application/manifest+json"},
    }};
    // Only the last path segment is looked at, so a dot in a directory name such as "v1.2/readme"
    // never counts as an extension.
    const std::size_t slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.find_last_of('.');
    // A name whose last dot is its first character, such as ".htaccess", is treated as having no
    // extension, while ".config.json" still maps to application/json.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    // The extension is lowered first, so "Logo.PNG" gives image/png; "app.tar.gz" looks up only
    // "gz" and gets the default.
    const std::string ext = ascii_lower(name.substr(dot + 1));
    for (const auto& [e, type] : types) {
        if (e == ext) return type;
    }
    return "application/octet-stream";
}

}  // namespace webshell
