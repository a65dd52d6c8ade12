#pragma once
// Files embedded in the program and served to the page, stored Brotli-compressed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

namespace webshell {

/// One embedded file. Tables of these are generated at build time (cmake/EmbedAssets.cmake).
struct Asset {
    std::string_view path;          ///< request path, e.g. "/index.html"
    std::string_view content_type;  ///< e.g. "text/html"
    const std::uint8_t* brotli;     ///< compressed bytes
    std::size_t brotli_size;
    std::size_t size;  ///< size after decompression
    /// Content-Security-Policy script sources ("'sha256-…'") of the inline scripts of an HTML
    /// page, separated by blanks; empty for other files.
    std::string_view script_hashes = {};
};

/// The entry of `assets` whose path is `path`, or null.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path);

/// The decompressed bytes of `asset`; fails when the stored data is damaged or its size differs
/// from `asset.size`.
std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(const Asset& asset);

/// The content type served for a file name, chosen by its extension (case-insensitive);
/// "application/octet-stream" when unknown.
std::string_view content_type_for_path(std::string_view path);

}  // namespace webshell
