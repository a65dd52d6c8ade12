#pragma once
// Adding the program to the user's desktop menu when it runs from an AppImage.

#include <string>
#include <string_view>
#include <thread>

#include "kx40b/expected.hpp"
#include "kx40b_app_support/log.hpp"
#include "kx40b_identity/identity.hpp"

namespace kx40b::app_support {

inline constexpr std::string_view DESKTOP_APP_NAME = identity::PACKAGE_NAME;
inline constexpr std::string_view DESKTOP_PRODUCT_NAME = identity::PRODUCT_NAME;
inline constexpr std::string_view DESKTOP_COMMENT =
    "Production test application for membrane keypads with the NORVELIX KX40B tester";
inline constexpr std::string_view DESKTOP_CATEGORIES = "Utility;";
/// Marker file that `touch_dir` creates and removes.
inline constexpr std::string_view TOUCH_MARKER = ".kx40b-touch";

/// The application version written into the entry: the program's own.
std::string_view desktop_app_version();

/// When `APPIMAGE` names an AppImage, copies its icon into the user's icon theme and writes a
/// desktop entry that starts it, each only when its content differs. Never fails to the caller:
/// a failed step ends it with one warning through `log`; writing logs one Info record.
void install_desktop_integration(const LogFn& log);

/// `install_desktop_integration` on a thread of its own, beside the starting UI. Destroying the
/// handle waits for the thread, so it never outlives what its log function refers to.
class DesktopIntegrationThread {
  public:
    /// Starts the thread; fails with a text when no thread can be started.
    static kx40b::expected<DesktopIntegrationThread, std::string> start(LogFn log);

    DesktopIntegrationThread(DesktopIntegrationThread&&) noexcept = default;
    DesktopIntegrationThread& operator=(DesktopIntegrationThread&&) noexcept = default;
    ~DesktopIntegrationThread() = default;

  private:
    explicit DesktopIntegrationThread(std::jthread thread) : thread_(std::move(thread)) {}
    std::jthread thread_;
};

/// Writes `bytes` to `path` (creating missing parent directories) unless the file already holds
/// exactly them. Returns whether it wrote, or the I/O error's text.
kx40b::expected<bool, std::string> write_if_changed(const std::string& path,
                                                    std::string_view bytes);

/// Creates `dir` if needed and renews its modification time by creating and removing a marker
/// file in it, so desktop environments rescan an icon theme. The first failure is returned.
kx40b::expected<void, std::string> touch_dir(const std::string& dir);

/// The Exec value for an AppImage path, without the surrounding double quotes: characters
/// special inside a quoted argument are backslash-escaped, then backslashes are doubled for the
/// string value, and '%' is doubled so it is not a field code.
std::string desktop_exec_value(std::string_view appimage_path);

/// The ten-line desktop entry for an Exec value as made by `desktop_exec_value`.
std::string desktop_entry_text(std::string_view exec_value);

}  // namespace kx40b::app_support
