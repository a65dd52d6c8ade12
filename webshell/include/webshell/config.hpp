#pragma once
// Everything the shell needs to build its one window, given by the host program.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "webshell/asset.hpp"
#include "webshell/updater.hpp"

namespace webshell {

struct WindowConfig {
    std::string title;
    int width = 800;  ///< default size in logical pixels
    int height = 600;
    int min_width = 0;  ///< 0: no minimum
    int min_height = 0;
    /// Window icon: 8-bit RGBA rows, icon_width * icon_height * 4 bytes; empty for none.
    std::vector<std::uint8_t> icon_rgba;
    int icon_width = 0;
    int icon_height = 0;
};

/// Platform operations the page may call. Everything not granted here is refused with
/// "permission denied: <operation>".
struct Permissions {
    bool window_close = false;  ///< window.close
    bool dialog = false;        ///< dialog.open, dialog.save, dialog.message, dialog.ask
    bool log = false;           ///< log.write
    bool opener = false;        ///< opener.openUrl
    bool process = false;       ///< process.exit, process.relaunch
    bool updater = false;       ///< updater.check, updater.downloadAndInstall, updater.close
    /// Schemes the opener accepts; only http, https, mailto and tel can ever be granted.
    std::vector<std::string> opener_schemes = {"http", "https", "mailto", "tel"};
};

struct Config {
    std::string product_name;  ///< default title of dialogs
    std::string version;       ///< "major.minor.patch", reported to automation clients
    WindowConfig window;
    /// Content-Security-Policy of HTML pages, directives separated by ';'. Inline-script
    /// hashes found at build time are added to script-src. Empty: no policy header.
    std::string csp;
    std::span<const Asset> assets;
    /// The page is served as <scheme>://app<entry>. The scheme is registered secure and
    /// CORS-enabled; lower-case letters, digits, '+', '-' and '.', starting with a letter.
    std::string scheme = "webshell";
    std::string entry = "/index.html";
    Permissions permissions;
    /// Persistent website data (local storage, caches). Empty: nothing is kept on disk.
    std::filesystem::path data_dir;
    /// Lets a WebDriver client (WebKitWebDriver) control the window's web view.
    bool automation = false;
    /// Composites the page with OpenGL. Off, WebKit paints in software: for a page of forms
    /// that is cheaper than compositing every frame, above all where GL itself runs in software.
    bool accelerated_compositing = true;
    /// The self-updater's settings; `appimage` is taken from $APPIMAGE when left empty.
    UpdaterConfig updater;
    /// How long process.relaunch waits for the program it started to report that it runs;
    /// silent that long, the new program is stopped and this one goes on.
    std::chrono::milliseconds relaunch_timeout{30'000};
};

enum class LogLevel { Error, Warn, Info, Debug, Trace };

}  // namespace webshell
