/*
 * Installs a launcher for the running AppImage. When $APPIMAGE is set, it copies the bundled icon
 * into the user's hicolor icon theme and writes a desktop entry whose Exec line starts that file.
 * install_desktop_integration drives the work, typically on the thread started by
 * DesktopIntegrationThread::start. integrate checks the path and the environment, picks the icon,
 * and writes both files through write_if_changed, so a run with nothing changed writes and logs
 * nothing. touch_dir nudges the theme after a new icon, and desktop_exec_value quotes the path for
 * the Exec key.
 */
#include "kx40b_app_support/desktop_integration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "kx40b/file_io.hpp"
#include "kx40b/utf8.hpp"
#include "text.hpp"

namespace kx40b::app_support {
namespace {

namespace fs = std::filesystem;

std::string io_text(int err) {
    return kx40b::file_error_text(err);
}

// Tells an unset variable (nullopt) apart from one set to an empty string; callers decide how to
// treat empty.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string{v};
}

// stat follows symbolic links, so a link to a regular file counts as one.
bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

kx40b::expected<void, std::string> make_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return kx40b::unexpected(io_text(ec.value()));
    return {};
}

kx40b::expected<void, std::string> write_whole(const std::string& path, std::string_view bytes,
                                               int extra_flags = 0) {
    // Opens with O_CREAT | O_TRUNC plus any extra flags, so an existing file is overwritten in
    // place.
    if (auto written = write_file(path, bytes, O_CREAT | O_TRUNC | extra_flags); !written) {
        return kx40b::unexpected(io_text(written.error()));
    }
    return {};
}

std::optional<fs::path> data_directory() {
    // An empty $XDG_DATA_HOME counts as unset and falls back to $HOME/.local/share.
    if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return fs::path{*xdg};
    if (auto home = env("HOME")) return fs::path{*home} / ".local/share";
    return std::nullopt;
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, encoded as C2 80..C2 9F).
bool has_control_characters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x20 || u == 0x7F) return true;
        // In UTF-8 only a C2 lead byte can start a C1 control. integrate calls this after the
        // UTF-8 check, so the byte that follows is a continuation byte.
        if (u == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

struct Skip {
    std::string reason;
};

// Returns the desktop entry path when something was written, nothing when both files were
// already up to date, or why it stopped.
kx40b::expected<std::optional<std::string>, Skip> integrate(const std::string& appimage) {
    // Checks run in order, so the first problem found is the one reported. Each check returns a
    // Skip reason for the caller to log.
    if (!is_regular_file(appimage)) {
        return kx40b::unexpected(
            Skip{fmt::format("$APPIMAGE does not exist: {}", utf8_lossy(appimage))});
    }
    // A desktop entry is UTF-8 text with no way to carry control characters or other bytes:
    // an entry that cannot name the file would only be a broken launcher.
    if (!is_valid_utf8(appimage)) {
        return kx40b::unexpected(
            Skip{fmt::format("$APPIMAGE is not valid UTF-8: {}", utf8_lossy(appimage))});
    }
    if (has_control_characters(appimage)) {
        return kx40b::unexpected(Skip{fmt::format("$APPIMAGE contains control characters: {}",
                                                  kx40b::escape_controls(appimage))});
    }
    const auto appdir = env("APPDIR");
    if (!appdir) return kx40b::unexpected(Skip{"$APPDIR is not set"});
    const auto data_dir = data_directory();
    if (!data_dir) return kx40b::unexpected(Skip{"neither $XDG_DATA_HOME nor $HOME is set"});

    const fs::path appdir_path{*appdir};
    // Candidates are tried in this order and the first regular file wins; whichever one is found
    // is copied into the 256x256 directory.
    const std::array<fs::path, 3> candidates{
        appdir_path /
            fmt::format("usr/share/icons/hicolor/256x256@2/apps/{}.png", DESKTOP_APP_NAME),
        appdir_path / fmt::format("usr/share/icons/hicolor/128x128/apps/{}.png", DESKTOP_APP_NAME),
        appdir_path / fmt::format("{}.png", DESKTOP_APP_NAME)};
    std::optional<fs::path> icon_source;
    for (const auto& c : candidates) {
        if (is_regular_file(c.string())) {
            icon_source = c;
            break;
        }
    }
    if (!icon_source) return kx40b::unexpected(Skip{"no icon in the AppImage"});

    auto icon = read_file(icon_source->string());
    if (!icon) return kx40b::unexpected(Skip{fmt::format("read icon: {}", io_text(icon.error()))});

    const fs::path theme_dir = *data_dir / "icons/hicolor";
    const fs::path icon_dest = theme_dir / fmt::format("256x256/apps/{}.png", DESKTOP_APP_NAME);
    auto icon_written = write_if_changed(icon_dest.string(), *icon);
    if (!icon_written) {
        return kx40b::unexpected(Skip{fmt::format("write icon: {}", icon_written.error())});
    }
    // Desktops watch the theme directory's time to notice a new icon; failing that only
    // delays the icon's appearance.
    if (*icon_written) (void)touch_dir(theme_dir.string());

    const fs::path entry_path =
        *data_dir / fmt::format("applications/{}.desktop", DESKTOP_APP_NAME);
    auto entry_written =
        write_if_changed(entry_path.string(), desktop_entry_text(desktop_exec_value(appimage)));
    if (!entry_written) {
        return kx40b::unexpected(
            Skip{fmt::format("write desktop entry: {}", entry_written.error())});
    }
    // Something counts as written if either file changed; the path returned is the entry's even
    // when only the icon changed.
    if (*icon_written || *entry_written) return std::optional<std::string>{entry_path.string()};
    return std::optional<std::string>{};
}

}  // namespace

