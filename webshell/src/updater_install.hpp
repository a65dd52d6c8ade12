#pragma once
// Replacing the running AppImage with a downloaded, verified package: the package goes to a
// temporary file beside the AppImage, is verified, made executable, synced and renamed over the
// old file. On any failure the old file stays as it was and the temporary file is removed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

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

struct InstallRequest {
    std::filesystem::path target;
    Release release;
    minisign::PublicKey key;
    std::string product;
    std::string platform;
    HttpsGetOptions http;
};

/// Downloads, verifies and installs; `on_progress` sees Started, Progress…, Finished.
std::expected<void, std::string> install_release(
    const InstallRequest& request, const std::function<void(const DownloadProgress&)>& on_progress,
    std::stop_token stop);

}  // namespace webshell
