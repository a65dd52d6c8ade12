/*
 * Reruns this test binary under setpriv as user and group 65534 with capabilities dropped, and
 * reads back how many cases the child ran. run_unprivileged builds the setpriv arguments and an
 * environment in which the given variables and two child markers replace inherited ones, then
 * hands the child a pipe's write end as descriptor 3. In the child, is_unprivileged_child sees the
 * marker, and after the tests report_to_parent writes the count to that descriptor. The parent
 * waits for the child and reads the count only after a zero exit; fewer than one case means the
 * check did not happen.
 */
#include "kx40b_test_support/unprivileged.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "kx40b/unique_fd.hpp"

namespace kx40b::test {
namespace {

constexpr const char* CHILD_VAR = "KX40B_TEST_CHILD";
// The descriptor on which the child reports how many cases ran.
constexpr const char* REPORT_FD_VAR = "KX40B_TEST_REPORT_FD";
// The number the pipe's write end takes in the child, and the value REPORT_FD_VAR passes to it.
constexpr int CHILD_REPORT_FD = 3;

std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// Parses a whole decimal number once trailing newlines and spaces are cut: "2\n" gives 2, while
// "", "2x" or " " give nothing. It serves both for the count and for the descriptor number in the
// child's environment.
std::optional<int> parse_count(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    int n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// What the child wrote before it ended. The read end does not block: a process the child
// started may still hold the write end.
std::string drain(int fd) {
    (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[64];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Owns a posix_spawn file-actions object and destroys it only when init succeeded, so every early
// return in run_unprivileged releases it.
class FileActions {
  public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

}  // namespace

bool is_unprivileged_child() {
    return std::getenv(CHILD_VAR) != nullptr;
}

void report_to_parent(int cases_run) {
    const char* fd_text = std::getenv(REPORT_FD_VAR);
    if (fd_text == nullptr) return;
    // A descriptor number that does not parse, or is negative, leaves the parent without a count,
    // which it then reads as no case run.
    const auto fd = parse_count(fd_text);
    if (!fd || *fd < 0) return;
    const std::string text = std::to_string(cases_run) + "\n";
    // A parent that went away has nothing left to tell.
    (void)!::write(*fd, text.data(), text.size());
    ::close(*fd);
}

int run_unprivileged(const std::string& filter,
                     const std::vector<std::pair<std::string, std::string>>& env,
                     std::optional<gid_t> group) {
    char exe[4096];
    const auto len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) return UNPRIVILEGED_NOT_STARTED;
    // setpriv switches the real and effective ids to 65534, sets the supplementary groups to
    // `group` or to none, and clears the inheritable and bounding capability sets before it runs
    // this binary with the filter.
    std::vector<std::string> args{"setpriv",
                                  "--reuid=65534",
                                  "--regid=65534",
                                  group ? "--groups=" + std::to_string(*group) : "--clear-groups",
                                  "--inh-caps=-all",
                                  "--bounding-set=-all",
                                  std::string(exe, static_cast<std::size_t>(len)),
                                  "--gtest_filter=" + filter};

    // The given variables replace inherited ones: getenv finds the first of two.
    std::set<std::string_view> given{CHILD_VAR, REPORT_FD_VAR};
    for (const auto& [k, v] : env) given.insert(k);
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!given.contains(name_of(*e))) vars.emplace_back(*e);
    }
    // The two markers and then the given pairs follow the inherited variables left after
    // filtering.
    vars.push_back(std::string(CHILD_VAR) + "=1");
    vars.push_back(std::string(REPORT_FD_VAR) + "=" + std::to_string(CHILD_REPORT_FD));
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);

    int fds[2];
    // Both ends are close-on-exec, so nothing of the pipe reaches setpriv except the descriptor
    // set up by dup2 below.
    if (::pipe2(fds, O_CLOEXEC) != 0) return UNPRIVILEGED_NOT_STARTED;
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // Only the child's copy of the write end survives its exec (dup2 clears close-on-exec);
    // the source is kept above the child's number so that the dup2 always happens.
    UniqueFd source(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, CHILD_REPORT_FD + 1));
    // The original write end is closed at once; only `source` stays open in the parent until the
    // spawn.
    write_end.reset();
    FileActions actions;
    if (!source || !actions.ok() ||
        ::posix_spawn_file_actions_adddup2(actions.get(), source.get(), CHILD_REPORT_FD) != 0) {
        return UNPRIVILEGED_NOT_STARTED;
    }

    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "setpriv", actions.get(), nullptr, argv.data(), envp.data()) != 0) {
        return UNPRIVILEGED_NOT_STARTED;
    }
    // The parent's copy goes right after the spawn, so only the child and what it starts hold the
    // write end.
    source.reset();
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return UNPRIVILEGED_NOT_STARTED;
    // A killed child gives 128 plus the signal number; SIGSEGV, 11, gives 139.
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A nonzero status is returned as it is, so a failing case gives gtest's 1 without the count
    // being read.
    if (exit_status != 0) return exit_status;

    // A missing, unparsable or zero count means no case ran to its end, as with a filter that
    // matches nothing or a case that skipped.
    const auto ran = parse_count(drain(read_end.get()));
    if (!ran || *ran < 1) {
        std::fprintf(stderr, "the unprivileged run of `%s` ran no test\n", filter.c_str());
        return UNPRIVILEGED_NO_TEST_RAN;
    }
    return 0;
}

}  // namespace kx40b::test
