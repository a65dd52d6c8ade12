/*
 * Tests installing the udev rule through pkexec by putting a fake pkexec shell script first on
 * PATH. The fake records its arguments, the mode and content of the rule file it received, the
 * mode of that file's directory and what its standard input is, then runs a per-test behaviour.
 * The tests check the returned result, that the private temporary directory is gone afterwards,
 * and how TMPDIR chooses where that directory is made.
 */
#include "kx40b_app_support/udev_rule.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "test_support.hpp"

namespace kx40b::app_support {
namespace {

namespace fs = std::filesystem;
using testing::CwdGuard;
using testing::EnvGuard;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Splits at each NUL; text after the last NUL is dropped, which loses nothing for the recorded
// arguments since printf ends every one with a NUL.
std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

bool is_empty_dir(const fs::path& p) {
    return fs::is_directory(p) && fs::is_empty(p);
}

// A fake pkexec first on PATH records what it was given and what it saw, then does `behaviour`.
class UdevRuleInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(tmp);
        // bin comes first so the fake pkexec is found, and the system directories stay so the fake
        // can run stat, cp, dirname and readlink. TMPDIR points at tmp so the tests can see what
        // is left there.
        env.set("PATH", bin + ":/usr/bin:/bin").set("TMPDIR", tmp);
    }

    void fake_pkexec(const std::string& behaviour) {
        // pkexec is called as sh -c script sh file, so $5 is the rule file.
        write_file(bin + "/pkexec",
                   "#!/bin/sh\n"
                   "rec=" +
                       rec +
                       "\n"
                       "printf '%s\\0' \"$@\" > \"$rec.args\"\n"
                       "stat -c %a \"$5\" > \"$rec.filemode\"\n"
                       "stat -c %a \"$(dirname \"$5\")\" > \"$rec.dirmode\"\n"
                       "cp \"$5\" \"$rec.content\"\n"
                       "readlink /proc/$$/fd/0 > \"$rec.stdin\"\n" +
                       behaviour + "\n",
                   0755);
    }

    std::vector<std::string> recorded_args() const {
        return split_nul(read_file(rec + ".args").value_or(""));
    }

    // What every run that reached pkexec must have looked like.
    void expect_pkexec_saw_private_rule_file(const fs::path& under) const {
        const auto args = recorded_args();
        ASSERT_EQ(args.size(), 5u);
        EXPECT_EQ(args[0], "sh");
        EXPECT_EQ(args[1], "-c");
        EXPECT_EQ(args[2],
                  "install -m 0644 \"$1\" /etc/udev/rules.d/70-kx40b.rules && udevadm control "
                  "--reload && udevadm trigger --subsystem-match=tty");
        EXPECT_EQ(args[3], "sh");
        const fs::path file{args[4]};
        EXPECT_TRUE(file.is_absolute()) << file;
        // The file name carries the process id, and its parent is a fresh directory whose name
        // starts with kx40b-udev- directly under the temporary root. That directory is 0700, the
        // file is 0600, and by the time the call returns the directory is removed.
        EXPECT_EQ(file.filename(), "kx40b-udev-" + std::to_string(::getpid()) + ".rules");
        EXPECT_EQ(file.parent_path().parent_path(), under);
        EXPECT_TRUE(file.parent_path().filename().string().starts_with("kx40b-udev-"));
        EXPECT_EQ(read_file(rec + ".filemode"), "600\n");
        EXPECT_EQ(read_file(rec + ".dirmode"), "700\n");
        EXPECT_EQ(read_file(rec + ".content"), std::string{UDEV_RULE_TEXT});
        EXPECT_EQ(read_file(rec + ".stdin"), "/dev/null\n");
        EXPECT_FALSE(fs::exists(file.parent_path())) << "left behind: " << file.parent_path();
    }

    TempDir root;
    const std::string bin = root / "bin";
    const std::string tmp = root / "tmp";
    const std::string rec = root / "pkexec";
    EnvGuard env;
};

