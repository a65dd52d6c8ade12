/*
 * Tests check_opener_url, which takes a URL and a list of allowed schemes and returns either the
 * URL to open or an error message. On success only the scheme is lowercased and the rest is kept
 * byte for byte. Refused inputs include URLs with no scheme or an unknown one, http(s) URLs
 * without a host, and empty mailto or tel. Whitespace, control characters and an oversized URL are
 * refused as well. The caller's list can narrow the accepted schemes, but listing other schemes
 * never admits them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opener_url.hpp"

namespace webshell {
namespace {

// The widest list the tests pass; schemes outside these four stay refused even when a list names
// them.
const std::vector<std::string> all_safe{"http", "https", "mailto", "tel"};

TEST(OpenerUrl, AcceptsWebMailAndPhoneUrls) {
    struct Case {
        std::string_view url, opened;
    };
    for (const Case& c : std::vector<Case>{
             {"https://example.com/firmware?v=1#top", "https://example.com/firmware?v=1#top"},
             {"http://example.com", "http://example.com"},
             {"HTTPS://Example.com/A", "https://Example.com/A"},  // scheme without case
             {"hTTp://example.com:8080/", "http://example.com:8080/"},
             {"https://user@example.com/", "https://user@example.com/"},
             {"mailto:support@example.com?subject=KX", "mailto:support@example.com?subject=KX"},
             {"tel:+49-30-123456", "tel:+49-30-123456"},
         }) {
        auto r = check_opener_url(c.url, all_safe);
        // r is an expected-like result; on failure its error() text is printed beside the URL.
        ASSERT_TRUE(r) << c.url << ": " << r.error();
        EXPECT_EQ(*r, c.opened);
    }
}

TEST(OpenerUrl, RefusesEverythingElse) {
    for (std::string_view url : {
             "file:///etc/passwd",
             "FILE:///etc/passwd",
             "javascript:alert(1)",
             "JavaScript:alert(1)",
             "data:text/html,<script>alert(1)</script>",
             "ftp://example.com/",
             "smb://server/share",
             "/relative/path",
             "relative.html",
             "//example.com/no-scheme",
             "",
             "https:",
             "https:example.com",
             "https:///path-without-host",
             "https://:443/",
             "https://user@/",
             "mailto:",
             "tel:",
             "https://example.com/a b",
             "https://example.com/\n",
             "https://exa\tmple.com/",
             " https://example.com/",
             "1http://example.com",
             "ht_tp://example.com",
         }) {
        EXPECT_FALSE(check_opener_url(url, all_safe)) << url;
    }
    // This URL is 20 + 9000 = 9020 characters and otherwise well formed, so its length alone
    // causes the refusal.
    EXPECT_FALSE(check_opener_url("https://example.com/" + std::string(9000, 'a'), all_safe));
}

TEST(OpenerUrl, ConfigurationCanNarrowButNeverWidenTheSchemes) {
    const std::vector<std::string> web_only{"https"};
    EXPECT_TRUE(check_opener_url("https://example.com", web_only));
    EXPECT_FALSE(check_opener_url("http://example.com", web_only));
    EXPECT_FALSE(check_opener_url("mailto:a@example.com", web_only));

    // file and javascript stay refused although listed; only https from this list is usable.
    const std::vector<std::string> widened{"https", "file", "javascript"};
    EXPECT_FALSE(check_opener_url("file:///etc/passwd", widened));
    EXPECT_FALSE(check_opener_url("javascript:alert(1)", widened));
    // An empty list admits nothing, not even https.
    EXPECT_FALSE(check_opener_url("https://example.com", std::vector<std::string>{}));
}

}  // namespace
}  // namespace webshell
