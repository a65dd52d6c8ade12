#pragma once
// Replacing the running AppImage with a downloaded, verified package: the package goes to a
// temporary file beside the AppImage, is verified, checked to be a program this computer runs,
// made executable, synced and renamed over the old file. On any failure the old file stays as it
// was and the temporary file is removed.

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
};

/// The longest the download of `request`'s package may take.
std::chrono::milliseconds download_deadline(const InstallRequest& request);

/// Downloads, verifies and installs; `on_progress` sees Started, Progress…, Finished.
std::expected<void, std::string> install_release(
    const InstallRequest& request, const std::function<void(const DownloadProgress&)>& on_progress,
    std::stop_token stop);

}  // namespace webshell
