#include "updater_install.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "unique_fd.hpp"

namespace webshell {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;

std::string errno_text(int error) {
    return std::strerror(error);
}

constexpr std::string_view temp_infix = ".update-";
constexpr std::size_t temp_suffix_size = 6;  // mkostemp's XXXXXX

// The name of a download's temporary file for `target` before mkostemp fills in the suffix.
std::string temp_name_prefix(const fs::path& target) {
    return "." + target.filename().string() + std::string(temp_infix);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file beside the target that is removed again unless it has been renamed into place. It is
// locked while it exists, which tells the clean-up of another run that it is in use; the lock
// goes with the process, so the file of a killed download is free to remove.
class TempFile {
  public:
    static std::expected<TempFile, std::string> create_beside(const fs::path& target) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string path =
                (target.parent_path() / (temp_name_prefix(target) + "XXXXXX")).string();
            const int fd = mkostemp(path.data(), O_CLOEXEC);
            if (fd < 0) {
                return Fail(fmt::format("cannot write beside the AppImage in {}: {}",
                                        target.parent_path().string(), errno_text(errno)));
            }
            // Between its creation and the lock another run's clean-up may have taken it
            // away: then it is no longer ours, and another name is tried. A file system
            // without locks leaves the file unlocked (and another run's clean-up leaves it be).
            const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            const bool contended = !locked && errno == EWOULDBLOCK;
            struct stat by_fd {};
            struct stat by_name {};
            if (!contended && ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_name) == 0 &&
                same_file(by_fd, by_name)) {
                return TempFile(fd, path);
            }
            ::close(fd);
        }
        return Fail(
            fmt::format("cannot write beside the AppImage in {}: the temporary file "
                        "was taken away each time",
                        target.parent_path().string()));
    }

    TempFile(TempFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
        other.path_.clear();
    }
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // Errors as errno values, which the caller names.
    std::expected<void, int> write_all(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno);
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    std::expected<void, int> set_mode(mode_t mode) {
        if (::fchmod(fd_, mode) != 0) return std::unexpected(errno);
        return {};
    }

    // Contents on disk, descriptor closed (a close error is a write error).
    std::expected<void, int> sync_and_close() {
        if (::fsync(fd_) != 0) return std::unexpected(errno);
        const int rc = ::close(std::exchange(fd_, -1));
        if (rc != 0 && errno != EINTR) return std::unexpected(errno);
        return {};
    }

    // A copy of `source` with its mode, on disk, descriptor closed.
    std::expected<void, int> copy_of(int source, mode_t mode) {
        std::uint8_t buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(source, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(errno);
            if (n == 0) break;
            if (auto written = write_all({buffer, static_cast<std::size_t>(n)}); !written) {
                return written;
            }
        }
        if (auto moded = set_mode(mode); !moded) return moded;
        return sync_and_close();
    }

    // Renamed to `path`, which must not exist yet.
    std::expected<void, int> rename_to_new(const fs::path& path) {
        int rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // A file system that cannot refuse to replace: looked at first.
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) return std::unexpected(EEXIST);
            rc = ::rename(path_.c_str(), path.c_str());
        }
        if (rc != 0) return std::unexpected(errno);
        path_.clear();
        return {};
    }

    std::expected<void, std::string> rename_over(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            return Fail(fmt::format("cannot replace {}: {}", target.string(), errno_text(errno)));
        }
        path_.clear();
        return {};
    }

  private:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

// Progress is reported in pieces of a useful size: one event per network read would flood the
// page with thousands of events for a large package.
class ProgressBatcher {
  public:
    explicit ProgressBatcher(const std::function<void(const DownloadProgress&)>& sink)
        : sink_(sink) {}
    void add(std::uint64_t bytes) {
        pending_ += bytes;
        const auto now = std::chrono::steady_clock::now();
        if (pending_ >= batch_bytes || now - last_ >= batch_time) flush(now);
    }
    void flush(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        if (pending_ == 0) return;
        sink_({DownloadProgress::Kind::Progress, std::exchange(pending_, 0)});
        last_ = now;
    }

