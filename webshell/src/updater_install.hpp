#pragma once
// Replacing the running AppImage with a downloaded, verified package: the package goes to a
// temporary file beside the AppImage, is verified, checked to be a program this computer runs,
// made executable, synced and renamed over the old file. The old file is kept beside it, hidden,
// until the new program is seen running, so that it can be put back. On any failure the old file
// stays as it was and the temporary file is removed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "minisign.hpp"
#include "updater_http.hpp"
#include "updater_release.hpp"

namespace webshell {

/// `appimage` ($APPIMAGE) as the file to replace: an absolute path to a regular file.
std::expected<std::filesystem::path, std::string> appimage_target(std::string_view appimage);

struct DownloadProgress {
    enum class Kind { Started, Progress, Finished };
    Kind kind;
    std::optional<std::uint64_t> length;  ///< Started: the total; Progress: the chunk
};

/// The bytes of an ELF file's header that check_executable reads (the 64-bit header's size).
inline constexpr std::size_t elf_header_size = 64;

/// Whether a file starting with `header` is a program that runs here as the running program
/// does, whose first bytes are `own`: an ELF executable of the same class, byte order and
/// machine. Fails with a text saying what it is instead.
std::expected<void, std::string> check_executable(std::span<const std::uint8_t> header,
                                                  std::span<const std::uint8_t> own);

/// The first elf_header_size bytes of the running program (/proc/self/exe).
std::expected<std::vector<std::uint8_t>, std::string> own_executable_header();

/// Removes what downloads of `target` that were killed left beside it: files named
/// ".<name>.update-XXXXXX" (six letters or digits) that are regular files of this user and not
/// in use by a download that still runs.
void remove_leftover_downloads(const std::filesystem::path& target);

/// Where an install keeps the AppImage it replaces: ".<name>.backup" beside it.
std::filesystem::path kept_appimage_path(const std::filesystem::path& target);

/// An AppImage kept by an install, and which file it is, so that nothing else is put back.
struct KeptAppImage {
    std::filesystem::path target;  ///< the AppImage it was, and goes back to
    std::filesystem::path path;    ///< kept_appimage_path(target)
    dev_t device = 0;
    ino_t inode = 0;
};

/// Keeps `target` under kept_appimage_path: a hard link to it, or where the file system has
/// none, a synced copy. A kept file left by an earlier run (a regular file of this user) is
/// replaced; anything else under that name makes it fail.
std::expected<KeptAppImage, std::string> keep_appimage(const std::filesystem::path& target);

/// Whether `kept` is still there as that file.
bool still_kept(const KeptAppImage& kept);

/// Renames `kept` back over its AppImage, when it is still that file.
std::expected<void, std::string> put_back(const KeptAppImage& kept);

/// Removes `kept` when it is still that file.
void discard(const KeptAppImage& kept);

/// Removes the AppImage an install kept beside `target` when it is a regular file of this user;
/// a symbolic link or another user's file is left alone. True when one was removed.
bool remove_kept_appimage(const std::filesystem::path& target);

struct InstallRequest {
    std::filesystem::path target;
    Release release;
    minisign::PublicKey key;
    std::string product;
    std::string platform;
    HttpsGetOptions http;
    /// The download must end within this allowance plus the package's size at min_rate, and
    /// never later than max_time.
    std::chrono::milliseconds allowance{60'000};
    std::uint64_t min_rate = 32 * 1024;  ///< bytes per second
    std::chrono::milliseconds max_time{30 * 60'000};
    /// The AppImage an earlier install of this run kept: while it is still there it is the
    /// program that runs, and it stays the one kept.
    std::optional<KeptAppImage> kept;
};

/// The longest the download of `request`'s package may take.
std::chrono::milliseconds download_deadline(const InstallRequest& request);

/// Downloads, verifies and installs; `on_progress` sees Started, Progress…, Finished. Returns the
/// old AppImage, kept beside the new one.
std::expected<KeptAppImage, std::string> install_release(
    const InstallRequest& request, const std::function<void(const DownloadProgress&)>& on_progress,
    std::stop_token stop);

}  // namespace webshell
