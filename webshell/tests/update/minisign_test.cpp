// minisign verification against keys and signatures made by Debian's minisign.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "minisign.hpp"
#include "update_fixture.hpp"

namespace webshell::minisign {
namespace {

using webshell::test::base64;
using webshell::test::read_file;
using webshell::test::Signer;
using webshell::test::TempDir;
using webshell::test::write_file;

// Feeds `bytes` to Blake2b512 in successive chunks of `piece` bytes, so the result must not depend
// on how the data was split; for the 70,001-byte package and a piece of 333 that is 210 full
// chunks (69,930 bytes) and a final one of 71.
Hash hash_in_pieces(const std::string& bytes, std::size_t piece) {
    Blake2b512 hasher;
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        // The last chunk is cut to what remains, so reading never runs past the end.
        const std::size_t n = std::min(piece, bytes.size() - i);
        hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data() + i), n));
    }
    return hasher.finish();
}

class MinisignTest : public ::testing::Test {
  protected:
    // Skips before anything runs minisign, then makes two key pairs under different names in one
    // folder so their files do not overwrite each other.
    void SetUp() override {
        if (webshell::test::minisign_program.empty()) GTEST_SKIP() << "minisign is not installed";
        signer_.emplace(dir_.path(), "release");
        other_.emplace(dir_.path(), "other");
        // Not a multiple of any piece size used below.
        for (int i = 0; i < 70'001; ++i) package_ += static_cast<char>((i * 7919) % 251);
        write_file(dir_ / "package", package_);
    }

    // Parses the release key again on each call and dereferences the result, so it relies on the
    // key file parsing, as the first test asserts.
    PublicKey key() const { return *parse_public_key(signer_->public_key_file()); }

    TempDir dir_;
    // Held in optionals because constructing a Signer runs minisign, which must wait until SetUp
    // has checked that the program exists.
    std::optional<Signer> signer_;
    std::optional<Signer> other_;
    std::string package_;
};

TEST_F(MinisignTest, ThePublicKeyReadsTheSameInEachWrittenForm) {
    const std::string file = signer_->public_key_file();
    // The file without its first (untrusted comment) line, i.e. the bare key line.
    const std::string key_line = file.substr(file.find('\n') + 1);
    const auto from_file = parse_public_key(file);
    ASSERT_TRUE(from_file) << from_file.error();
    // Each of the three forms (base64 of the whole file, the bare key line, and base64 padded with
    // spaces and a newline) must give the same key id and key.
    for (const std::string& form : {base64(file), key_line, "  " + base64(file) + "\n"}) {
        const auto parsed = parse_public_key(form);
        ASSERT_TRUE(parsed) << form << ": " << parsed.error();
        EXPECT_EQ(parsed->key_id, from_file->key_id);
        EXPECT_EQ(parsed->key, from_file->key);
    }
    // The base64 form of a file is what build settings carry: 152 characters.
    EXPECT_EQ(base64(file).size(), 152u);
    // minisign names the key in the file's comment by the same number (without leading zeros).
    std::string id = key_id_text(from_file->key_id);
    // Drops leading zeros but keeps at least one character: "00a1…" loses two, while sixteen zeros
    // become "0" because npos is capped at size - 1 = 15.
    id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
    EXPECT_NE(file.find("minisign public key " + id + "\n"), std::string::npos) << file;
    EXPECT_EQ(key_id_text(from_file->key_id).size(), 16u);
}

TEST_F(MinisignTest, AGoodSignatureVerifiesWhateverPiecesTheFileCameIn) {
    const auto sig = parse_signature(signer_->sign(dir_ / "package", "product:p version:1.0.0"));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(sig->prehashed);
    EXPECT_EQ(sig->trusted_comment, "product:p version:1.0.0");
    // 1 << 20 exceeds the package, so it is hashed in one update; 333 and 16384 split it unevenly.
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{333}, std::size_t{16384}}) {
        const auto verified = verify(key(), *sig, hash_in_pieces(package_, piece));
        EXPECT_TRUE(verified) << piece << ": " << verified.error();
    }
}