  private:
    static constexpr std::uint64_t batch_bytes = 256 * 1024;
    static constexpr auto batch_time = std::chrono::milliseconds(100);
    const std::function<void(const DownloadProgress&)>& sink_;
    std::uint64_t pending_ = 0;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// ELF header fields (the same place in 32- and 64-bit files up to e_machine).
constexpr std::size_t ei_class = 4;
constexpr std::size_t ei_data = 5;
constexpr std::size_t ei_version = 6;
constexpr std::size_t e_type = 16;
constexpr std::size_t e_machine = 18;
constexpr std::uint8_t elf_class_32 = 1;
constexpr std::uint8_t elf_class_64 = 2;
constexpr std::uint8_t elf_data_lsb = 1;
constexpr std::uint16_t et_exec = 2;
constexpr std::uint16_t et_dyn = 3;

bool is_elf(std::span<const std::uint8_t> h) {
    return h.size() >= 20 && h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F';
}

std::uint16_t half_word(std::span<const std::uint8_t> h, std::size_t at) {
    return h[ei_data] == elf_data_lsb ? static_cast<std::uint16_t>(h[at] | (h[at + 1] << 8))
                                      : static_cast<std::uint16_t>((h[at] << 8) | h[at + 1]);
}

std::string machine_name(std::uint16_t machine) {
    switch (machine) {
        case 3:
            return "x86 (32-bit)";
        case 40:
            return "ARM (32-bit)";
        case 62:
            return "x86-64";
        case 183:
            return "AArch64";
        case 243:
            return "RISC-V";
        default:
            return fmt::format("machine type {}", machine);
    }
}

const char* class_name(std::uint8_t elf_class) {
    return elf_class == elf_class_64 ? "64-bit" : elf_class == elf_class_32 ? "32-bit" : "unknown";
}

// mkostemp's suffix: letters and digits.
bool temp_suffix_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The old file's permissions, executable wherever it is readable.
mode_t executable_mode(mode_t old) {
    mode_t mode = (old & 0777) | S_IXUSR;
    if (old & S_IRGRP) mode |= S_IXGRP;
    if (old & S_IROTH) mode |= S_IXOTH;
    return mode;
}

void sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // the rename is done; a failure here cannot be undone and changes nothing
    ::close(fd);
}

std::string write_failure(int error) {
    return fmt::format("cannot write the downloaded package: {}", errno_text(error));
}

std::string keep_failure(std::string_view why) {
    return fmt::format("cannot keep the old AppImage beside the new one: {}", why);
}

// Link errors that mean the file system has no hard links for this file (FAT, some network
// shares, a file of another user where links to others' files are not allowed).
bool no_hard_link(int error) {
    return error == EPERM || error == EMLINK || error == EOPNOTSUPP || error == ENOSYS;
}

// `target` copied to `kept`, complete on disk before it gets that name.
std::expected<void, std::string> copy_beside(const fs::path& target, const fs::path& kept) {
    const UniqueFd source(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (source.get() < 0 || ::fstat(source.get(), &st) != 0)
        return Fail(keep_failure(errno_text(errno)));
    auto temp = TempFile::create_beside(target);
    if (!temp) return Fail(temp.error());
    if (auto copied = temp->copy_of(source.get(), st.st_mode & 07777); !copied) {
        return Fail(keep_failure(errno_text(copied.error())));
    }
    if (auto renamed = temp->rename_to_new(kept); !renamed) {
        return Fail(renamed.error() == EEXIST
                        ? keep_failure(fmt::format("{} is in the way", kept.string()))
                        : keep_failure(errno_text(renamed.error())));
    }
    return {};
}

}  // namespace

