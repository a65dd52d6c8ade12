#pragma once
// Whole files and whole buffers through descriptors, resumed after signals. Failures are errno
// values; 0 stands for a write that took no bytes, which no errno describes.

#include <string>
#include <string_view>

#include "kx40b/expected.hpp"

namespace kx40b {

/// Writes every byte of `data` to `fd`.
kx40b::expected<void, int> write_all(int fd, std::string_view data);

/// Opens `path` for writing with `flags` added (a file made by O_CREAT gets 0666 less the umask),
/// writes every byte of `data` and closes it, reporting an error of close (a delayed write
/// failure) too.
kx40b::expected<void, int> write_file(const std::string& path, std::string_view data, int flags);

/// The whole file at `path`.
kx40b::expected<std::string, int> read_file(const std::string& path);

/// The text of one of these failures: the system's error text, "failed to write whole buffer"
/// for 0.
std::string file_error_text(int err);

}  // namespace kx40b
