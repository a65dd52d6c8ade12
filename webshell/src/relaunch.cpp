#include "relaunch.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace webshell {
namespace {

namespace fs = std::filesystem;

std::optional<std::string_view> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

// Whether `inner` names something below `outer`; both absolute and free of "." and "..".
bool is_inside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // the empty last element of a path ending in '/'
        if (i == inner.end() || *i != *o) return false;
    }
    return i != inner.end();
}

// Where no AppImage runtime mounts an image: the root, a folder straight below it (/usr, /opt,
// /home, /tmp) and anything in /usr, the system's own. Such an APPDIR holds programs of every
// kind, so it would make any APPIMAGE count as the one this program runs from.
bool is_system_folder(const fs::path& canonical) {
    std::size_t depth = 0;
    bool in_usr = false;
    for (const fs::path& part : canonical.relative_path()) {
        if (part.empty()) continue;
        if (depth == 0 && part == "usr") in_usr = true;
        ++depth;
    }
    return depth < 2 || in_usr;
}

// The descriptor number a started program reports on.
constexpr int ready_fd_number = 3;

// Spawn attributes that reset the signal mask and every catchable signal's handling, and
// actions that close every descriptor above the standard ones (and `handed` as descriptor 3),
// all undone when they go.
class SpawnSetup {
  public:
    explicit SpawnSetup(std::optional<int> handed) {
        posix_spawnattr_init(&attr_);
        posix_spawn_file_actions_init(&actions_);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
        sigset_t all;
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (handed) {
            // dup2 leaves the copy open across the exec; everything above it closes.
            posix_spawn_file_actions_adddup2(&actions_, *handed, ready_fd_number);
            posix_spawn_file_actions_addclosefrom_np(&actions_, ready_fd_number + 1);
        } else {
            posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        }
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    const posix_spawnattr_t* attr() const { return &attr_; }
    const posix_spawn_file_actions_t* actions() const { return &actions_; }

  private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

// This process's environment with ready_fd_variable naming descriptor 3, and nothing else.
class ReadyEnvironment {
  public:
    ReadyEnvironment() : entry_(fmt::format("{}={}", ready_fd_variable, ready_fd_number)) {
        const std::string_view prefix = std::string_view(ready_fd_variable);
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (entry.size() > prefix.size() && entry.starts_with(prefix) &&
                entry[prefix.size()] == '=') {
                continue;
            }
            pointers_.push_back(*e);
        }
        pointers_.push_back(entry_.data());
        pointers_.push_back(nullptr);
    }
    char* const* get() const { return pointers_.data(); }

  private:
    std::string entry_;
    std::vector<char*> pointers_;
};

std::string seconds_text(std::chrono::milliseconds span) {
    return fmt::format("{:g}", static_cast<double>(span.count()) / 1000.0);
}

// The descriptor this process was started with to report on (-1: none), taken before main
// runs, so that nothing this program starts inherits it.
std::atomic<int> ready_fd_at_start = take_ready_descriptor().value_or(-1);

}  // namespace

std::optional<fs::path> running_appimage(std::optional<std::string_view> appimage,
                                         std::optional<std::string_view> appdir,
                                         const fs::path& executable) {
    if (!appimage || !appdir) return std::nullopt;
    // Relative names would mean another file once the working directory changes.
    const fs::path image(*appimage);
    const fs::path folder(*appdir);
    if (!image.is_absolute() || !folder.is_absolute()) return std::nullopt;
    // The file itself, not a link: the install renames over exactly this name.
    struct stat st {};
    if (::lstat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::error_code error;
    const fs::path mount = fs::canonical(folder, error);
    if (error || !fs::is_directory(mount, error) || is_system_folder(mount)) return std::nullopt;
    const fs::path program = fs::weakly_canonical(executable, error);
    if (error || !is_inside(program, mount)) return std::nullopt;
    return image;
}

std::optional<fs::path> running_appimage() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return running_appimage(env("APPIMAGE"), env("APPDIR"), executable);
}

std::expected<pid_t, std::string> start_program(const fs::path& program,
                                                const std::vector<std::string>& args,
                                                std::optional<int> ready_fd) {
    std::vector<char*> argv;
    std::string name = program.string();
    if (args.empty()) argv.push_back(name.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const SpawnSetup setup(ready_fd);
    std::optional<ReadyEnvironment> ready_env;
    if (ready_fd) ready_env.emplace();
    pid_t pid = -1;
    // glibc's posix_spawn reports a failed exec as its result, so the caller learns it while
    // it still runs.
    const int error = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                                  ready_env ? ready_env->get() : environ);
    if (error != 0) {
        return std::unexpected(
            fmt::format("cannot start {}: {}", program.string(), std::strerror(error)));
    }
    return pid;
}

std::expected<StartedProgram, std::string> StartedProgram::start(
    const fs::path& program, const std::vector<std::string>& args) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::unexpected(fmt::format("cannot start {}: cannot make a pipe: {}",
                                           program.string(), std::strerror(errno)));
    }
    UniqueFd read_end(ends[0]);
    // Above the descriptor it becomes in the new program, so that dup2 always copies it.
    UniqueFd write_end(::fcntl(ends[1], F_DUPFD_CLOEXEC, ready_fd_number + 1));
    ::close(ends[1]);
    if (write_end.get() < 0 || ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
        return std::unexpected(fmt::format("cannot start {}: cannot make a pipe: {}",
                                           program.string(), std::strerror(errno)));
    }
    auto pid = start_program(program, args, write_end.get());
    if (!pid) return std::unexpected(pid.error());
    // Without process descriptors (kernels before 5.3) the program's end is polled for.
    const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    return StartedProgram(*pid, std::move(read_end), UniqueFd(pid_fd));
}

