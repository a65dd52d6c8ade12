#pragma once
// Looking a program up on PATH.

#include <optional>
#include <string>
#include <string_view>

namespace kx40b::app_support {

/// The first `PATH` entry joined with `name` that is a regular file (links followed), as built
/// from the entry (not resolved further). Empty entries stand for the current directory; an
/// unset `PATH` finds nothing. Execute permission is not looked at.
std::optional<std::string> find_in_path(std::string_view name);

/// As `find_in_path`, but only a regular file that this process may execute counts; entries
/// holding a non-executable file of that name are skipped, as the shell's own lookup does.
std::optional<std::string> find_executable_in_path(std::string_view name);

}  // namespace kx40b::app_support