TEST_F(UdevRuleInstall, OutcomeFollowsTheExitStatusAndStandardError) {
    struct Case {
        const char* behaviour;
        kx40b::expected<void, std::string> result;
    };
    const auto fail = [](std::string t) { return kx40b::unexpected(std::move(t)); };
    // Exit 126 and 127 mean cancellation whatever was printed. Otherwise trimmed standard error
    // becomes the message, with invalid bytes replaced by U+FFFD. Only when it is blank does the
    // status show, as Some(n), or None when a signal ended pkexec.
    const Case cases[] = {
        {"echo ignored output; exit 0", {}},
        {"exit 126", fail("authorisation was cancelled")},
        {"echo 'Not authorized' >&2; exit 127", fail("authorisation was cancelled")},
        {"printf '  Error executing command as another user\\n' >&2; exit 1",
         fail("Error executing command as another user")},
        {"printf 'first\\nsecond\\n\\n' >&2; exit 4", fail("first\nsecond")},
        {"printf 'bad \\377 byte\\n' >&2; exit 1", fail("bad \xEF\xBF\xBD byte")},
        {"printf ' \\t\\n\\n' >&2; exit 1", fail("pkexec exited with status Some(1)")},
        {"echo only on stdout; exit 1", fail("pkexec exited with status Some(1)")},
        {"exit 255", fail("pkexec exited with status Some(255)")},
        {"kill -KILL $$", fail("pkexec exited with status None")},
        {"echo terminated >&2; kill -TERM $$", fail("terminated")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fake_pkexec(c.behaviour);
        EXPECT_EQ(install_udev_rule_with_pkexec(), c.result);
        expect_pkexec_saw_private_rule_file(tmp);
        EXPECT_TRUE(is_empty_dir(tmp));
        // The record is removed so the next case cannot pass on a stale one.
        fs::remove(rec + ".args");
    }
}

TEST_F(UdevRuleInstall, WithoutPkexecNothingIsWritten) {
    // A non-executable file named pkexec cannot be run, so it does not count.
    write_file(bin + "/pkexec", "#!/bin/sh\nexit 0\n", 0644);
    // Only bin is searched, and its pkexec is not executable; with PATH unset nothing is found
    // either.
    env.set("PATH", bin);
    EXPECT_EQ(install_udev_rule_with_pkexec().error(), "pkexec (polkit) is not installed");
    env.unset("PATH");
    EXPECT_EQ(install_udev_rule_with_pkexec().error(), "pkexec (polkit) is not installed");
    EXPECT_TRUE(is_empty_dir(tmp));
}

TEST_F(UdevRuleInstall, TemporaryDirectoryComesFromTmpdirMadeAbsolute) {
    fake_pkexec("exit 0");
    const fs::path cwd = root.path() / "cwd";
    fs::create_directories(cwd / "rel");
    // Relative and empty TMPDIR values are resolved against this directory.
    CwdGuard in{cwd};

    // Empty: the working directory.
    env.set("TMPDIR", "");
    ASSERT_TRUE(install_udev_rule_with_pkexec());
    expect_pkexec_saw_private_rule_file(cwd);

    env.set("TMPDIR", "rel");
    ASSERT_TRUE(install_udev_rule_with_pkexec());
    expect_pkexec_saw_private_rule_file(cwd / "rel");

    env.unset("TMPDIR");
    ASSERT_TRUE(install_udev_rule_with_pkexec());
    expect_pkexec_saw_private_rule_file("/tmp");
    EXPECT_TRUE(is_empty_dir(cwd / "rel"));
    // Only rel remains in the working directory, so no run left anything there.
    EXPECT_EQ(std::distance(fs::directory_iterator{cwd}, fs::directory_iterator{}), 1);
}

TEST_F(UdevRuleInstall, UnusableTemporaryDirectoryFailsBeforePkexecRuns) {
    fake_pkexec("exit 0");
    env.set("TMPDIR", tmp + "/missing");
    const std::string error = install_udev_rule_with_pkexec().error();
    // The error names the file it tried to write, followed by the OS error text and number.
    EXPECT_TRUE(error.starts_with("write " + tmp + "/missing/kx40b-udev-")) << error;
    EXPECT_TRUE(error.ends_with(": No such file or directory (os error 2)")) << error;
    // pkexec never ran.
    EXPECT_FALSE(fs::exists(rec + ".args"));
}

TEST_F(UdevRuleInstall, PkexecThatCannotStartIsARunFailure) {
    // The interpreter does not exist, so starting pkexec fails with ENOENT and there is no exit
    // status to report.
    write_file(bin + "/pkexec", "#!/nonexistent/interpreter\n", 0755);
    EXPECT_EQ(install_udev_rule_with_pkexec().error(),
              "run pkexec: No such file or directory (os error 2)");
    // The temporary directory is cleaned up on this path too.
    EXPECT_TRUE(is_empty_dir(tmp));
}

TEST_F(UdevRuleInstall, TheRealScriptHandsTheRuleFileToInstallThenReloadsUdev) {
    // The fake pkexec execs its arguments, so the real sh runs the script and finds the fake
    // install and udevadm first on PATH.
    fake_pkexec("exec \"$@\"");
    write_file(bin + "/install",
               "#!/bin/sh\nprintf '%s\\0' \"$@\" > " + (root / "install.args") + "\ncp \"$3\" " +
                   (root / "installed.rules") + "\n",
               0755);
    write_file(bin + "/udevadm", "#!/bin/sh\necho \"$*\" >> " + (root / "udevadm.log") + "\n",
               0755);

    ASSERT_TRUE(install_udev_rule_with_pkexec());
    // The rule file is the fifth recorded argument, and install gets it as its third, after -m
    // 0644.
    const auto rule_path = recorded_args().at(4);
    EXPECT_EQ(
        split_nul(read_file(root / "install.args").value_or("")),
        (std::vector<std::string>{"-m", "0644", rule_path, "/etc/udev/rules.d/70-kx40b.rules"}));
    EXPECT_EQ(read_file(root / "installed.rules"), std::string{UDEV_RULE_TEXT});
    EXPECT_EQ(read_file(root / "udevadm.log"), "control --reload\ntrigger --subsystem-match=tty\n");
    EXPECT_TRUE(is_empty_dir(tmp));

    // A failing install stops the script there and its message is the failure.
    fs::remove(root / "udevadm.log");
    write_file(bin + "/install",
               "#!/bin/sh\necho \"install: cannot create regular file\" >&2\nexit 1\n", 0755);
    EXPECT_EQ(install_udev_rule_with_pkexec().error(), "install: cannot create regular file");
    // The && chain stops after install fails, so udevadm never runs.
    EXPECT_FALSE(fs::exists(root / "udevadm.log"));
    EXPECT_TRUE(is_empty_dir(tmp));
}

TEST_F(UdevRuleInstall, OverlappingRunsUsePrivateDirectoriesOfTheirOwn) {
    write_file(bin + "/pkexec",
               "#!/bin/sh\necho \"$5\" >> " + rec +
                   ".paths\ntest -f \"$5\" || exit 9\nsleep 0.2\n"
                   "test -f \"$5\" || exit 9\n",
               0755);
    kx40b::expected<void, std::string> a, b;
    // This run on a thread overlaps the one on the main thread. The fake keeps each run alive for
    // 0.2 s and exits 9 if its file vanished in the meantime.
    std::thread t{[&] { a = install_udev_rule_with_pkexec(); }};
    b = install_udev_rule_with_pkexec();
    t.join();
    EXPECT_TRUE(a) << a.error();
    EXPECT_TRUE(b) << b.error();
    const std::string paths = read_file(rec + ".paths").value_or("");
    const auto nl = paths.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // The file name holds the process id, which is the same for both runs, so only the private
    // directories can make the two paths differ. The second line's trailing newline is cut off
    // before comparing.
    EXPECT_NE(paths.substr(0, nl), paths.substr(nl + 1, paths.size() - nl - 2));
    EXPECT_TRUE(is_empty_dir(tmp));
}

TEST(UdevRuleFile, ShippedFileIsTheInstalledText) {
    // KX40B_SOURCE_DIR is a string literal joined to the relative path at compile time.
    const auto shipped = read_file(KX40B_SOURCE_DIR "/docs/udev/70-kx40b.rules");
    ASSERT_TRUE(shipped);
    EXPECT_EQ(*shipped, UDEV_RULE_TEXT);
    // The embedded text must match the shipped file exactly: 594 bytes over six lines, ending in a
    // newline.
    EXPECT_EQ(UDEV_RULE_TEXT.size(), 594u);
    EXPECT_EQ(std::count(UDEV_RULE_TEXT.begin(), UDEV_RULE_TEXT.end(), '\n'), 6);
    EXPECT_TRUE(UDEV_RULE_TEXT.ends_with('\n'));
}

}  // namespace
}  // namespace kx40b::app_support