StartedProgram::StartedProgram(StartedProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      read_fd_(std::move(other.read_fd_)),
      pid_fd_(std::move(other.pid_fd_)),
      reaped_(other.reaped_),
      reported_(other.reported_) {}

StartedProgram::~StartedProgram() {
    if (pid_ > 0 && !reaped_ && !reported_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

std::optional<std::string> StartedProgram::reap(bool block) {
    if (reaped_) return std::string("it ended");
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return std::nullopt;
    reaped_ = true;
    if (got < 0) return fmt::format("it ended, its status is unknown: {}", std::strerror(errno));
    return describe_end(status);
}

void StartedProgram::pause_for_end(std::chrono::milliseconds limit) const {
    if (pid_fd_) {
        pollfd ended{pid_fd_.get(), POLLIN, 0};
        ::poll(&ended, 1, static_cast<int>(limit.count()));
    } else {
        ::poll(nullptr, 0, static_cast<int>(std::min<long long>(limit.count(), 20)));
    }
}

void StartedProgram::terminate(std::chrono::milliseconds grace) {
    if (reaped_) return;
    ::kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    while (!reap(false)) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid_, SIGKILL);
            reap(true);
            return;
        }
        pause_for_end(left);
    }
}

std::expected<void, std::string> StartedProgram::wait(std::chrono::milliseconds bound,
                                                      std::chrono::milliseconds grace,
                                                      std::stop_token stop) {
    const UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const std::stop_callback on_stop(stop, [fd = cancel.get()] {
        const std::uint64_t one = 1;
        if (fd >= 0 && ::write(fd, &one, sizeof one) < 0) {
            // the wait then sees the request on its next turn
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string heard;
    for (;;) {
        // The report first: what the program does after it is its own business (a program
        // that reports and then exits on its own has run).
        while (read_fd_) {
            char buffer[64];
            const ssize_t n = ::read(read_fd_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;  // nothing more for now
            if (n == 0) {
                // It can no longer report; it is waited for until it ends or the time is up.
                read_fd_.reset();
                break;
            }
            // Only the first bytes count; anything else is no report, however long.
            const std::size_t wanted = ready_message.size() - heard.size();
            heard.append(buffer, std::min(static_cast<std::size_t>(n), wanted));
            if (heard == ready_message) {
                reported_ = true;
                read_fd_.reset();  // tells the new program that we let go
                return {};
            }
        }
        if (auto ended = reap(false)) return std::unexpected(*ended);
        if (stop.stop_requested()) {
            terminate(grace);
            return std::unexpected(std::string("the wait for it was given up"));
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            terminate(grace);
            return std::unexpected(
                fmt::format("it did not report within {} s", seconds_text(bound)));
        }
        pollfd watched[3];
        nfds_t count = 0;
        if (pid_fd_) watched[count++] = {pid_fd_.get(), POLLIN, 0};
        if (read_fd_) watched[count++] = {read_fd_.get(), POLLIN, 0};
        if (cancel.get() >= 0) watched[count++] = {cancel.get(), POLLIN, 0};
        const long long slice = pid_fd_ && cancel.get() >= 0 ? left.count() : 20;
        ::poll(watched, count, static_cast<int>(std::min<long long>(left.count(), slice)));
    }
}

std::string describe_end(int status) {
    if (WIFEXITED(status)) return fmt::format("it exited with status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signo = WTERMSIG(status);
        if (const char* name = ::sigabbrev_np(signo)) {
            return fmt::format("it was killed by signal {} (SIG{})", signo, name);
        }
        return fmt::format("it was killed by signal {}", signo);
    }
    return fmt::format("it ended with wait status {:#x}", status);
}

std::optional<int> take_ready_descriptor() {
    const char* value = std::getenv(ready_fd_variable);
    if (!value) return std::nullopt;
    const std::string text = value;
    ::unsetenv(ready_fd_variable);
    int fd = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (ec != std::errc() || end != text.data() + text.size() || fd < 3) return std::nullopt;
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || flags < 0 ||
        (flags & O_ACCMODE) != O_WRONLY) {
        return std::nullopt;
    }
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::nullopt;
    return fd;
}

std::optional<int> claim_ready_descriptor() {
    const int fd = ready_fd_at_start.exchange(-1);
    if (fd < 0) return std::nullopt;
    return fd;
}

std::expected<bool, std::string> report_ready(int fd) {
    // A write to a pipe nobody reads raises SIGPIPE for this thread: held back here, and taken
    // off again, so that it never ends the program.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    ssize_t n;
    do {
        n = ::write(fd, ready_message.data(), ready_message.size());
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    if (n < 0 && error == EPIPE) {
        const timespec now{};
        ::sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (n == static_cast<ssize_t>(ready_message.size())) return true;
    if (n < 0 && error == EPIPE) return false;
    return std::unexpected(fmt::format("cannot report that the program runs: {}",
                                       n < 0 ? std::strerror(error) : "short write"));
}

}  // namespace webshell