TEST_F(MinisignTest, TamperedSignaturesAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        std::function<std::string()> signature;  // .minisig text
        std::string package;
        const char* error;
    };
    // One bit of the middle byte is toggled, so only the package content differs from what was
    // signed.
    std::string flipped = package_;
    flipped[flipped.size() / 2] ^= 0x01;
    // A lambda so each case signs afresh; every signature is written to the same package.minisig
    // and read back.
    const auto good = [&] { return signer_->sign(dir_ / "package", "version:1.0.0"); };
    const Case cases[] = {
        {"a flipped byte in the package", good, flipped, "does not match its contents"},
        {"a signature by another key",
         [&] { return other_->sign(dir_ / "package", "version:1.0.0"); }, package_,
         "signed with another key"},
        {"an edited trusted comment",
         [&] {
             std::string text = good();
             // The replacement has the same 13 characters as "version:1.0.0", so only the
             // comment's text changes, not the file's layout.
             const auto at = text.find("version:1.0.0");
             return text.replace(at, 13, "version:9.0.0");
         },
         package_, "trusted comment has been altered"},
        {"minisign's legacy form",
         [&] { return signer_->sign(dir_ / "package", "version:1.0.0", true); }, package_,
         "legacy form"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sig = parse_signature(c.signature());
        ASSERT_TRUE(sig) << sig.error();
        const auto verified = verify(key(), *sig, hash_in_pieces(c.package, 4096));
        ASSERT_FALSE(verified);
        EXPECT_NE(verified.error().find(c.error), std::string::npos) << verified.error();
        // All but a changed file is found before the file is at hand, with the same reason.
        const auto comment = verify_trusted_comment(key(), *sig);
        // With the package unchanged, the fault lies in the signature and must surface from the
        // comment check alone with the identical message; the flipped package passes it because
        // that check never sees the file.
        if (c.package == package_) {
            ASSERT_FALSE(comment);
            EXPECT_EQ(comment.error(), verified.error());
        } else {
            EXPECT_TRUE(comment) << comment.error();
        }
    }
}

TEST_F(MinisignTest, MalformedKeysAndSignaturesAreRefusedNotMisread) {
    const std::string good = signer_->sign(dir_ / "package", "version:1.0.0");
    const std::string key_file = signer_->public_key_file();
    const std::string key_line = key_file.substr(key_file.find('\n') + 1);
    // The key line with its algorithm changed from "Ed" to "EX".
    std::string other_algorithm = key_line;
    other_algorithm[1] = 'X';
    for (const std::string& text :
         {std::string(), std::string("not a key"), key_line.substr(0, 40), other_algorithm,
          std::string("untrusted comment: nothing follows\n")}) {
        EXPECT_FALSE(parse_public_key(text)) << text;
    }
    // Returns line `n` of the good signature without its newline, by skipping past `n` newlines.
    const auto line = [&](int n) {
        std::size_t start = 0;
        for (int i = 0; i < n; ++i) start = good.find('\n', start) + 1;
        return good.substr(start, good.find('\n', start) - start);
    };
    for (const std::string& text : {
             std::string(),
             line(0) + "\n" + line(1) + "\n",                             // no trusted comment
             line(1) + "\n" + line(0) + "\n" + line(2) + "\n" + line(3),  // lines swapped
             line(0) + "\n!!!!\n" + line(2) + "\n" + line(3),             // not base64
             line(0) + "\n" + line(1) + "\n" + line(2) + "\n" + line(1),  // global sig size
             good + "one more line\n",
         }) {
        EXPECT_FALSE(parse_signature(text)) << text;
    }
    // Windows line ends are read like the others.
    std::string crlf;
    // Every "\n" becomes "\r\n"; the result must parse and still verify against the unchanged
    // package.
    for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const auto sig = parse_signature(crlf);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(verify(key(), *sig, hash_in_pieces(package_, 4096)));
}

}  // namespace
}  // namespace webshell::minisign
