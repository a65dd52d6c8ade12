#pragma once
// Verification of minisign signatures (Ed25519 over the BLAKE2b-512 hash of the file), with
// libsodium. Only the prehashed form is accepted: the file is hashed while it streams in, and
// the legacy form would need the whole file in memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace webshell::minisign {

using KeyId = std::array<std::uint8_t, 8>;
using Hash = std::array<std::uint8_t, 64>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  ///< "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  ///< the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

/// A public key in any of its three written forms: the base64 text of a whole public-key file
/// (how build settings carry it), the file's text itself, or its key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

/// The text of a ".minisig" file: untrusted comment, signature, trusted comment, global
/// signature, one per line.
std::expected<Signature, std::string> parse_signature(std::string_view text);

/// minisign's spelling of a key id: 16 upper-case hex digits, last byte first.
std::string key_id_text(const KeyId& id);

/// What can be checked before the file is at hand, in this order: the prehashed algorithm, the
/// key id, and the global signature over the signature and the trusted comment. Fails with a
/// text naming what did not match.
std::expected<void, std::string> verify_trusted_comment(const PublicKey& key,
                                                        const Signature& signature);

/// Everything verify_trusted_comment checks, and the signature of `file_hash` (BLAKE2b-512 of
/// the file). Fails with a text naming what did not match.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        const Hash& file_hash);

/// BLAKE2b-512 fed in pieces, as minisign hashes a file.
class Blake2b512 {
  public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    /// The digest; the hasher cannot be used afterwards.
    Hash finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace webshell::minisign
