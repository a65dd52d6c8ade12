#pragma once
// The UI's file work: project files, the session CSV and the keypad picture.

#include <string>
#include <string_view>

#include "kx40b/expected.hpp"
#include "kx40b_factory/json.hpp"

namespace kx40b::factory::files {

/// The whole file as text; its bytes must be valid UTF-8.
kx40b::expected<std::string, std::string> read_text_file(const std::string& path);

/// Replaces the file's contents. A regular file is replaced through a temporary file beside it,
/// so a failure leaves the previous contents in place, keeping its mode, owner and group where
/// allowed. It is written in place, as a plain save, when it has several hard links, the
/// temporary file cannot be made (a directory the user may not write, a name too long) or may
/// not replace it (a sticky directory). A file the user may not write is refused.
/// Symbolic links are followed, a dangling one to the file it names.
kx40b::expected<void, std::string> save_text_file(const std::string& path,
                                                  std::string_view contents);

kx40b::expected<void, std::string> append_text_file(const std::string& path,
                                                    std::string_view contents);

/// The `Base64File` object: data URL, MIME type and size.
kx40b::expected<Json, std::string> read_file_base64(const std::string& path);

/// MIME type chosen from the file name's extension.
std::string mime_for_path(std::string_view path);
std::string base64_encode(std::string_view bytes);

/// Lets tests fail the write of a save's new contents, as a full disk would.
void fail_save_writes_for_tests(bool fail);

}  // namespace kx40b::factory::files
