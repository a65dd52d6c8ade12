/*
 * Tests the embedded asset table and the HTTP responses built from it. Each entry's path order,
 * Brotli payload, size, content type and inline-script hashes are compared with the source files
 * under WEBSHELL_TEST_ASSETS_DIR. Lookup, content-type detection and asset_response's status codes
 * and policy header are then exercised. Damage is simulated on copies of Asset values with a
 * repointed brotli buffer or altered sizes, so the shared table itself stays untouched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asset_response.hpp"
#include "webshell/asset.hpp"
#include "webshell_test_assets.hpp"

namespace webshell {
namespace {

// The asset path, which begins with a slash, is appended directly to the directory. A file that
// fails to open records a non-fatal failure and yields an empty vector, so the comparison that
// follows fails too.
std::vector<std::uint8_t> source_file(std::string_view path) {
    std::ifstream in(std::string(WEBSHELL_TEST_ASSETS_DIR) + std::string(path), std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Listed in ascending path order, one entry per file, including the single file under a
// subdirectory.
TEST(AssetTable, HoldsEveryFileOnceSortedByPath) {
    std::vector<std::string> paths;
    for (const Asset& a : webshell_test_assets()) paths.emplace_back(a.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/app.js", "/dialogs.html", "/dialogs.js",
                                               "/exit.html", "/exit.js", "/forge.html", "/forge.js",
                                               "/icon.png", "/index.html", "/nested/data.bin",
                                               "/plain.html", "/relaunch.html", "/relaunch.js",
                                               "/storage.html", "/storage.js", "/style.css"}));
}

TEST(AssetTable, EachEntryDecompressesToItsSourceFile) {
    for (const Asset& a : webshell_test_assets()) {
        SCOPED_TRACE(a.path);
        const std::vector<std::uint8_t> expected = source_file(a.path);
        EXPECT_EQ(a.size, expected.size());
        EXPECT_LT(a.brotli_size, a.size + 16);  // stored compressed, not raw
        auto bytes = decompress_asset(a);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(*bytes, expected);
        EXPECT_EQ(a.content_type, content_type_for_path(a.path));
    }
}

TEST(AssetTable, TextCompressesWell) {
    const Asset* app = find_asset(webshell_test_assets(), "/app.js");
    ASSERT_NE(app, nullptr);
    // The compressed form of app.js must be under half its original size.
    EXPECT_LT(app->brotli_size * 2, app->size);
}

TEST(AssetTable, HashesInlineScriptsOfPagesOnly) {
    const Asset* page = find_asset(webshell_test_assets(), "/index.html");
    ASSERT_NE(page, nullptr);
    // sha256 of "window.inlineRan = true;" (the page's one inline script; the module script
    // with src is not hashed).
    EXPECT_EQ(page->script_hashes, "'sha256-DwqCCwuGrUEakwAxEO45bEUUaZXG2JK2oBSHshmRaPk='");
    // A page with no inline script, and any non-page asset, carry an empty hash string.
    EXPECT_EQ(find_asset(webshell_test_assets(), "/storage.html")->script_hashes, "");
    EXPECT_EQ(find_asset(webshell_test_assets(), "/app.js")->script_hashes, "");
}

TEST(AssetTable, LookupIsByExactPath) {
    const auto assets = webshell_test_assets();
    EXPECT_NE(find_asset(assets, "/nested/data.bin"), nullptr);
    // Lookup does no normalisation: no leading slash is added, case is not folded, and trailing
    // slashes, directory names, ".." segments and the empty path all miss.
    for (std::string_view missing : {"/missing.js", "index.html", "/INDEX.HTML", "/nested", "",
                                     "/index.html/", "/nested/../index.html"}) {
        EXPECT_EQ(find_asset(assets, missing), nullptr) << missing;
    }
}

TEST(AssetTable, DamagedOrMisSizedDataIsAnError) {
    const Asset* original = find_asset(webshell_test_assets(), "/app.js");
    ASSERT_NE(original, nullptr);
    // Brotli has no checksum, so only damage that breaks the stream's structure is detectable;
    // a wrong decoded size is caught by the size check below.
    const std::vector<std::uint8_t> damaged(original->brotli_size, 0xff);
    Asset copy = *original;
    copy.brotli = damaged.data();
    EXPECT_FALSE(decompress_asset(copy));

    // A declared size one byte short or one byte long must each be refused, even though the stream
    // itself is intact.
    for (std::size_t size : {original->size - 1, original->size + 1}) {
        Asset wrong = *original;
        wrong.size = size;
        EXPECT_FALSE(decompress_asset(wrong)) << size;
    }
    Asset truncated = *original;
    // Cutting the stream in half must be detected rather than yielding a short result.
    truncated.brotli_size = original->brotli_size / 2;
    EXPECT_FALSE(decompress_asset(truncated));
}

TEST(ContentType, FollowsTheExtensionWithoutCase) {
    struct Case {
        std::string_view path, type;
    };
    // The extension is matched without regard to case, and only in the last path segment.
    // "/.hidden" and "/dir.d/file" have none, and unknown extensions fall back to
    // application/octet-stream.
    for (const Case& c : std::vector<Case>{
             {"/index.html", "text/html"},
             {"/assets/index-BZ49V_s8.js", "text/javascript"},
             {"/assets/128x128-DnYMj0TG.png", "image/png"},
             {"/A.PNG", "image/png"},
             {"/style.css", "text/css"},
             {"/f.woff2", "font/woff2"},
             {"/i.svg", "image/svg+xml"},
             {"/d.json", "application/json"},
             {"/noextension", "application/octet-stream"},
             {"/.hidden", "application/octet-stream"},
             {"/dir.d/file", "application/octet-stream"},
             {"/x.unknown", "application/octet-stream"},
         }) {
        EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
    }
}

class AssetResponseTest : public ::testing::Test {
  protected:
    static constexpr std::string_view policy = "default-src 'self'; script-src 'self'";
    std::span<const Asset> assets = webshell_test_assets();
};

TEST_F(AssetResponseTest, RootServesTheEntryPageWithItsPolicy) {
    // The root, the empty path and the explicit entry path all serve the entry page named by the
    // third argument. Its policy is the configured one with the page's script hashes appended
    // after a space.
    for (std::string_view path : {"/", "", "/index.html"}) {
        const AssetResponse r = asset_response(assets, path, "/index.html", policy);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.content_type, "text/html");
        EXPECT_EQ(r.body, source_file("/index.html"));
        ASSERT_TRUE(r.csp);
        EXPECT_EQ(*r.csp,
                  "default-src 'self'; script-src 'self' "
                  "'sha256-DwqCCwuGrUEakwAxEO45bEUUaZXG2JK2oBSHshmRaPk='");
    }
}

TEST_F(AssetResponseTest, OtherFilesCarryNoPolicy) {
    const AssetResponse r = asset_response(assets, "/style.css", "/index.html", policy);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/css");
    EXPECT_FALSE(r.csp);
}

TEST_F(AssetResponseTest, NoPolicyConfiguredMeansNoHeader) {
    // An empty configured policy produces no header, even for the entry page.
    EXPECT_FALSE(asset_response(assets, "/index.html", "/index.html", "").csp);
}

TEST_F(AssetResponseTest, UnknownPathIsNotFound) {
    const AssetResponse r = asset_response(assets, "/missing.js", "/index.html", policy);
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.csp);
}

TEST_F(AssetResponseTest, DamagedAssetIsAServerError) {
    // Every entry gets the same 40 garbage bytes, so whichever asset is looked up fails to
    // decompress. The result is 500, distinct from the 404 for an unknown path.
    std::vector<Asset> copy(assets.begin(), assets.end());
    const std::vector<std::uint8_t> garbage(40, 0xff);
    for (Asset& a : copy) {
        a.brotli = garbage.data();
        a.brotli_size = garbage.size();
    }
    EXPECT_EQ(asset_response(copy, "/style.css", "/index.html", policy).status, 500);
}

}  // namespace
}  // namespace webshell
