/*
 * Startup helpers: a fatal exit that writes straight to stderr, running a function on a thread
 * with an 8 MiB stack, starting desktop integration or dying, and finding the data directory. The
 * data directory comes from XDG_DATA_HOME, then HOME, then the password database. choose_data_home
 * takes the environment values and the account lookup as arguments, so data_home only feeds it the
 * real ones.
 */
#include "kx40b_factory/process_start.hpp"

#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kx40b::factory {

void exit_fatal(std::string_view message) {
    // _exit skips stdio's buffers, so they are flushed here first or earlier output would be lost.
    std::fflush(nullptr);
    std::string line(message);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        // Loops over partial writes; an error or a zero-byte write ends it, since there is nowhere
        // left to report.
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(FATAL_EXIT_STATUS);
}

void run_on_8mib_stack(const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            (*static_cast<const std::function<void()>*>(arg))();
            // fn is reached through a pointer to the caller's object; it stays valid because
            // pthread_join below returns only after this thread ends.
            return nullptr;
        },
        const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    // The function is never run on the calling thread instead; failing to create the thread ends
    // the process.
    if (rc != 0) exit_fatal("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
}

app_support::DesktopIntegrationThread start_desktop_integration(app_support::LogFn log) {
    auto started = app_support::DesktopIntegrationThread::start(std::move(log));
    if (!started) exit_fatal(started.error());
    return std::move(*started);
}

std::optional<std::filesystem::path> account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when there is no fixed limit; 16384 bytes is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small, so it doubles and retries; any other result,
        // found or not, ends the loop.
        if (rc != ERANGE) break;
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
        return std::nullopt;
    }
    // Accounts without a home name one that does not exist, such as /nonexistent.
    struct stat st {};
    if (::stat(found->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> choose_data_home(
    const char* xdg_data_home, const char* home,
    const std::function<std::optional<std::filesystem::path>()>& account_home) {
    // XDG_DATA_HOME counts only when absolute. Example: unset, with HOME=/home/u, the result is
    // /home/u/.local/share.
    if (xdg_data_home != nullptr && xdg_data_home[0] == '/') return xdg_data_home;
    if (home != nullptr && home[0] != '\0') return std::filesystem::path(home) / ".local" / "share";
    if (auto account = account_home()) return *account / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> data_home() {
    return choose_data_home(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), &account_home);
}

}  // namespace kx40b::factory
