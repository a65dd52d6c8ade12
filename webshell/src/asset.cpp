/*
 * Finds embedded assets by exact path and expands their Brotli data, accepting the result only
 * when its byte count equals the size the table records.
 */
#include "webshell/asset.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

namespace webshell {

const Asset* find_asset(std::span<const Asset> assets, std::string_view path) {
    for (const Asset& asset : assets) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

// Decodes in one call into a buffer sized from the table; a decoder failure or any other size
// gives an error text naming the asset instead of bytes.
std::expected<std::vector<std::uint8_t>, std::string> decompress_asset(const Asset& asset) {
    // One byte of slack: a stream that decodes to more than `size` must fail, not be cut.
    std::vector<std::uint8_t> out(asset.size + 1);
    std::size_t out_size = out.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &out_size, out.data());
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        return std::unexpected(fmt::format("asset {} cannot be decompressed", asset.path));
    }
    if (out_size != asset.size) {
        return std::unexpected(fmt::format("asset {} decompresses to {} bytes instead of {}",
                                           asset.path, out_size, asset.size));
    }
    out.resize(out_size);
    return out;
}

}  // namespace webshell
