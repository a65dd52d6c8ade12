/*
 * Reads a JSON release manifest into a Release only when it offers a newer major.minor.patch
 * version. It then checks that release's minisign signature and trusted comment before any package
 * is fetched. parse_manifest parses and compares the version first and returns an empty optional
 * as soon as the release is not newer. Otherwise it validates, in order, date, notes, the platform
 * entry's HTTPS url, its size bound and its signature text, and stops at the first problem with a
 * readable message. check_release_signature verifies the trusted comment's signature with the key
 * and only then hands the comment text to check_trusted_comment, which demands exact product,
 * version and platform fields.
 */
#include "updater_release.hpp"

#include <array>
#include <charconv>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "updater_http.hpp"
#include "webshell/json.hpp"

namespace webshell {
namespace {

using Fail = std::unexpected<std::string>;

// Accepts only a plain decimal numeral. Empty text and leading zeros such as "01" are refused
// before from_chars, while "0" alone passes. A sign, a blank, a trailing character or a value
// above 2^64-1 fails through ec or the end-pointer check.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A missing key and a JSON null both give an empty optional, but any other non-string type is an
// error. So "date": 5 fails the whole manifest rather than being ignored.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object,
                                                                     const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return Fail(fmt::format("the release manifest's `{}` is not text", key));
    return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
    std::array<std::uint64_t, 3> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t dot = text.find('.');
        const bool last = i + 1 == parts.size();
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        auto n = parse_number(text.substr(0, dot));
        if (!n) return std::nullopt;
        parts[i] = *n;
        // Clearing the text after the last number keeps the loop uniform. On other passes it skips
        // past the dot, so "1..3" hands empty text to parse_number and fails.
        text = last ? std::string_view{} : text.substr(dot + 1);
    }
    return ReleaseVersion{parts[0], parts[1], parts[2]};
}

std::expected<std::optional<Release>, std::string> parse_manifest(std::string_view text,
                                                                  const ReleaseVersion& current,
                                                                  std::string_view platform,
                                                                  std::uint64_t max_package_bytes) {
    // With exceptions off, bad JSON yields a discarded value instead of throwing, which is turned
    // into an error text here.
    const Json manifest = Json::parse(text, nullptr, false);
    if (manifest.is_discarded()) return Fail(std::string("the release manifest is not valid JSON"));
    if (!manifest.is_object()) {
        return Fail(std::string("the release manifest is not a JSON object"));
    }
    auto version_it = manifest.find("version");
    if (version_it == manifest.end() || !version_it->is_string()) {
        return Fail(std::string("the release manifest names no version"));
    }
    Release release;
    release.version = version_it->get<std::string>();
    auto version = parse_release_version(release.version);
    if (!version) {
        return Fail(fmt::format("the release manifest's version `{}` is not major.minor.patch",
                                release.version));
    }
    // The defaulted comparison orders by major, then minor, then patch, so 1.10.0 is newer than
    // 1.9.9. When not newer, the rest of the manifest is never read, so faults only in later keys
    // still mean "no update".
    if (*version <= current) return std::optional<Release>{};

    auto date = optional_text(manifest, "date");
    if (!date) return Fail(date.error());
    auto notes = optional_text(manifest, "notes");
    if (!notes) return Fail(notes.error());
    release.date = std::move(*date);
    release.notes = std::move(*notes);

    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) {
        return Fail(std::string("the release manifest lists no platforms"));
    }
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object()) {
        return Fail(fmt::format("release {} has no package for {}", release.version, platform));
    }
    auto url = entry->find("url");
    if (url == entry->end() || !url->is_string()) {
        return Fail(fmt::format("release {} names no package address", release.version));
    }
    release.url = url->get<std::string>();
    if (!is_https_url(release.url)) {
        return Fail(fmt::format("the package address is not HTTPS: {}", release.url));
    }
    auto size = entry->find("size");
    // is_number_unsigned refuses negative and fractional sizes, and zero is refused explicitly, so
    // release.size is always at least 1.
    if (size == entry->end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0) {
        return Fail(fmt::format("release {} gives no package size", release.version));
    }
    release.size = size->get<std::uint64_t>();
    // The bound is inclusive: a package of exactly max_package_bytes is accepted.
    if (release.size > max_package_bytes) {
        return Fail(fmt::format("the package of release {} is too large ({} bytes, at most {})",
                                release.version, release.size, max_package_bytes));
    }
    auto signature = entry->find("signature");
    if (signature == entry->end() || !signature->is_string()) {
        return Fail(fmt::format("release {} has no package signature", release.version));
    }
    // The signature text is read in place; only the parsed result is kept in the Release.
    auto parsed = minisign::parse_signature(signature->get_ref<const std::string&>());
    if (!parsed) {
        return Fail(fmt::format("release {}: {}", release.version, parsed.error()));
    }
    release.signature = std::move(*parsed);
    return std::optional<Release>{std::move(release)};
}

std::expected<void, std::string> check_release_signature(const Release& release,
                                                         const minisign::PublicKey& key,
                                                         std::string_view product,
                                                         std::string_view platform) {
    // The comment's fields are read only if its signature verifies with the key, so an unverified
    // comment is never matched. Either failure gets the same "cannot be trusted" prefix.
    auto checked = minisign::verify_trusted_comment(key, release.signature);
    if (checked) {
        checked = check_trusted_comment(release.signature.trusted_comment, product, release.version,
                                        platform);
    }
    if (!checked) {
        return Fail(
            fmt::format("release {} cannot be trusted: {}", release.version, checked.error()));
    }
    return {};
}

std::expected<void, std::string> check_trusted_comment(std::string_view comment,
                                                       std::string_view product,
                                                       std::string_view version,
                                                       std::string_view platform) {
    std::map<std::string, std::string, std::less<>> fields;
    std::size_t pos = 0;
    // Splits on blanks and tabs. A token without a colon is skipped, and only the first colon
    // separates key from value. For example, "product:ws a:b:c x" gives product=ws and a="b:c".
    while (pos < comment.size()) {
        const std::size_t start = comment.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        std::size_t end = comment.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = comment.size();
        const std::string_view field = comment.substr(start, end - start);
        const std::size_t colon = field.find(':');
        if (colon != std::string_view::npos) {
            const std::string key(field.substr(0, colon));
            // A name given twice could be read either way: refuse it.
            if (!fields.emplace(key, std::string(field.substr(colon + 1))).second) {
                return Fail(fmt::format("the signature's trusted comment names `{}` twice", key));
            }
        }
        pos = end;
    }
    const std::array<std::pair<std::string_view, std::string_view>, 3> wanted{{
        {"product", product},
        {"version", version},
        {"platform", platform},
    }};
    // All three fields must be present and equal as exact text, so the version is compared as
    // written in the manifest, not numerically. Fields beyond these three are ignored.
    for (const auto& [key, value] : wanted) {
        auto it = fields.find(key);
        if (it == fields.end()) {
            return Fail(fmt::format("the signature's trusted comment names no {}", key));
        }
        if (it->second != value) {
            return Fail(
                fmt::format("the package is signed as {} {}, not {}", key, it->second, value));
        }
    }
    return {};
}

}  // namespace webshell
