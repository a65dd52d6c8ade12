// The release manifest, version order and the trusted comment's names.
#include <gtest/gtest.h>

#include <string>

#include "update_fixture.hpp"
#include "updater_release.hpp"
#include "webshell/json.hpp"

namespace webshell {
namespace {

using test::base64;

// Well-formed (not valid) signature text: the manifest only reads it.
std::string signature_text() {
    // The trusted comment names version 0.2.0, the manifest's default version, and parse_manifest
    // is expected to keep its text without the "trusted comment: " prefix or the line end.
    return "untrusted comment: x\n" + base64("ED" + std::string(72, '\0')) +
           "\ntrusted comment: product:p version:0.2.0 platform:linux-x86_64\n" +
           base64(std::string(64, '\0')) + "\n";
}

// Every failing case below edits a copy of this manifest, so each one differs from a parsable
// manifest in only one field.
Json manifest(const std::string& version = "0.2.0") {
    return Json{{"version", version},
                {"date", "2025-03-01T08:00:00Z"},
                {"notes", "- fix: crash"},
                {"platforms",
                 {{"linux-x86_64",
                   {{"url", "https://example.com/p.AppImage"},
                    {"size", 1000},
                    {"signature", signature_text()}}}}}};
}

// Every parse compares against this version, so any release above 0.1.5 is an offer.
constexpr ReleaseVersion current{0, 1, 5};

// A version is exactly three dot-separated decimal fields; a lone 0 is accepted but a leading zero
// as in "01" is not.
TEST(ReleaseVersion, ReadsOnlyPlainTriples) {
    EXPECT_EQ(parse_release_version("0.1.5"), (ReleaseVersion{0, 1, 5}));
    EXPECT_EQ(parse_release_version("10.20.300"), (ReleaseVersion{10, 20, 300}));
    // The last value is larger than a 64-bit integer can hold, so an overflow has to be refused
    // rather than wrapped.
    for (const char* bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "-1.2.3", "1..3", " 1.2.3", "1.2.3 ",
          "v1.2.3", "1.2.3-beta", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_release_version(bad)) << bad;
    }
}

// Fields compare as numbers, not as text: "0.1.10" is an offer although it sorts before "0.1.5" as
// a string. An equal or older version is not an error; it parses to an empty release.
TEST(ReleaseVersion, OnlyAStrictlyNewerReleaseIsOffered) {
    struct Case {
        const char* version;
        bool offered;
    };
    for (const Case& c :
         {Case{"0.1.5", false}, Case{"0.1.4", false}, Case{"0.0.9", false}, Case{"0.1.6", true},
          Case{"0.2.0", true}, Case{"0.1.10", true}, Case{"1.0.0", true}}) {
        // 1 << 20 is the package size limit, and the manifest's size of 1000 is well under it.
        const auto parsed =
            parse_manifest(manifest(c.version).dump(), current, "linux-x86_64", 1 << 20);
        ASSERT_TRUE(parsed) << c.version << ": " << parsed.error();
        // The outer result tells whether the manifest was usable; the inner optional tells whether
        // a newer release was found.
        EXPECT_EQ(parsed->has_value(), c.offered) << c.version;
    }
}

TEST(Manifest, AnOfferCarriesWhatThePageAndTheInstallNeed) {
    const auto parsed = parse_manifest(manifest().dump(), current, "linux-x86_64", 1 << 20);
    ASSERT_TRUE(parsed && *parsed);
    // The first dereference takes the successful result, the second takes the release inside the
    // optional.
    const Release& r = **parsed;
    EXPECT_EQ(r.version, "0.2.0");
    EXPECT_EQ(r.date, "2025-03-01T08:00:00Z");
    EXPECT_EQ(r.notes, "- fix: crash");
    EXPECT_EQ(r.url, "https://example.com/p.AppImage");
    EXPECT_EQ(r.size, 1000u);
    EXPECT_EQ(r.signature.trusted_comment, "product:p version:0.2.0 platform:linux-x86_64");

    // Without `date` and with `notes` set to null, the manifest still parses, and both fields read
    // as empty.
    Json bare = manifest();
    bare.erase("date");
    bare["notes"] = nullptr;
    const auto without = parse_manifest(bare.dump(), current, "linux-x86_64", 1 << 20);
    ASSERT_TRUE(without && *without);
    EXPECT_FALSE((*without)->date);
    EXPECT_FALSE((*without)->notes);

    // Only the case of the scheme is relaxed; the address has to start with HTTPS all the same.
    Json upper = manifest();
    upper["platforms"]["linux-x86_64"]["url"] = "HTTPS://example.com/p.AppImage";
    EXPECT_TRUE(parse_manifest(upper.dump(), current, "linux-x86_64", 1 << 20))
        << "the scheme compares without case";
}

// Each case checks that a fragment appears in the error text, so the substance of every message is
// fixed while its wording can still change.
TEST(Manifest, UnusableManifestsFailWithTheirReason) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const auto edited = [](auto edit) {
        Json m = manifest();
        edit(m);
        return m.dump();
    };
    // Returns a reference into `m`, so the edits below change the platform entry in place.
    const auto entry = [](Json& m) -> Json& { return m["platforms"]["linux-x86_64"]; };
    // A size of zero or a negative size counts as no size at all. The error for a signature that
    // cannot be read starts with the release's version.
    const Case cases[] = {
        {"not JSON", "<html>maintenance</html>", "not valid JSON"},
        {"truncated", manifest().dump().substr(0, 40), "not valid JSON"},
        {"an array", "[1,2]", "not a JSON object"},
        {"no version", edited([](Json& m) { m.erase("version"); }), "names no version"},
        {"a bad version", edited([](Json& m) { m["version"] = "0.2"; }), "not major.minor.patch"},
        {"notes not text", edited([](Json& m) { m["notes"] = 5; }), "`notes` is not text"},
        {"no platforms", edited([](Json& m) { m.erase("platforms"); }), "lists no platforms"},
        {"no package for this platform", edited([](Json& m) {
             // The complete entry is moved under another platform name, so the only fault left is
             // the missing linux-x86_64 package.
             m["platforms"] = {{"linux-aarch64", m["platforms"]["linux-x86_64"]}};
         }),
         "has no package for linux-x86_64"},
        {"an http address",
         edited([&](Json& m) { entry(m)["url"] = "http://example.com/p.AppImage"; }),
         "not HTTPS: http://example.com/p.AppImage"},
        {"a file address", edited([&](Json& m) { entry(m)["url"] = "file:///tmp/p"; }),
         "not HTTPS"},
        {"a scheme alone", edited([&](Json& m) { entry(m)["url"] = "https://"; }), "not HTTPS"},
        {"no size", edited([&](Json& m) { entry(m).erase("size"); }), "gives no package size"},
        {"a negative size", edited([&](Json& m) { entry(m)["size"] = -1; }),
         "gives no package size"},
        {"a size of zero", edited([&](Json& m) { entry(m)["size"] = 0; }), "gives no package size"},
        {"a size above the limit", edited([&](Json& m) { entry(m)["size"] = (1 << 20) + 1; }),
         "too large"},
        {"no signature", edited([&](Json& m) { entry(m).erase("signature"); }),
         "has no package signature"},
        {"a signature that is not one", edited([&](Json& m) { entry(m)["signature"] = "RW..."; }),
         "release 0.2.0: the signature"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_manifest(c.text, current, "linux-x86_64", 1 << 20);
        ASSERT_FALSE(parsed) << c.name;
        // `c.name` identifies the case when the expected fragment is missing.
        EXPECT_NE(parsed.error().find(c.error), std::string::npos)
            << c.name << ": " << parsed.error();
    }
}

// check_trusted_comment takes the comment, then the expected product, version and platform.
TEST(TrustedComment, MustNameThisProductVersionAndPlatform) {
    const auto check = [](std::string_view comment) {
        return check_trusted_comment(comment, "kx", "0.2.0", "linux-x86_64");
    };
    EXPECT_TRUE(check("product:kx version:0.2.0 platform:linux-x86_64"));
    // Keys may come in any order and be separated by spaces or tabs, and keys it does not check,
    // such as timestamp, are ignored.
    EXPECT_TRUE(check("timestamp:1700000000\tplatform:linux-x86_64  version:0.2.0 product:kx"));
    struct Case {
        const char* comment;
        const char* error;
    };
    for (const Case& c : {
             Case{"product:kx version:0.1.9 platform:linux-x86_64",
                  "signed as version 0.1.9, not 0.2.0"},
             Case{"product:other version:0.2.0 platform:linux-x86_64",
                  "signed as product other, not kx"},
             Case{"product:kx version:0.2.0 platform:linux-aarch64",
                  "signed as platform linux-aarch64"},
             Case{"product:kx version:0.2.0", "names no platform"},
             Case{"timestamp:1700000000\tfile:p.AppImage\thashed", "names no product"},
             Case{"product:kx version:0.2.0 version:0.1.0 platform:linux-x86_64",
                  "names `version` twice"},
             Case{"product:kx version:0.2.0.1 platform:linux-x86_64", "not 0.2.0"},
         }) {
        // The result is false on failure and carries its reason in error().
        const auto result = check(c.comment);
        ASSERT_FALSE(result) << c.comment;
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
}

}  // namespace
}  // namespace webshell