std::string_view desktop_app_version() {
    return identity::VERSION;
}

kx40b::expected<bool, std::string> write_if_changed(const std::string& path,
                                                    std::string_view bytes) {
    // A failed read, for example when no file exists yet, counts as changed. Identical bytes
    // return false without touching the file.
    if (auto current = read_file(path); current && *current == bytes) return false;
    const fs::path parent = fs::path{path}.parent_path();
    // A bare file name has no parent, so no directory needs creating.
    if (!parent.empty()) {
        if (auto made = make_directories(parent); !made) return kx40b::unexpected(made.error());
    }
    if (auto written = write_whole(path, bytes); !written) {
        return kx40b::unexpected(written.error());
    }
    return true;
}

kx40b::expected<void, std::string> touch_dir(const std::string& dir) {
    if (auto made = make_directories(fs::path{dir}); !made) return made;
    // Creating and then removing the marker changes the directory's modification time.
    const std::string marker = (fs::path{dir} / TOUCH_MARKER).string();
    // Never through a link: truncating whatever it points at would destroy data.
    if (auto written = write_whole(marker, {}, O_NOFOLLOW); !written) return written;
    // If unlink fails, the marker stays behind and the error is returned.
    if (::unlink(marker.c_str()) != 0) return kx40b::unexpected(io_text(errno));
    return {};
}

std::string desktop_exec_value(std::string_view appimage_path) {
    std::string quoted;
    for (const char c : appimage_path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    std::string out;
    for (const char c : quoted) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string desktop_entry_text(std::string_view exec_value) {
    // The quoted value sits inside double quotes, and the %U field code lets the launcher pass
    // files or URLs.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Comment={}\n"
        "Exec=\"{}\" %U\n"
        "Icon={}\n"
        "Terminal=false\n"
        "Categories={}\n"
        "StartupWMClass={}\n"
        "X-AppImage-Version={}\n",
        DESKTOP_PRODUCT_NAME, DESKTOP_COMMENT, exec_value, DESKTOP_APP_NAME, DESKTOP_CATEGORIES,
        DESKTOP_APP_NAME, desktop_app_version());
}

kx40b::expected<DesktopIntegrationThread, std::string> DesktopIntegrationThread::start(LogFn log) {
    // The std::jthread constructor throws std::system_error when no thread can be started; that is
    // turned into an error value instead of an exception.
    try {
        return DesktopIntegrationThread(
            std::jthread([log = std::move(log)] { install_desktop_integration(log); }));
    } catch (const std::system_error& e) {
        return kx40b::unexpected(fmt::format("failed to start the desktop integration thread: {}",
                                             io_text(e.code().value())));
    }
}

void install_desktop_integration(const LogFn& log) {
    const auto appimage = env("APPIMAGE");
    // An unset or empty $APPIMAGE means there is nothing to integrate, so it returns without
    // logging.
    if (!appimage || appimage->empty()) return;
    auto result = integrate(*appimage);
    // Integration runs even without a logger, and only the report is skipped. Nothing is logged
    // when both files were already current.
    if (!log) return;
    if (!result) {
        log(LogLevel::Warn, LOG_TARGET,
            fmt::format("AppImage desktop integration skipped: {}", result.error().reason));
    } else if (*result) {
        log(LogLevel::Info, LOG_TARGET,
            fmt::format("desktop entry written: {}", utf8_lossy(**result)));
    }
}

}  // namespace kx40b::app_support
