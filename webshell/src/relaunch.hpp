#pragma once
// Starting the program again: which file to start (the AppImage it runs from, else its own
// executable), and starting it so that a failure is known while this program still runs.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

/// The AppImage file this program runs from: `appimage` ($APPIMAGE, an absolute path to a
/// regular file, not a link) when the running `executable` lies inside `appdir` ($APPDIR, an
/// absolute path to the folder where the AppImage runtime mounted that image; its links are
/// followed, and it is never the root, a folder straight below it, nor in /usr). Nothing
/// otherwise: every program an AppImage starts inherits both variables, so they alone do not say
/// that this program came from that image.
std::optional<std::filesystem::path> running_appimage(std::optional<std::string_view> appimage,
                                                      std::optional<std::string_view> appdir,
                                                      const std::filesystem::path& executable);

/// The same for this process: $APPIMAGE, $APPDIR and /proc/self/exe.
std::optional<std::filesystem::path> running_appimage();

/// Starts `program` with `args` (the first being its name) and this process's environment, with
/// only the standard descriptors open and default signal handling. Returns once the new program
/// runs, or the reason it could not be started ("cannot start …: Exec format error").
std::expected<pid_t, std::string> start_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& args);

}  // namespace webshell
