/*
 * Turns a request path into the status, content type, body and optional policy header that the URI
 * scheme answers with. It looks the asset up, decompresses it and, for HTML only, asks the CSP
 * builder for the header.
 */
#include "asset_response.hpp"

#include "csp.hpp"

namespace webshell {

AssetResponse text_response(int status, std::string_view text) {
    AssetResponse response;
    response.status = status;
    response.content_type = "text/plain";
    response.body.assign(text.begin(), text.end());
    return response;
}

AssetResponse asset_response(std::span<const Asset> assets, std::string_view path,
                             std::string_view entry, std::string_view csp_policy) {
    // An empty path and "/" both map to the configured entry, so "/" with entry "/index.html"
    // serves that page.
    if (path.empty() || path == "/") path = entry;
    const Asset* asset = find_asset(assets, path);
    if (!asset) return text_response(404, "not found");
    auto bytes = decompress_asset(*asset);
    if (!bytes) return text_response(500, bytes.error());

    AssetResponse response;
    response.content_type = std::string(asset->content_type);
    response.body = std::move(*bytes);
    // Only text/html assets get the header, and only when a policy is configured.
    if (!csp_policy.empty() && asset->content_type == "text/html") {
        auto header = csp_header(csp_policy, asset->script_hashes);
        // Never serve a page without the policy it should have.
        if (!header) return text_response(500, header.error());
        response.csp = std::move(*header);
    }
    return response;
}

}  // namespace webshell
