#pragma once
// What the shell's URI scheme answers for a request path.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/asset.hpp"

namespace webshell {

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::uint8_t> body;
    /// The Content-Security-Policy header, for HTML pages when a policy is configured.
    std::optional<std::string> csp;
};

/// Looks `path` up ("/" is the entry page) and decompresses it: 200 with the content type,
/// 404 for a path not in the table, 500 when the stored data is damaged. HTML pages carry the
/// policy with the hashes of their inline scripts.
AssetResponse asset_response(std::span<const Asset> assets, std::string_view path,
                             std::string_view entry, std::string_view csp_policy);

/// A plain-text answer: "not found" with 404, or the reason for a 500.
AssetResponse text_response(int status, std::string_view text);

}  // namespace webshell
