#pragma once
// Starting the program again: which file to start (the AppImage it runs from, else its own
// executable), starting it so that a failure is known while this program still runs, and the
// handshake by which the new program says that it runs: the old program hands it the write end
// of a pipe (descriptor 3, named in ready_fd_variable) and waits, bounded, for ready_message;
// the new one writes it once its window is up and its page has made a request, and learns that
// the old one has let go when the read end closes.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "unique_fd.hpp"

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
/// `ready_fd`, when given, becomes the new program's descriptor 3, named in its environment as
/// ready_fd_variable.
std::expected<pid_t, std::string> start_program(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                std::optional<int> ready_fd = std::nullopt);

/// Names, in the environment of a program started by StartedProgram, the descriptor on which it
/// reports that it runs.
inline constexpr const char* ready_fd_variable = "WEBSHELL_READY_FD";
/// What a started program writes on that descriptor once it runs.
inline constexpr std::string_view ready_message = "running\n";

/// A program started again, watched until it reports that it runs. A program that has not
/// reported when this goes is stopped and reaped; one that reported runs on.
class StartedProgram {
  public:
    /// Starts `program` as start_program does, handing it the write end of a pipe to report on.
    static std::expected<StartedProgram, std::string> start(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args);
    StartedProgram(StartedProgram&& other) noexcept;
    StartedProgram& operator=(StartedProgram&&) = delete;
    StartedProgram(const StartedProgram&) = delete;
    ~StartedProgram();

    pid_t pid() const { return pid_; }

    /// Waits until the program reports that it runs, or it ends, or `bound` passes or `stop` is
    /// asked for; in the last two cases the program is stopped (SIGTERM, after `grace` SIGKILL).
    /// A program that did not report is reaped, and the failure says what is known: "it exited
    /// with status 127", "it was killed by signal 11 (SIGSEGV)", "it did not report within 30 s".
    /// Once it has reported, the read end is closed: that tells the new program the old one has
    /// let go. Call once.
    std::expected<void, std::string> wait(std::chrono::milliseconds bound,
                                          std::chrono::milliseconds grace, std::stop_token stop);

  private:
    StartedProgram(pid_t pid, UniqueFd read_fd, UniqueFd pid_fd)
        : pid_(pid), read_fd_(std::move(read_fd)), pid_fd_(std::move(pid_fd)) {}
    // How the program ended, once it has (and is reaped); none while it runs.
    std::optional<std::string> reap(bool block);
    // Waits at most `limit` for the program to end.
    void pause_for_end(std::chrono::milliseconds limit) const;
    void terminate(std::chrono::milliseconds grace);

    pid_t pid_ = -1;
    UniqueFd read_fd_;
    UniqueFd pid_fd_;  // none where the kernel has no process descriptors: then it is polled
    bool reaped_ = false;
    bool reported_ = false;
};

/// The text for a wait status: "it exited with status 1", "it was killed by signal 9 (SIGKILL)".
std::string describe_end(int status);

/// Takes the descriptor named by ready_fd_variable: the variable is removed, and the descriptor,
/// when it is the write end of a pipe, is made to close on exec and returned.
std::optional<int> take_ready_descriptor();

/// The descriptor this program was started with to report that it runs, to the first caller;
/// none when it was not started that way. It is taken (take_ready_descriptor) as the program
/// starts, before anything the program starts could inherit it.
std::optional<int> claim_ready_descriptor();

/// Writes ready_message on `fd`. True once written; false when nothing reads it any more (the
/// program that started this one has gone). Never raises SIGPIPE.
std::expected<bool, std::string> report_ready(int fd);

}  // namespace webshell
