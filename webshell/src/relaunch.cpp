#include "relaunch.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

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

// Spawn attributes that reset the signal mask and every catchable signal's handling, and
// actions that close every descriptor above the standard ones, all undone when they go.
class SpawnSetup {
  public:
    SpawnSetup() {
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
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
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
                                                const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string name = program.string();
    if (args.empty()) argv.push_back(name.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const SpawnSetup setup;
    pid_t pid = -1;
    // glibc's posix_spawn reports a failed exec as its result, so the caller learns it while
    // it still runs.
    const int error =
        posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    if (error != 0) {
        return std::unexpected(
            fmt::format("cannot start {}: {}", program.string(), std::strerror(error)));
    }
    return pid;
}

}  // namespace webshell
