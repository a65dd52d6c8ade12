/*
 * Parses minisign public keys and ".minisig" files and verifies them with libsodium. The parsers
 * base64-decode each line into fixed-size arrays, checking lengths and algorithm tags.
 * verify_trusted_comment checks the algorithm, the key id and the global signature; verify adds
 * the Ed25519 check of a BLAKE2b-512 digest that Blake2b512 builds piece by piece. The parsing,
 * verifying and hashing entry points first call init_sodium, which runs sodium_init only once per
 * process.
 */
#include "minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace webshell::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// The longest line minisign itself writes or reads is well below this.
constexpr std::size_t max_line = 8192;

using Fail = std::unexpected<std::string>;

void init_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be trusted
    });
}

// The output buffer is as long as the input, which is always enough because base64 shrinks. Since
// no characters are marked as ignorable, decoding stops at any blank or stray character, and
// stopping before the end counts as failure. For example, a 56-character key line decodes to 42
// bytes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out(text.size());
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Trims spaces, tabs, CR and LF from both ends.
std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The lines of a file, without line ends; a final empty line (after the last line feed) is
// not counted.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Dropping a trailing CR lets files with CRLF line ends parse the same as LF files.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A key line is 42 bytes: the algorithm tag "Ed" in bytes 0–1, an 8-byte key id at offset 2 and
// the 32-byte Ed25519 key at offset 10.
std::expected<PublicKey, std::string> parse_key_line(std::string_view line) {
    auto bytes = base64_decode(trim(line));
    if (!bytes || bytes->size() != 42) {
        return Fail(std::string("the public key is not a minisign public key"));
    }
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return Fail(std::string("the public key is not an Ed25519 minisign key"));
    }
    PublicKey key;
    std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

// The key line of a public-key file: the first line that is not a comment.
std::expected<PublicKey, std::string> parse_key_file(std::string_view text) {
    for (std::string_view line : lines_of(text)) {
        // Untrusted comment lines and blank lines are skipped, and only the first remaining line
        // is tried, even if it fails.
        if (line.starts_with(untrusted_prefix) || trim(line).empty()) continue;
        return parse_key_line(line);
    }
    return Fail(std::string("the public key file holds no key"));
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    init_sodium();
    text = trim(text);
    if (text.empty()) return Fail(std::string("no release-signing public key is configured"));
    // The length limit is applied to the whole trimmed input, before any decoding.
    if (text.size() > max_line) return Fail(std::string("the public key is too long"));
    if (text.find('\n') != std::string_view::npos) return parse_key_file(text);
    // A key line decodes to 42 bytes; anything longer is taken for a whole encoded file.
    if (auto bytes = base64_decode(text); bytes && bytes->size() > 42) {
        const std::string file(bytes->begin(), bytes->end());
        // Decoded bytes without a line feed fall through to parse_key_line, which then rejects the
        // text for its size.
        if (file.find('\n') != std::string::npos) return parse_key_file(file);
    }
    return parse_key_line(text);
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
    init_sodium();
    const std::vector<std::string_view> lines = lines_of(text);
    // Fewer than four lines fail; anything after the fourth must be blank, so trailing empty lines
    // are accepted.
    if (lines.size() < 4) return Fail(std::string("the signature is incomplete"));
    for (std::size_t i = 4; i < lines.size(); ++i) {
        if (!trim(lines[i]).empty()) return Fail(std::string("the signature has extra lines"));
    }
    if (!lines[0].starts_with(untrusted_prefix)) {
        return Fail(std::string("the signature does not start with an untrusted comment"));
    }
    Signature sig;
    auto bytes = base64_decode(trim(lines[1]));
    // A signature line is 74 bytes: the 2-byte tag, the 8-byte key id at offset 2 and the 64-byte
    // signature at offset 10.
    if (!bytes || bytes->size() != 74) return Fail(std::string("the signature is malformed"));
    // "ED" marks the prehashed form and "Ed" the legacy form; both are parsed here, and the legacy
    // form is refused only by verify_trusted_comment.
    if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
        sig.prehashed = true;
    } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
        sig.prehashed = false;
    } else {
        return Fail(std::string("the signature uses an unknown algorithm"));
    }
    std::copy_n(bytes->begin() + 2, sig.key_id.size(), sig.key_id.begin());
    std::copy_n(bytes->begin() + 10, sig.signature.size(), sig.signature.begin());

    if (!lines[2].starts_with(trusted_prefix)) {
        return Fail(std::string("the signature has no trusted comment"));
    }
    // The comment is kept exactly as written after the prefix, trailing blanks included, because
    // the global signature covers these bytes; only the CR was removed by lines_of.
    sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = base64_decode(trim(lines[3]));
    if (!global || global->size() != sig.global_signature.size()) {
        return Fail(std::string("the signature of the trusted comment is malformed"));
    }
    std::copy(global->begin(), global->end(), sig.global_signature.begin());
    return sig;
}

std::string key_id_text(const KeyId& id) {
    std::string text;
    // Bytes are printed from last to first, two upper-case hex digits each.
    for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
    return text;
}

std::expected<void, std::string> verify_trusted_comment(const PublicKey& key,
                                                        const Signature& signature) {
    init_sodium();
    if (!signature.prehashed) {
        return Fail(std::string(
            "the package is signed in minisign's legacy form; only prehashed signatures "
            "(minisign 0.8 and later) are accepted"));
    }
    // The key id is compared before any signature check, so a package signed with a different key
    // fails with both ids named and not as a bad signature.
    if (signature.key_id != key.key_id) {
        return Fail(fmt::format("the package is signed with another key ({}, expected {})",
                                key_id_text(signature.key_id), key_id_text(key.key_id)));
    }
    // The message under the global signature is the 64-byte file signature followed directly by
    // the trusted comment's bytes.
    std::vector<std::uint8_t> signed_comment(signature.signature.begin(),
                                             signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                    signed_comment.size(), key.key.data()) != 0) {
        return Fail(std::string("the signature's trusted comment has been altered"));
    }
    return {};
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        const Hash& file_hash) {
    // The trusted comment is checked before the file's hash, so the failure text names the first
    // check that did not match.
    if (auto comment = verify_trusted_comment(key, signature); !comment) return comment;
    // In the prehashed form the signed message is the 64-byte BLAKE2b-512 digest, not the file
    // itself.
    if (crypto_sign_verify_detached(signature.signature.data(), file_hash.data(), file_hash.size(),
                                    key.key.data()) != 0) {
        return Fail(std::string("the package's signature does not match its contents"));
    }
    return {};
}

// Wrapping the libsodium type here keeps sodium.h out of the header.
struct Blake2b512::State {
    crypto_generichash_state state;
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
    init_sodium();
    // No key and a 64-byte output, the size of Hash, as minisign's prehashing uses.
    crypto_generichash_init(&state_->state, nullptr, 0, std::tuple_size_v<Hash>);
}

Blake2b512::~Blake2b512() {
    // The hash state is zeroed before it is freed.
    sodium_memzero(&state_->state, sizeof state_->state);
}

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
    crypto_generichash_update(&state_->state, bytes.data(), bytes.size());
}

Hash Blake2b512::finish() {
    Hash hash{};
    // The digest is written straight into the returned array; update and finish are not meant to
    // be called on this hasher again.
    crypto_generichash_final(&state_->state, hash.data(), hash.size());
    return hash;
}

}  // namespace webshell::minisign
