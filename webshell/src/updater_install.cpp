#include "updater_install.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace webshell {
namespace {

namespace fs = std::filesystem;
using Fail = std::unexpected<std::string>;

std::string errno_text(int error) {
    return std::strerror(error);
}

// A file beside the target that is removed again unless it has been renamed into place.
class TempFile {
  public:
    static std::expected<TempFile, std::string> create_beside(const fs::path& target) {
        std::string pattern =
            (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
        const int fd = mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            return Fail(fmt::format("cannot write beside the AppImage in {}: {}",
                                    target.parent_path().string(), errno_text(errno)));
        }
        return TempFile(fd, pattern);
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

    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return Fail(
                    fmt::format("cannot write the downloaded package: {}", errno_text(errno)));
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    // Mode set, contents on disk, descriptor closed (a close error is a write error).
    std::expected<void, std::string> finish(mode_t mode) {
        if (::fchmod(fd_, mode) != 0) {
            return Fail(fmt::format("cannot make the package executable: {}", errno_text(errno)));
        }
        if (::fsync(fd_) != 0) {
            return Fail(fmt::format("cannot write the downloaded package: {}", errno_text(errno)));
        }
        const int rc = ::close(std::exchange(fd_, -1));
        if (rc != 0 && errno != EINTR) {
            return Fail(fmt::format("cannot write the downloaded package: {}", errno_text(errno)));
        }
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

std::expected<void, std::string> install_release(
    const InstallRequest& request, const std::function<void(const DownloadProgress&)>& on_progress,
    std::stop_token stop) {
    struct stat old {};
    if (::stat(request.target.c_str(), &old) != 0) {
        return Fail(fmt::format("cannot find the AppImage {}: {}", request.target.string(),
                                errno_text(errno)));
    }
    auto temp = TempFile::create_beside(request.target);
    if (!temp) return Fail(temp.error());

    const Release& release = request.release;
    minisign::Blake2b512 hash;
    ProgressBatcher progress(on_progress);
    bool started = false;
    std::uint64_t received = 0;
    HttpsGetOptions http = request.http;
    http.max_bytes = release.size;
    http.too_large_text =
        fmt::format("the package is larger than announced ({} bytes)", release.size);
    auto fetched = https_get(
        release.url, http,
        [&](std::span<const std::uint8_t> chunk) -> std::optional<std::string> {
            if (!started) {
                started = true;
                on_progress({DownloadProgress::Kind::Started, release.size});
            }
            if (auto written = temp->write_all(chunk); !written) return written.error();
            hash.update(chunk);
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
    if (auto done = temp->finish(executable_mode(old.st_mode)); !done) return Fail(done.error());
    if (auto renamed = temp->rename_over(request.target); !renamed) return Fail(renamed.error());
    sync_directory(request.target.parent_path());
    return {};
}

}  // namespace webshell
