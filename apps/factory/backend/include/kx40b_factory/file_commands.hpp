#pragma once
// The UI's file work: project files, the session CSV and the keypad picture.

#include <string>
#include <string_view>

#include "kx40b/expected.hpp"
#include "kx40b_factory/json.hpp"

namespace kx40b::factory::files {

// Every command works on regular files only: a pipe, a socket or a device is refused with
// "not a regular file" rather than read or written (a pipe without a peer would block).

/// The whole file as text; its bytes must be valid UTF-8.
kx40b::expected<std::string, std::string> read_text_file(const std::string& path);

/// Replaces the file's contents and nothing else. The file is replaced through a temporary file
/// beside it, so a failure leaves the previous contents in place; the replacement gets the old
/// file's owner, group, mode and extended attributes (its ACL among them). It is written in
/// place instead where that cannot be done: several hard links, an owner, group or attribute
/// this user may not give it, a directory the user may not write, a name too long for the
/// temporary name, a sticky directory. Written in place, a failure to grow the file (a full
/// disk) leaves the old contents whole. A file the user may not write is refused. Symbolic links
/// are followed as opening the path follows them, a dangling one to the file it names. A new
/// file is created as a plain create makes it (0666 less the umask, or the directory's default
/// ACL).
kx40b::expected<void, std::string> save_text_file(const std::string& path,
                                                  std::string_view contents);

/// Adds `contents` at the end of the file, creating it if missing. All or nothing: after a
/// failure part-way (a full disk, a quota, a file-size limit) the file is cut back to its length
/// before, so the same text can be written again.
kx40b::expected<void, std::string> append_text_file(const std::string& path,
                                                    std::string_view contents);

/// The `Base64File` object: data URL, MIME type and size.
kx40b::expected<Json, std::string> read_file_base64(const std::string& path);

/// MIME type chosen from the file name's extension.
std::string mime_for_path(std::string_view path);
std::string base64_encode(std::string_view bytes);

/// Lets tests fail the write of a save's new contents, as a full disk would.
void fail_save_writes_for_tests(bool fail);
/// Lets tests refuse the rename that puts a save's new file in place with `err` (0: not), as a
/// share refuses it while the file is held open.
void refuse_save_renames_for_tests(int err);

}  // namespace kx40b::factory::files
