#pragma once
// What the program's start needs besides the shell: where its files go, and the threads it
// starts, whose failure to start ends the process.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kx40b_app_support/desktop_integration.hpp"

namespace kx40b::factory {

/// Exit status of a program that could not start.
inline constexpr int FATAL_EXIT_STATUS = 101;

/// Writes `message` and a line end to standard error and ends the process with status 101 at
/// once. Start-up can fail with the GTK loop and other threads half set up, so no destructors
/// or exit handlers run; buffered output is flushed first.
[[noreturn]] void exit_fatal(std::string_view message);

/// Runs `fn` on a thread with an 8 MiB stack and waits for it. A thread that cannot be started
/// ends the process ("unable to create thread with 8MiB stack").
void run_on_8mib_stack(const std::function<void()>& fn);

/// Starts the desktop integration beside the UI; a thread that cannot be started ends the
/// process.
app_support::DesktopIntegrationThread start_desktop_integration(app_support::LogFn log);

/// The home directory of the process's user in the password database, when it has one that is
/// an existing directory.
std::optional<std::filesystem::path> account_home();

/// The directory under which the program keeps its files (log, web data): XDG_DATA_HOME when
/// absolute, else HOME/.local/share when HOME is set and not empty, else .local/share in the
/// account's home directory (looked up only then). None when
/// there is no home at all; then nothing is kept on disk (never a shared place such as /tmp,
/// where another user could plant a link).
std::optional<std::filesystem::path> choose_data_home(
    const char* xdg_data_home, const char* home,
    const std::function<std::optional<std::filesystem::path>()>& account_home);

/// `choose_data_home` for this process's environment and account.
std::optional<std::filesystem::path> data_home();

}  // namespace kx40b::factory