std::expected<fs::path, std::string> appimage_target(std::string_view appimage) {
    if (appimage.empty()) {
        return Fail(
            std::string("the program is not running from an AppImage, so it cannot update itself"));
    }
    const fs::path path(appimage);
    if (!path.is_absolute()) {
        return Fail(fmt::format("APPIMAGE is not an absolute path: {}", appimage));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return Fail(fmt::format("cannot find the AppImage {}: {}", appimage, errno_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
        return Fail(fmt::format("the AppImage {} is not a regular file", appimage));
    }
    return path;
}

std::expected<void, std::string> check_executable(std::span<const std::uint8_t> header,
                                                  std::span<const std::uint8_t> own) {
    const auto refuse = [](std::string_view what) {
        return Fail(fmt::format("the package is not a program for this computer: {}", what));
    };
    if (!is_elf(own)) return Fail(std::string("the running program is not an ELF file"));
    if (!is_elf(header)) return refuse("it is not an ELF executable");
    if (header[ei_class] != own[ei_class]) {
        return refuse(fmt::format("it is a {} program, this one is {}",
                                  class_name(header[ei_class]), class_name(own[ei_class])));
    }
    if (header[ei_data] != own[ei_data]) return refuse("its byte order is not this computer's");
    if (header[ei_version] != 1) return refuse("its ELF version is unknown");
    const std::size_t size = header[ei_class] == elf_class_64 ? 64 : 52;
    if (header.size() < size) return refuse("its ELF header is incomplete");
    const std::uint16_t type = half_word(header, e_type);
    if (type != et_exec && type != et_dyn) return refuse("it is an ELF file but not a program");
    const std::uint16_t machine = half_word(header, e_machine);
    const std::uint16_t own_machine = half_word(own, e_machine);
    if (machine != own_machine) {
        return refuse(fmt::format("it is built for {}, this computer runs {}",
                                  machine_name(machine), machine_name(own_machine)));
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> own_executable_header() {
    const UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return Fail(fmt::format("cannot read the running program: {}", errno_text(errno)));
    }
    std::vector<std::uint8_t> header(elf_header_size);
    std::size_t filled = 0;
    while (filled < header.size()) {
        const ssize_t n = ::read(fd.get(), header.data() + filled, header.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return Fail(fmt::format("cannot read the running program: {}", errno_text(errno)));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    header.resize(filled);
    return header;
}

void remove_leftover_downloads(const fs::path& target) {
    const std::string prefix = temp_name_prefix(target);
    const fs::path folder = target.parent_path();
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) return;  // then the download itself says what is wrong with the folder
    const int dir_fd = ::dirfd(dir.get());
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + temp_suffix_size || !name.starts_with(prefix) ||
            !std::ranges::all_of(name.substr(prefix.size()), temp_suffix_char)) {
            continue;
        }
        // Looked at without following links, opened only when it is a plain file of ours, and
        // removed only when it is still that file and no running download holds its lock.
        struct stat by_name {};
        if (::fstatat(dir_fd, entry->d_name, &by_name, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(by_name.st_mode) || by_name.st_uid != me) {
            continue;
        }
        const UniqueFd fd(::openat(dir_fd, entry->d_name,
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat by_fd {};
        if (fd.get() < 0 || ::fstat(fd.get(), &by_fd) != 0 || !same_file(by_fd, by_name) ||
            ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        struct stat again {};
        if (::fstatat(dir_fd, entry->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(again, by_fd)) {
            ::unlinkat(dir_fd, entry->d_name, 0);
        }
    }
}

std::chrono::milliseconds download_deadline(const InstallRequest& request) {
    const std::uint64_t rate = std::max<std::uint64_t>(request.min_rate, 1);
    const std::uint64_t size = request.release.size;
    // Whole milliseconds, rounded up; the size is at most a few GiB, so this cannot overflow.
    const std::uint64_t transfer_ms =
        (size / rate) * 1000 + ((size % rate) * 1000 + rate - 1) / rate;
    // The size is the manifest's word, which nobody signed: it cannot stretch the deadline.
    return std::min(request.allowance + std::chrono::milliseconds(transfer_ms), request.max_time);
}

std::expected<KeptAppImage, std::string> install_release(
    const InstallRequest& request, const std::function<void(const DownloadProgress&)>& on_progress,
    std::stop_token stop) {
    struct stat old {};
    if (::stat(request.target.c_str(), &old) != 0) {
        return Fail(fmt::format("cannot find the AppImage {}: {}", request.target.string(),
                                errno_text(errno)));
    }
    auto own_header = own_executable_header();
    if (!own_header) return Fail(own_header.error());
    remove_leftover_downloads(request.target);
    auto temp = TempFile::create_beside(request.target);
    if (!temp) return Fail(temp.error());

    const Release& release = request.release;
    minisign::Blake2b512 hash;
    ProgressBatcher progress(on_progress);
    bool started = false;
    std::uint64_t received = 0;
    std::vector<std::uint8_t> header;
    HttpsGetOptions http = request.http;
    http.max_bytes = release.size;
    http.too_large_text =
        fmt::format("the package is larger than announced ({} bytes)", release.size);
    const std::chrono::milliseconds deadline = download_deadline(request);
    http.total_timeout = deadline;
    http.timeout_text = [&release, deadline](std::uint64_t so_far) {
        return fmt::format("the download did not finish within {} seconds ({} of {} bytes)",
                           (deadline.count() + 999) / 1000, so_far, release.size);
    };
    auto fetched = https_get(
        release.url, http,
        [&](std::span<const std::uint8_t> chunk) -> std::optional<std::string> {
            if (!started) {
                started = true;
                on_progress({DownloadProgress::Kind::Started, release.size});
            }
            if (auto written = temp->write_all(chunk); !written) {
                return write_failure(written.error());
            }
            hash.update(chunk);
            const std::size_t wanted = std::min(elf_header_size - header.size(), chunk.size());
            header.insert(header.end(), chunk.begin(), chunk.begin() + wanted);
            received += chunk.size();
            progress.add(chunk.size());
            return std::nullopt;
        },
        std::move(stop));
    if (!fetched) return Fail(fetched.error());
    progress.flush();
    if (received != release.size) {
        return Fail(fmt::format("the package is smaller than announced ({} of {} bytes)", received,
                                release.size));
    }
    on_progress({DownloadProgress::Kind::Finished, std::nullopt});

    if (auto verified = minisign::verify(request.key, release.signature, hash.finish());
        !verified) {
        return Fail(verified.error());
    }
    if (auto named = check_trusted_comment(release.signature.trusted_comment, request.product,
                                           release.version, request.platform);
        !named) {
        return Fail(named.error());
    }
    // A signed package that cannot run here would leave no program to start after the restart.
    if (auto runs = check_executable(header, *own_header); !runs) return Fail(runs.error());
    if (auto moded = temp->set_mode(executable_mode(old.st_mode)); !moded) {
        return Fail(
            fmt::format("cannot make the package executable: {}", errno_text(moded.error())));
    }
    if (auto done = temp->sync_and_close(); !done) return Fail(write_failure(done.error()));
    // The old AppImage stays beside the new one until the new one is seen running. One kept
    // earlier in this run is the program that runs, and stays the one kept.
    KeptAppImage kept;
    const bool kept_before =
        request.kept && request.kept->target == request.target && still_kept(*request.kept);
    if (kept_before) {
        kept = *request.kept;
    } else {
        auto made = keep_appimage(request.target);
        if (!made) return Fail(made.error());
        kept = std::move(*made);
    }
    if (auto renamed = temp->rename_over(request.target); !renamed) {
        if (!kept_before) discard(kept);
        return Fail(renamed.error());
    }
    sync_directory(request.target.parent_path());
    return kept;
}

fs::path kept_appimage_path(const fs::path& target) {
    return target.parent_path() / ("." + target.filename().string() + ".backup");
}

std::expected<KeptAppImage, std::string> keep_appimage(const fs::path& target) {
    const fs::path kept = kept_appimage_path(target);
    // One left by a run whose new program never ran is of no use any more.
    remove_kept_appimage(target);
    // A hard link keeps the old file whole and leaves the rename over the AppImage atomic.
    if (::link(target.c_str(), kept.c_str()) != 0) {
        const int error = errno;
        if (error == EEXIST)
            return Fail(keep_failure(fmt::format("{} is in the way", kept.string())));
        if (!no_hard_link(error)) return Fail(keep_failure(errno_text(error)));
        if (auto copied = copy_beside(target, kept); !copied) return Fail(copied.error());
    }
    struct stat st {};
    if (::lstat(kept.c_str(), &st) != 0) return Fail(keep_failure(errno_text(errno)));
    return KeptAppImage{target, kept, st.st_dev, st.st_ino};
}

bool still_kept(const KeptAppImage& kept) {
    struct stat st {};
    return ::lstat(kept.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == kept.device && st.st_ino == kept.inode;
}

std::expected<void, std::string> put_back(const KeptAppImage& kept) {
    if (!still_kept(kept)) {
        return Fail(fmt::format("the old AppImage kept as {} is gone", kept.path.string()));
    }
    if (::rename(kept.path.c_str(), kept.target.c_str()) != 0) {
        return Fail(fmt::format("cannot put the old AppImage back from {}: {}", kept.path.string(),
                                errno_text(errno)));
    }
    sync_directory(kept.target.parent_path());
    return {};
}

void discard(const KeptAppImage& kept) {
    if (still_kept(kept)) ::unlink(kept.path.c_str());
}

bool remove_kept_appimage(const fs::path& target) {
    const fs::path kept = kept_appimage_path(target);
    struct stat st {};
    if (::lstat(kept.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return false;
    }
    return ::unlink(kept.c_str()) == 0;
}

}  // namespace webshell
