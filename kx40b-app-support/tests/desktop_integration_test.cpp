/*
 * Tests install_desktop_integration by pointing APPIMAGE, APPDIR, XDG_DATA_HOME and HOME into a
 * temporary tree. That tree holds a fake AppImage and mounted contents with three candidate icons.
 * The fixture's run() collects every log call as a Record, and the tests compare those records,
 * the written file contents and modification times. Further tests cover the Exec escaping,
 * write_if_changed and touch_dir, and check Exec values by parsing them back with GLib. When a
 * validator program is configured, entries are also checked with it through run_process.
 */
#include "kx40b_app_support/desktop_integration.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <tuple>

#include "process.hpp"
#include "test_support.hpp"

namespace kx40b::app_support {
namespace {

namespace fs = std::filesystem;
using testing::CwdGuard;
using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One call of the log callback. The defaulted equality and the stream operator let gtest compare
// and print whole vectors of records.
struct Record {
    LogLevel level;
    std::string target;
    std::string message;
    friend bool operator==(const Record&, const Record&) = default;
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << static_cast<int>(r.level) << " " << r.target << ": " << r.message;
}

// The candidates are tried in this order, as the icon test shows, while the copy always lands
// under 256x256 in the data directory.
const std::string ICON_256 = "usr/share/icons/hicolor/256x256@2/apps/kx40b-factory.png";
const std::string ICON_128 = "usr/share/icons/hicolor/128x128/apps/kx40b-factory.png";
const std::string ICON_TOP = "kx40b-factory.png";

// The full expected entry text. Only the Exec line varies between tests, and the version comes
// from a string macro pasted into the literal.
std::string expected_entry(const std::string& exec_line) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=KX40B Factory\n"
           "Comment=Production test application for membrane keypads with the NORVELIX KX40B "
           "tester\n" +
           exec_line +
           "\n"
           "Icon=kx40b-factory\n"
           "Terminal=false\n"
           "Categories=Utility;\n"
           "StartupWMClass=kx40b-factory\n"
           "X-AppImage-Version=" KX40B_APP_VERSION "\n";
}

// The stat result is not checked, so a missing path yields a zeroed time.
timespec mtime_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

bool same_time(timespec a, timespec b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Sets a path's modification time far into the past, so a later write is visible.
void age(const std::string& path) {
    // Both access and modification times are set to 1,000,000 seconds after the epoch. Any rewrite
    // then moves the time to now, which makes an unchanged time a real sign that nothing was
    // written.
    const timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// An AppImage file, its mounted contents with all three icons, and an empty data directory.
class DesktopIntegration : public ::testing::Test {
  public:
    // Also called once per case by the table-driven skip test to restore icons and variables
    // between cases.
    void SetUp() override {
        write_file(appimage, "ELF");
        write_file(appdir + "/" + ICON_256, "icon-256");
        write_file(appdir + "/" + ICON_128, "icon-128");
        write_file(appdir + "/" + ICON_TOP, "icon-top");
        fs::create_directories(data);
        env.set("APPIMAGE", appimage).set("APPDIR", appdir).set("XDG_DATA_HOME", data);
        // HOME points into the temporary tree, so the home fallback never reaches a real home
        // directory.
        env.set("HOME", root / "home");
    }

    std::vector<Record> run() {
        records.clear();
        install_desktop_integration(
            [this](LogLevel level, std::string_view target, std::string_view message) {
                // The lock matches the threaded test, where the callback runs on another thread.
                std::lock_guard lock{mutex};
                records.push_back({level, std::string{target}, std::string{message}});
            });
        return records;
    }

    std::string icon_dest(const std::string& dir) const {
        return dir + "/icons/hicolor/256x256/apps/kx40b-factory.png";
    }
    std::string entry_path(const std::string& dir) const {
        return dir + "/applications/kx40b-factory.desktop";
    }
    // The single Info record expected whenever the icon or the entry was written; the new-icon
    // test shows it also appears when only the icon changed.
    Record written(const std::string& dir) const {
        return {LogLevel::Info, "kx40b_app_support", "desktop entry written: " + entry_path(dir)};
    }
    static Record skipped(const std::string& why) {
        return {LogLevel::Warn, "kx40b_app_support",
                "AppImage desktop integration skipped: " + why};
    }

    // Declared first because the members below are initialised in declaration order and compute
    // their paths from root.
    TempDir root;
    const std::string appimage = root / "apps/KX40B Factory-0.1.5.AppImage";
    const std::string appdir = root / "mnt";
    const std::string data = root / "data";
    EnvGuard env;
    std::mutex mutex;
    std::vector<Record> records;
};

TEST_F(DesktopIntegration, WritesIconAndEntryOnceThenNothing) {
    EXPECT_EQ(run(), std::vector{written(data)});
    EXPECT_EQ(read_file(icon_dest(data)), "icon-256");
    EXPECT_EQ(read_file(entry_path(data)), expected_entry("Exec=\"" + appimage + "\" %U"));
    // The hidden marker used to renew the theme directory's time must not be left behind.
    EXPECT_FALSE(fs::exists(data + "/icons/hicolor/.kx40b-touch"));

    // The second start finds both equal: no write, no touch of the theme, no record.
    for (const auto& p : {icon_dest(data), entry_path(data), data + "/icons/hicolor"}) age(p);
    const auto icon_time = mtime_of(icon_dest(data));
    const auto entry_time = mtime_of(entry_path(data));
    const auto theme_time = mtime_of(data + "/icons/hicolor");
    EXPECT_EQ(run(), std::vector<Record>{});
    EXPECT_TRUE(same_time(mtime_of(icon_dest(data)), icon_time));
    EXPECT_TRUE(same_time(mtime_of(entry_path(data)), entry_time));
    EXPECT_TRUE(same_time(mtime_of(data + "/icons/hicolor"), theme_time));
}

// The callback sleeps 100 ms before recording. A record seen after the handle's scope ends
// therefore shows that destroying the handle waited for the thread to finish.
TEST_F(DesktopIntegration, ItsThreadEndsBeforeTheHandleIsGone) {
    {
        auto thread = DesktopIntegrationThread::start(
            [this](LogLevel level, std::string_view target, std::string_view message) {
                // A slow log: the record lands well after the thread was started.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::lock_guard lock{mutex};
                records.push_back({level, std::string{target}, std::string{message}});
            });
        ASSERT_TRUE(thread) << thread.error();
    }
    std::lock_guard lock{mutex};
    EXPECT_EQ(records, std::vector{written(data)});
}

// A new AppImage path changes only the Exec line. The icon is identical, so the theme directory
// keeps its aged time.
TEST_F(DesktopIntegration, MovedAppImageRewritesOnlyTheEntry) {
    ASSERT_EQ(run().size(), 1u);
    age(data + "/icons/hicolor");
    const auto theme_time = mtime_of(data + "/icons/hicolor");
    const std::string moved = root / "elsewhere/KX40B.AppImage";
    write_file(moved, "ELF");
    env.set("APPIMAGE", moved);
    EXPECT_EQ(run(), std::vector{written(data)});
    EXPECT_EQ(read_file(entry_path(data)), expected_entry("Exec=\"" + moved + "\" %U"));
    EXPECT_TRUE(same_time(mtime_of(data + "/icons/hicolor"), theme_time)) << "theme touched";
}

TEST_F(DesktopIntegration, NewIconRenewsTheThemeDirectoryTime) {
    ASSERT_EQ(run().size(), 1u);
    age(data + "/icons/hicolor");
    const auto old_time = mtime_of(data + "/icons/hicolor");
    write_file(appdir + "/" + ICON_256, "icon-256 v2");
    EXPECT_EQ(run(), std::vector{written(data)});
    EXPECT_EQ(read_file(icon_dest(data)), "icon-256 v2");
    EXPECT_FALSE(same_time(mtime_of(data + "/icons/hicolor"), old_time));
    // Exactly one entry, the 256x256 directory, remains in hicolor, so renewing the time left no
    // marker file there.
    EXPECT_EQ(
        std::distance(fs::directory_iterator{data + "/icons/hicolor"}, fs::directory_iterator{}),
        1);
}

// A directory at the first candidate is skipped in favour of the 128 icon. A symlink at the 128
// path is then followed to the top-level icon's contents.
TEST_F(DesktopIntegration, IconIsTheFirstCandidateThatIsARegularFile) {
    fs::remove(appdir + "/" + ICON_256);
    fs::create_directories(appdir + "/" + ICON_256);  // a directory is no icon
    EXPECT_EQ(run(), std::vector{written(data)});
    EXPECT_EQ(read_file(icon_dest(data)), "icon-128");

    fs::remove(appdir + "/" + ICON_128);
    fs::create_symlink(appdir + "/" + ICON_TOP, appdir + "/" + ICON_128);  // links are followed
    write_file(appdir + "/" + ICON_TOP, "icon-top via link");
    EXPECT_EQ(run(), std::vector{written(data)});
    EXPECT_EQ(read_file(icon_dest(data)), "icon-top via link");
}

TEST_F(DesktopIntegration, DataDirectoryFallsBackToHome) {
    const std::string home = root / "home";
    // An empty XDG_DATA_HOME is treated like an unset one, falling back to HOME/.local/share.
    env.set("XDG_DATA_HOME", "");
    EXPECT_EQ(run(), std::vector{written(home + "/.local/share")});
    EXPECT_EQ(read_file(icon_dest(home + "/.local/share")), "icon-256");

    // An empty HOME gives a path relative to the working directory.
    const fs::path cwd = root.path() / "cwd";
    fs::create_directories(cwd);
    // Changing into a fresh directory keeps the relative .local/share path inside the temporary
    // tree.
    CwdGuard in{cwd};
    env.unset("XDG_DATA_HOME").set("HOME", "");
    EXPECT_EQ(run(), std::vector{written(".local/share")});
    EXPECT_TRUE(fs::exists(cwd / ".local/share/applications/kx40b-factory.desktop"));
}

TEST_F(DesktopIntegration, EverySkipLogsOneWarningAndWritesNothing) {
    // Each case names a setup step and the expected warning reason; no reason means the code must
    // log nothing at all.
    struct Case {
        const char* name;
        std::function<void(DesktopIntegration&)> arrange;
        std::optional<std::string> reason;  // none: silent
    };
    // The reasons are built from root and appdir when the table is made; these do not change when
    // SetUp runs again.
    const Case cases[] = {
        {"APPIMAGE unset", [](auto& t) { t.env.unset("APPIMAGE"); }, std::nullopt},
        {"APPIMAGE empty", [](auto& t) { t.env.set("APPIMAGE", ""); }, std::nullopt},
        {"APPIMAGE missing", [](auto& t) { t.env.set("APPIMAGE", t.root / "gone.AppImage"); },
         "$APPIMAGE does not exist: " + (root / "gone.AppImage")},
        {"APPIMAGE a directory", [](auto& t) { t.env.set("APPIMAGE", t.appdir); },
         "$APPIMAGE does not exist: " + appdir},
        {"APPDIR unset", [](auto& t) { t.env.unset("APPDIR"); }, "$APPDIR is not set"},
        {"no data directory", [](auto& t) { t.env.unset("XDG_DATA_HOME").unset("HOME"); },
         "neither $XDG_DATA_HOME nor $HOME is set"},
        {"no icon",
         [](auto& t) {
             for (const auto& i : {ICON_256, ICON_128, ICON_TOP}) fs::remove(t.appdir + "/" + i);
         },
         "no icon in the AppImage"},
        // An empty APPDIR is used as it is: relative to a working directory without icons.
        {"APPDIR empty", [](auto& t) { t.env.set("APPDIR", ""); }, "no icon in the AppImage"},
        {"control character",
         [](auto& t) {
             // The newline must appear escaped as \n in the warning.
             write_file(t.root / "bad\nname.AppImage", "ELF");
             t.env.set("APPIMAGE", t.root / "bad\nname.AppImage");
         },
         "$APPIMAGE contains control characters: " + (root / "bad\\nname.AppImage")},
        {"not UTF-8",
         [](auto& t) {
             // The invalid byte must appear as the replacement character in the warning, keeping
             // the message valid UTF-8.
             write_file(t.root / "bad\xFFname.AppImage", "ELF");
             t.env.set("APPIMAGE", t.root / "bad\xFFname.AppImage");
         },
         "$APPIMAGE is not valid UTF-8: " + (root / "bad\xEF\xBF\xBDname.AppImage")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Running from root gives the empty-APPDIR case a directory without a top-level icon.
        CwdGuard in{root.path()};
        c.arrange(*this);
        const auto logged = run();
        if (c.reason) {
            EXPECT_EQ(logged, std::vector{skipped(*c.reason)});
        } else {
            EXPECT_TRUE(logged.empty());
        }
        // Every case, silent or warned, must leave the data directory untouched.
        EXPECT_TRUE(fs::is_empty(data));
    }
}

TEST_F(DesktopIntegration, FailuresOfReadingAndWritingAreWarnings) {
    // Reading /proc/self/mem from its start fails although it is a regular file.
    for (const auto& i : {ICON_256, ICON_128}) fs::remove(appdir + "/" + i);
    fs::remove(appdir + "/" + ICON_TOP);
    // /proc/self/mem is a regular file, so it passes the candidate check, but reading it from
    // offset 0 fails with EIO.
    fs::create_symlink("/proc/self/mem", appdir + "/" + ICON_TOP);
    EXPECT_EQ(run(), std::vector{skipped("read icon: Input/output error (os error 5)")});
    fs::remove(appdir + "/" + ICON_TOP);
    write_file(appdir + "/" + ICON_TOP, "icon");

    // A directory at the icon destination makes the icon write fail with EISDIR.
    fs::create_directories(icon_dest(data));
    EXPECT_EQ(run(), std::vector{skipped("write icon: Is a directory (os error 21)")});
    fs::remove(icon_dest(data));

    // The icon written before the entry failed stays.
    write_file(data + "/applications", "not a directory");
    const auto logged = run();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].message.starts_with(
        "AppImage desktop integration skipped: write desktop entry: "))
        << logged[0].message;
    EXPECT_EQ(logged[0].level, LogLevel::Warn);
    EXPECT_EQ(read_file(icon_dest(data)), "icon");
}

TEST_F(DesktopIntegration, UnwritableMarkerDoesNotStopTheEntry) {
    // A directory at the marker path cannot be written as a file; the entry must still be written.
    fs::create_directories(data + "/icons/hicolor/.kx40b-touch");
    EXPECT_EQ(run(), std::vector{written(data)});
    EXPECT_TRUE(fs::exists(entry_path(data)));
}

TEST_F(DesktopIntegration, MarkerLinkIsNotFollowed) {
    const std::string victim = root / "victim";
    write_file(victim, "keep me");
    fs::create_directories(data + "/icons/hicolor");
    // A symlink at the marker path must be neither written through nor allowed to change the file
    // it points to.
    fs::create_symlink(victim, data + "/icons/hicolor/.kx40b-touch");
    EXPECT_EQ(run(), std::vector{written(data)});
    EXPECT_EQ(read_file(victim), "keep me");
}

// Reads an entry back the way a desktop does: the string value's escapes (GKeyFile), the
// field codes, then the quoting rules of the Exec key (the shell-like rules of GLib).
std::vector<std::string> exec_argv(const std::string& entry_file) {
    // On a load failure the function returns a sentinel that never equals a real path, so the
    // comparison fails visibly.
    std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> kf{g_key_file_new(), g_key_file_free};
    GError* error = nullptr;
    if (!g_key_file_load_from_file(kf.get(), entry_file.c_str(), G_KEY_FILE_NONE, &error)) {
        g_error_free(error);
        return {"<unreadable>"};
    }
    // g_key_file_get_string undoes the string-value escapes before the field codes are handled.
    gchar* exec = g_key_file_get_string(kf.get(), "Desktop Entry", "Exec", nullptr);
    std::string expanded;
    for (const char* p = exec; p && *p; ++p) {
        // %% yields a literal percent and %U is dropped, as for a launch with no files. Any other
        // character is copied as is.
        if (*p == '%' && p[1] == '%') {
            expanded.push_back('%');
            ++p;
        } else if (*p == '%' && p[1] == 'U') {
            ++p;  // no files to open
        } else {
            expanded.push_back(*p);
        }
    }
    g_free(exec);
    gchar** argv = nullptr;
    std::vector<std::string> out;
    // If GLib cannot parse the line, the result stays empty and the caller's comparison fails.
    if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) {
        for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
        g_strfreev(argv);
    }
    return out;
}

TEST_F(DesktopIntegration, ExecNamesTheAppImageExactlyAndTheEntryValidates) {
    // Each name exercises a character that needs escaping in Exec or in the string value: quote,
    // backslash, dollar, backtick, percent, or non-ASCII text.
    const std::string names[] = {
        "plain.AppImage",
        "quote\"d.AppImage",
        "back\\slash.AppImage",
        "dollar $HOME `tick` 100% sure.AppImage",
        "all \"of\\ $them `here` 50%U.AppImage",
        "ünïcödé.AppImage",
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string path = root / ("apps/" + name);
        write_file(path, "ELF");
        env.set("APPIMAGE", path);
        ASSERT_EQ(run(), std::vector{written(data)});
        // The whole path must come back as exactly one argument, with no expansion of $HOME,
        // backticks or %U.
        EXPECT_EQ(exec_argv(entry_path(data)), std::vector{path});

        // An empty macro means no validator is configured, so only the round-trip checks run.
        const std::string validator = KX40B_DESKTOP_FILE_VALIDATE;
        if (validator.empty()) continue;
        auto checked = detail::run_process(validator, {validator, entry_path(data)});
        ASSERT_TRUE(checked);
        EXPECT_EQ(checked->exit_status, 0) << checked->standard_output << checked->standard_error;
        EXPECT_EQ(checked->standard_output + checked->standard_error, "");
    }
    // The test is marked skipped after the round-trip checks if validation could not be run.
    if (std::string{KX40B_DESKTOP_FILE_VALIDATE}.empty())
        GTEST_SKIP() << "no desktop-file-validate";
}

TEST(DesktopExecValue, EscapesForTheQuotedArgumentThenForTheStringValue) {
    // Quote, backslash, dollar and backtick first get a backslash for the quoted Exec argument,
    // then every backslash is doubled for the string value, and % becomes %%. So a quote ends up
    // as two backslashes and the quote, and a backslash as four backslashes.
    EXPECT_EQ(desktop_exec_value("/x/a\"b\\c$d`e%f.AppImage"),
              "/x/a\\\\\"b\\\\\\\\c\\\\$d\\\\`e%%f.AppImage");
    // Spaces need no escaping because the Exec line puts the value inside quotes.
    EXPECT_EQ(desktop_exec_value("/opt/KX40B Factory.AppImage"), "/opt/KX40B Factory.AppImage");
}

TEST(WriteIfChanged, WritesOnlyWhatDiffers) {
    TempDir root;
    const std::string path = root / "a/b/file";
    // The return is true when the file was written and false when the content was already equal;
    // missing parent directories are created.
    EXPECT_EQ(write_if_changed(path, "abc"), true);
    EXPECT_EQ(write_if_changed(path, "abc"), false);
    // A prefix or an extension of the content is a difference.
    EXPECT_EQ(write_if_changed(path, "ab"), true);
    EXPECT_EQ(read_file(path), "ab");
    EXPECT_EQ(write_if_changed(path, "abcd"), true);
    EXPECT_EQ(read_file(path), "abcd");
    EXPECT_EQ(write_if_changed(path, ""), true);
    EXPECT_EQ(read_file(path), "");
    write_file(root / "blocker", "x");
    // A regular file in place of a parent directory yields an error string in the form "message
    // (os error N)".
    EXPECT_EQ(write_if_changed(root / "blocker/file", "x").error(),
              "Not a directory (os error 20)");
}

// A second call must renew the directory's modification time while leaving nothing inside it.
TEST(TouchDir, CreatesTheDirectoryAndLeavesOnlyANewTime) {
    TempDir root;
    const std::string dir = root / "x/y";
    ASSERT_TRUE(touch_dir(dir));
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    age(dir);
    const auto before = mtime_of(dir);
    ASSERT_TRUE(touch_dir(dir));
    EXPECT_FALSE(same_time(mtime_of(dir), before));
    EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace kx40b::app_support
