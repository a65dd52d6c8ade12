/*
 * Gives tests scoped control of process-wide state. EnvGuard keeps the first value each variable
 * it touches had and, in its destructor, restores that value or removes the variable; CwdGuard
 * does the same for the working directory. The free functions write, read and inspect files by
 * path.
 */
#pragma once
// Temporary directories (from the test support), files and environment changes for tests; each is
// undone on scope exit.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "kx40b_test_support/temp_dir.hpp"

namespace kx40b::app_support::testing {

using ::kx40b::test::TempDir;

/// Sets or unsets environment variables and puts the old values back.
class EnvGuard {
  public:
    EnvGuard() = default;
    ~EnvGuard() {
        for (const auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    EnvGuard& set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
        return *this;
    }
    EnvGuard& unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
        return *this;
    }

  private:
    void remember(const std::string& name) {
        // Only the first change records a value, so repeated set or unset calls still restore what
        // was there before the guard.
        if (saved_.contains(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>{v} : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

/// Changes the working directory and changes it back.
class CwdGuard {
  public:
    explicit CwdGuard(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~CwdGuard() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if changing back fails.
        std::filesystem::current_path(old_, ec);
    }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

  private:
    std::filesystem::path old_;
};

// Creates missing parent directories, truncates any existing file and throws if writing fails. The
// mode is applied afterwards with chmod, so the umask does not narrow it.
inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path{path}.parent_path());
    {
        std::ofstream out{path, std::ios::binary | std::ios::trunc};
        out << bytes;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

inline std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    if (!in) return std::nullopt;
    return std::string{std::istreambuf_iterator<char>{in}, {}};
}

inline mode_t mode_of(const std::string& path) {
    struct stat st {};
    // lstat reports a symbolic link's own mode rather than its target's. 0 stands for a path that
    // cannot be examined, and only the permission and special bits are kept.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace kx40b::app_support::testing
