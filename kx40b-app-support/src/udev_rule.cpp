/*
 * Installs the udev rule with root rights. The rule text goes into a freshly made private
 * temporary directory, then pkexec runs a shell script that copies the file into place, reloads
 * udev and triggers tty devices. TemporaryRuleFile owns that directory and file and removes both
 * when it leaves scope, which happens only after run_process has waited for pkexec to finish. The
 * process outcome is then turned into one error string: cancellation, the trimmed standard error,
 * or the exit status.
 */
#include "kx40b_app_support/udev_rule.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "kx40b/device_error.hpp"
#include "kx40b/file_io.hpp"
#include "kx40b/unique_fd.hpp"
#include "kx40b/utf8.hpp"
#include "kx40b_app_support/find_in_path.hpp"
#include "process.hpp"
#include "text.hpp"

namespace kx40b::app_support {
namespace {

std::string write_error(const std::string& path, int err) {
    return fmt::format("write {}: {}", path, kx40b::file_error_text(err));
}

// pkexec runs its program in root's home directory, so the file must be named absolutely.
std::string temporary_base() {
    const char* tmpdir = std::getenv("TMPDIR");
    // A relative TMPDIR is made absolute from the working directory: "tmp" in /home/u becomes
    // /home/u/tmp. An empty TMPDIR yields the working directory itself. If getcwd fails, the base
    // stays relative.
    std::string base = tmpdir != nullptr ? tmpdir : "/tmp";
    if (!base.starts_with('/')) {
        std::vector<char> cwd(PATH_MAX);
        if (::getcwd(cwd.data(), cwd.size()) != nullptr) {
            std::string abs{cwd.data()};
            if (!abs.ends_with('/')) abs.push_back('/');
            base = abs + base;
        }
    }
    return base;
}

// The private directory and the file in it; both go when this does.
class TemporaryRuleFile {
  public:
    // Each step records what now exists before the next one can fail, so the destructor removes
    // exactly what was made.
    kx40b::expected<void, std::string> create() {
        std::string base = temporary_base();
        if (!base.empty() && !base.ends_with('/')) base.push_back('/');
        std::string dir_template = base + "kx40b-udev-XXXXXX";
        // mkdtemp makes the directory 0700 with an unpredictable name.
        if (::mkdtemp(dir_template.data()) == nullptr) {
            return kx40b::unexpected(write_error(dir_template, errno));
        }
        dir_ = dir_template;
        path_ = fmt::format("{}/kx40b-udev-{}.rules", dir_, ::getpid());
        // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a
        // link at that name.
        UniqueFd fd{
            ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (!fd) return kx40b::unexpected(write_error(path_, errno));
        // Set before writing, so a failed write still leaves the file to be unlinked.
        created_file_ = true;
        if (auto written = write_all(fd.get(), UDEV_RULE_TEXT); !written) {
            return kx40b::unexpected(write_error(path_, written.error()));
        }
        // Errors that only surface when the descriptor is closed are reported as write failures
        // too.
        if (const int err = fd.close_checked(); err != 0) {
            return kx40b::unexpected(write_error(path_, err));
        }
        return {};
    }

    // The file is unlinked first because rmdir only removes an empty directory.
    ~TemporaryRuleFile() {
        // Failures to clean up are not worth reporting over the outcome itself.
        if (created_file_) ::unlink(path_.c_str());
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }

    const std::string& path() const { return path_; }

  private:
    std::string dir_;
    std::string path_;
    bool created_file_ = false;
};

}  // namespace

std::string udev_install_script() {
    // The rule file is passed as the positional argument $1 rather than spliced into the script
    // text, so its path needs no shell quoting.
    return fmt::format(
        "install -m 0644 \"$1\" {} && udevadm control --reload && udevadm trigger "
        "--subsystem-match=tty",
        UDEV_RULE_DESTINATION);
}

kx40b::expected<void, std::string> install_udev_rule_with_pkexec() {
    const auto pkexec = find_executable_in_path("pkexec");
    if (!pkexec) return kx40b::unexpected(std::string{"pkexec (polkit) is not installed"});

    TemporaryRuleFile file;
    if (auto created = file.create(); !created) return created;

    // Under sh -c, the second "sh" becomes $0 and the file path becomes $1.
    const std::vector<std::string> argv{*pkexec, "sh",       "-c", udev_install_script(),
                                        "sh",    file.path()};
    auto outcome = detail::run_process(*pkexec, argv);
    if (!outcome) {
        return kx40b::unexpected(
            fmt::format("run pkexec: {}", kx40b::os_error_text(outcome.error())));
    }
    // An outcome ended by a signal has no exit status, which never compares equal to 0.
    if (outcome->exit_status == 0) return {};
    // The code treats exit statuses 126 and 127 as a cancelled authorisation rather than as a
    // failure of the script.
    if (outcome->exit_status == 126 || outcome->exit_status == 127) {
        return kx40b::unexpected(std::string{"authorisation was cancelled"});
    }
    // Standard error, converted lossily to UTF-8 and trimmed, becomes the message when it has any
    // visible text.
    const std::string err = utf8_lossy(outcome->standard_error);
    const std::string_view trimmed = detail::trim_unicode_whitespace(err);
    if (!trimmed.empty()) return kx40b::unexpected(std::string{trimmed});
    return kx40b::unexpected(
        outcome->exit_status
            ? fmt::format("pkexec exited with status Some({})", *outcome->exit_status)
            : std::string{"pkexec exited with status None"});
}

}  // namespace kx40b::app_support
