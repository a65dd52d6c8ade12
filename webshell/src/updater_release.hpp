#pragma once
// The release manifest, release versions and the trusted comment of a package's signature.
//
// Manifest (JSON object; other keys are ignored):
//   "version":   "major.minor.patch" of the release
//   "date":      release date, RFC 3339 (optional)
//   "notes":     release notes, plain text (optional)
//   "platforms": { "<platform>": { "url": HTTPS address of the package,
//                                  "size": its size in bytes,
//                                  "signature": the text of its .minisig file } }
// The signature's trusted comment names what was signed, as blank-separated key:value fields:
//   product:<product> version:<version> platform:<platform>

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "minisign.hpp"

namespace webshell {

struct ReleaseVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    auto operator<=>(const ReleaseVersion&) const = default;
};

/// "1.2.3": three decimal numbers without signs, blanks or leading zeros.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

struct Release {
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> notes;
    std::string url;
    std::uint64_t size = 0;
    minisign::Signature signature;
};

/// The release the manifest offers for `platform` when its version is newer than `current`;
/// nothing when it is not newer; a text when the manifest is unusable.
std::expected<std::optional<Release>, std::string> parse_manifest(std::string_view text,
                                                                  const ReleaseVersion& current,
                                                                  std::string_view platform,
                                                                  std::uint64_t max_package_bytes);

/// What can be known of `release`'s signature without its package: made with `key` (minisign's
/// prehashed form, its key id, the trusted comment's own signature) and naming exactly this
/// product, the release's version and `platform`. Fails with "release <version> cannot be
/// trusted: <reason>".
std::expected<void, std::string> check_release_signature(const Release& release,
                                                         const minisign::PublicKey& key,
                                                         std::string_view product,
                                                         std::string_view platform);

/// Whether the trusted comment names exactly this product, version and platform.
std::expected<void, std::string> check_trusted_comment(std::string_view comment,
                                                       std::string_view product,
                                                       std::string_view version,
                                                       std::string_view platform);

}  // namespace webshell
