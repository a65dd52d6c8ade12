// Checks a generated asset table against the folder it was built from (see
// webshell_add_embedded_assets_test in cmake/EmbedAssets.cmake).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include WEBSHELL_TABLE_HEADER
#include "webshell/asset.hpp"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; binary mode keeps line endings as they are, so the comparison
// with the embedded bytes is exact.
std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each regular file under the root is looked up by its root-relative path with a leading slash, so
// root/js/app.js becomes /js/app.js. It must match in size, decompressed bytes and content type.
TEST(EmbeddedAssets, EveryBuiltFileIsEmbeddedUnchanged) {
    const auto table = WEBSHELL_TABLE();
    const fs::path root = WEBSHELL_TABLE_DIR;
    ASSERT_TRUE(fs::is_directory(root)) << root;
    std::size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        ++files;
        // generic_string gives forward slashes whatever the platform's separator.
        const std::string path = "/" + item.path().lexically_relative(root).generic_string();
        SCOPED_TRACE(path);
        const webshell::Asset* asset = webshell::find_asset(table, path);
        ASSERT_NE(asset, nullptr) << "built but not embedded";
        const std::vector<std::uint8_t> expected = read_file(item.path());
        EXPECT_EQ(asset->size, expected.size());
        auto bytes = webshell::decompress_asset(*asset);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_TRUE(*bytes == expected) << "embedded bytes differ from the built file";
        EXPECT_EQ(asset->content_type, webshell::content_type_for_path(path));
    }
    // Every file was found above, so equal counts mean the table has no entry without a file.
    EXPECT_EQ(table.size(), files) << "the table holds files the build no longer has";
}

TEST(EmbeddedAssets, UnknownPathIsNotFound) {
    EXPECT_EQ(webshell::find_asset(WEBSHELL_TABLE(), "/no/such/file.js"), nullptr);
}

}  // namespace
