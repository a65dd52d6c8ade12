#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "kx40b/unique_fd.hpp"

extern char** environ;

namespace kx40b::app_support::detail {
namespace {

// A pipe whose ends are CLOEXEC and above 2, so dup2 onto stdout/stderr in the child never
// lands on the same descriptor (which would keep CLOEXEC set and close it at exec).
kx40b::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return kx40b::unexpected(errno);
    UniqueFd r{fds[0]};
    UniqueFd w{fds[1]};
    for (UniqueFd* end : {&r, &w}) {
        if (end->get() <= 2) {
            const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) return kx40b::unexpected(errno);
            *end = UniqueFd{moved};
        }
    }
    return std::pair{std::move(r), std::move(w)};
}

class FileActions {
  public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &fa_; }

  private:
    posix_spawn_file_actions_t fa_{};
    bool ok_ = false;
};

// Reads both pipes until each reports end of file.
int drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err) {
    std::array<char, 4096> buf{};
    while (out_fd || err_fd) {
        std::array<pollfd, 2> fds{{{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        const std::array<std::pair<UniqueFd*, std::string*>, 2> streams{
            {{&out_fd, &out}, {&err_fd, &err}}};
        for (std::size_t i = 0; i < 2; ++i) {
            if (!*streams[i].first || fds[i].revents == 0) continue;
            const ssize_t n = ::read(streams[i].first->get(), buf.data(), buf.size());
            if (n > 0) {
                streams[i].second->append(buf.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                streams[i].first->reset();
            }
        }
    }
    return 0;
}

}  // namespace

kx40b::expected<ProcessOutcome, int> run_process(const std::string& program,
                                                 const std::vector<std::string>& argv) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return kx40b::unexpected(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return kx40b::unexpected(err_pipe.error());

    FileActions actions;
    if (!actions.ok()) return kx40b::unexpected(ENOMEM);
    int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe->second.get(), 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe->second.get(), 2);
    if (rc != 0) return kx40b::unexpected(rc);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    rc = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, args.data(), environ);
    if (rc != 0) return kx40b::unexpected(rc);

    // Our copies of the write ends must go, or the reads below never see end of file.
    out_pipe->second.reset();
    err_pipe->second.reset();

    ProcessOutcome outcome;
    const int drain_error =
        drain(out_pipe->first, err_pipe->first, outcome.standard_output, outcome.standard_error);
    // After a failed drain the child must not block on a full pipe while we wait for it.
    out_pipe->first.reset();
    err_pipe->first.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return kx40b::unexpected(errno);
    }
    if (drain_error != 0) return kx40b::unexpected(drain_error);
    if (WIFEXITED(status)) {
        outcome.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

}  // namespace kx40b::app_support::detail
