// Which file a relaunch starts, starting it so that a failure is known at once, and the
// handshake by which the new program reports that it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "relaunch.hpp"

namespace webshell {
namespace {

namespace fs = std::filesystem;

// A unique scratch directory for one test. It is created by mkdtemp and removed recursively on
// destruction.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer.
        std::string pattern = (fs::temp_directory_path() / "webshell-relaunch-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // Errors are swallowed so cleanup cannot throw from a destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// running_appimage(APPIMAGE, APPDIR, executable) gives the image only when both are set and APPDIR
// resolves, links followed, to an existing directory that strictly contains the executable.
// APPIMAGE must be an absolute path to a regular file, not a link. Relative, missing or file
// APPDIRs are refused, as are the root, a top-level folder and /usr or folders in it.
TEST(RunningAppImage, OnlyTheImageWhoseMountHoldsTheRunningProgram) {
    const TempDir dir;
    const fs::path mount = dir.path() / "mount_Ab12";
    fs::create_directories(mount / "usr" / "bin");
    // A sibling whose name starts with "mount_Ab12": its programs must not count as inside the
    // mount, so a plain string-prefix test would fail here.
    fs::create_directories(dir.path() / "mount_Ab12x" / "usr" / "bin");
    fs::create_directory_symlink(mount, dir.path() / "link");
    // A link to "/" checks that the root is refused even when reached through a link.
    fs::create_directory_symlink("/", dir.path() / "root");
    const fs::path inside = mount / "usr" / "bin" / "program";
    const std::string image = (dir.path() / "KX40B_Factory-x86_64.AppImage").string();
    std::ofstream(image) << "image";
    // A link to the real image, used to show that APPIMAGE may not be a link.
    fs::create_symlink(image, dir.path() / "image-link");
    // The mount named from the working directory: up to the root, then down.
    std::string relative_mount;
    // One "../" per component of the working directory climbs to "/", then the mount path follows.
    // For a working directory of "/home/u" this gives "../../" plus the mount path, which names
    // the real mount but is relative.
    for (const auto& part : fs::current_path().relative_path()) {
        if (!part.empty()) relative_mount += "../";
    }
    relative_mount += mount.relative_path().string();
    // The first folder under "/" that holds the temp directory, such as "/tmp".
    const fs::path top_level = fs::path("/") / *dir.path().relative_path().begin();
    struct Case {
        const char* name;
        std::optional<std::string> appimage;
        std::optional<std::string> appdir;
        fs::path executable;
        bool runs_from_image;
    };
    const Case cases[] = {
        {"the program inside the mount", image, mount.string(), inside, true},
        {"the mount named with a final slash", image, mount.string() + "/", inside, true},
        {"the mount named through a link", image, (dir.path() / "link").string(), inside, true},
        {"a program elsewhere that inherited both", image, mount.string(), "/usr/bin/program",
         false},
        {"a program in a folder whose name starts like the mount's", image, mount.string(),
         dir.path() / "mount_Ab12x" / "usr" / "bin" / "program", false},
        {"the mount itself", image, mount.string(), mount, false},
        {"no APPDIR", image, std::nullopt, inside, false},
        {"an empty APPDIR", image, "", inside, false},
        {"an APPDIR that does not exist", image, (dir.path() / "gone").string(),
         dir.path() / "gone" / "program", false},
        {"an APPDIR that is a file", image, image, fs::path(image) / "usr" / "bin" / "program",
         false},
        {"a relative APPDIR", image, relative_mount, inside, false},
        {"the root as APPDIR", image, "/", inside, false},
        {"a link to the root as APPDIR", image, (dir.path() / "root").string(), inside, false},
        {"an APPDIR that leads back to the root", image, "/tmp/..", inside, false},
        {"a top-level folder as APPDIR", image, top_level.string(), inside, false},
        {"/usr as APPDIR", image, "/usr", "/usr/bin/program", false},
        {"a folder in /usr as APPDIR", image, "/usr/lib", "/usr/lib/program/program", false},
        {"no APPIMAGE", std::nullopt, mount.string(), inside, false},
        {"an empty APPIMAGE", "", mount.string(), inside, false},
        {"a relative APPIMAGE", "KX40B_Factory-x86_64.AppImage", mount.string(), inside, false},
        {"an APPIMAGE that does not exist", (dir.path() / "gone.AppImage").string(), mount.string(),
         inside, false},
        {"an APPIMAGE that is a folder", dir.path().string(), mount.string(), inside, false},
        {"an APPIMAGE that is a link", (dir.path() / "image-link").string(), mount.string(), inside,
         false},
    };
    for (const Case& c : cases) {
        // Puts the case name into every failure message from this iteration.
        SCOPED_TRACE(c.name);
        const auto found = running_appimage(c.appimage, c.appdir, c.executable);
        if (c.runs_from_image) {
            EXPECT_EQ(found, fs::path(image));
        } else {
            EXPECT_EQ(found, std::nullopt);
        }
    }
}

// Retries waitpid when a signal interrupts it and returns the raw status for the W* macros.
int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// start_program reports an exec failure as the error of the call itself, "cannot start <path>: "
// plus the system message, instead of the failure showing up later in the child.
TEST(StartProgram, AProgramThatCannotStartIsAFailureOfTheCall) {
    const TempDir dir;
    const fs::path text = dir.path() / "text.AppImage";
    std::ofstream(text) << "not a program\n";
    // The text file gets execute permission, so the exec fails on its content ("Exec format
    // error") rather than on permissions.
    fs::permissions(text, fs::perms::owner_all);
    const fs::path unexecutable = dir.path() / "plain";
    std::ofstream(unexecutable) << "#!/bin/sh\nexit 0\n";
    fs::permissions(unexecutable, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        fs::path program;
        std::string error;
    };
    for (const Case& c : {Case{text, "Exec format error"},
                          Case{dir.path() / "missing", "No such file or directory"},
                          Case{unexecutable, "Permission denied"}}) {
        const auto started = start_program(c.program, {c.program.string()});
        ASSERT_FALSE(started) << c.program;
        EXPECT_EQ(started.error(), "cannot start " + c.program.string() + ": " + c.error);
    }
}

// The new program starts as from a fresh login: it gets its arguments and the environment,
// but none of this program's other descriptors and none of its ignored signals.
TEST(StartProgram, TheNewProgramGetsItsArgumentsAndNothingElse) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec, on purpose
    // At least 3, so the descriptor is a real extra one beyond the standard three.
    ASSERT_GE(leaked, 3);
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    // SIGUSR1 is ignored in this process; the child must get the default action back, so its own
    // kill -USR1 ends it.
    sigaction(SIGUSR1, &ignore, &before);
    setenv("WEBSHELL_RELAUNCH_TEST", "passed on", 1);
    // Each exit code marks a failed check: 11 for a wrong argument, 12 for a lost environment
    // variable, 13 for the inherited descriptor and 14 for a signal still ignored. Only death by
    // SIGUSR1 means every check passed.
    const std::string script =
        "test \"$1\" = 'two words' || exit 11\n"
        "test \"$WEBSHELL_RELAUNCH_TEST\" = 'passed on' || exit 12\n"
        "test -e /proc/$$/fd/" +
        std::to_string(leaked) +
        " && exit 13\n"
        "kill -USR1 $$\n"
        "exit 14\n";
    // The "sh" after the script becomes $0, so "two words" arrives as $1, one argument.
    const auto started = start_program("/bin/sh", {"sh", "-c", script, "sh", "two words"});
    // The process state is restored before any assertion can return early from the test.
    sigaction(SIGUSR1, &before, nullptr);
    unsetenv("WEBSHELL_RELAUNCH_TEST");
    ::close(leaked);
    ASSERT_TRUE(started) << started.error();
    const int status = wait_for(*started);
    // When the child exits instead, its status names the check that failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);
}

using namespace std::chrono_literals;

// Whether `pid` is a child of this process that has not been reaped.
bool unreaped_child(pid_t pid) {
    siginfo_t info{};
    // WNOHANG keeps the call from blocking and WNOWAIT leaves the child unreaped. The call
    // succeeds for any unreaped child of this process and fails once it is reaped or is not ours.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// What the old program learns of new programs that behave in these ways. Each case is a shell
// script; only the one that reports runs on (and is ended by the test).
TEST(StartedProgram, TheWaitEndsWithTheReportOrWithWhatIsKnownOfTheProgram) {
    struct Case {
        const char* name;
        std::string script;
        // The expected error text of wait; none when the script reports.
        std::optional<std::string> failure;  // none: it reports
    };
    // Every script first checks that WEBSHELL_READY_FD names descriptor 3, and exits with 9
    // otherwise, which would show up as a wrong error text.
    const std::string named = "test \"$WEBSHELL_READY_FD\" = 3 || exit 9\n";
    // The report is the line "running\n", which may arrive in pieces. Another line, an exit or
    // signal before it, or silence for 0.3 s each give the listed text.
    const Case cases[] = {
        {"it reports and runs on", named + "printf 'running\\n' >&3\nexec sleep 30\n",
         std::nullopt},
        {"it reports in pieces",
         named + "printf 'run' >&3\nsleep 0.05\nprintf 'ning\\n' >&3\n"
                 "exec sleep 30\n",
         std::nullopt},
        {"it reports and ends on its own at once", named + "printf 'running\\n' >&3\nexit 5\n",
         std::nullopt},
        {"it exits at once (a missing library)", named + "exit 127\n", "it exited with status 127"},
        {"it crashes", named + "kill -SEGV $$\n", "it was killed by signal 11 (SIGSEGV)"},
        {"it says something else and ends", named + "printf 'starting\\n' >&3\nexit 1\n",
         "it exited with status 1"},
        {"it closes the descriptor and ends", named + "exec 3>&-\nsleep 0.05\nexit 0\n",
         "it exited with status 0"},
        {"it runs and never reports", named + "exec sleep 30\n", "it did not report within 0.3 s"},
        {"it runs, never reports and ignores SIGTERM", named + "trap '' TERM\nexec sleep 30\n",
         "it did not report within 0.3 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto program = StartedProgram::start("/bin/sh", {"sh", "-c", c.script});
        ASSERT_TRUE(program) << program.error();
        const pid_t pid = program->pid();
        // The 300 ms report deadline matches the "within 0.3 s" in the expected errors.
        const auto ran = program->wait(300ms, 100ms, std::stop_token());
        // wait leaves a program that reported running, so the test kills and reaps it itself.
        if (!c.failure) {
            EXPECT_TRUE(ran) << ran.error();
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            continue;
        }
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error(), *c.failure);
        // After a failed wait the child is gone and reaped, including the one that ignores
        // SIGTERM.
        EXPECT_FALSE(unreaped_child(pid)) << "a program that did not report is reaped";
        EXPECT_NE(::kill(pid, 0), 0) << "and gone";
    }
}

// A wait given up (the old program closes meanwhile) stops the new program as well.
TEST(StartedProgram, AWaitThatIsStoppedStopsTheProgram) {
    // The script never reports; the stop comes after 50 ms, well before the 60 s deadline, so only
    // the stop can end the wait.
    auto program = StartedProgram::start("/bin/sh", {"sh", "-c", "exec sleep 30"});
    ASSERT_TRUE(program) << program.error();
    const pid_t pid = program->pid();
    std::stop_source stop;
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    const auto ran = program->wait(60s, 100ms, stop.get_token());
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "the wait for it was given up");
    EXPECT_FALSE(unreaped_child(pid));
}

// The new program learns that the old one has let go when its writes fail: the old one closes
// the read end once it has taken the report.
TEST(StartedProgram, TheReadEndClosesOnceTheReportIsTaken) {
    // The script ignores SIGPIPE so that a failed write makes printf fail instead of killing the
    // shell. It keeps writing after its report until a write fails, then writes "released" to the
    // file.
    const TempDir dir;
    const fs::path seen = dir.path() / "seen";
    const std::string script =
        "trap '' PIPE\nprintf 'running\\n' >&3\n"
        "while printf x >&3 2>/dev/null; do sleep 0.02; done\n"
        "echo released > '" +
        seen.string() + "'\nexec sleep 30\n";
    auto program = StartedProgram::start("/bin/sh", {"sh", "-c", script});
    ASSERT_TRUE(program) << program.error();
    const pid_t pid = program->pid();
    // The file is polled for up to 10 s after the report is taken.
    ASSERT_TRUE(program->wait(10s, 100ms, std::stop_token()));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(seen) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(fs::exists(seen));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// take_ready_descriptor reads ready_fd_variable and removes it from the environment in every case.
// It returns the descriptor only when the whole value is a number naming an open write end of a
// pipe. The pipe's ends are above 2, so standard error is refused.
TEST(ReadyDescriptor, TakenOnlyWhenItNamesTheWriteEndOfAPipe) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int file = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(file, 0);
    // A number that names no open descriptor once it is closed.
    const int closed = ::dup(file);
    ::close(closed);
    struct Case {
        const char* name;
        std::string value;
        std::optional<int> taken;
    };
    const Case cases[] = {
        {"the write end of a pipe", std::to_string(ends[1]), ends[1]},
        {"the read end of a pipe", std::to_string(ends[0]), std::nullopt},
        {"a file", std::to_string(file), std::nullopt},
        {"a closed descriptor", std::to_string(closed), std::nullopt},
        {"standard error", "2", std::nullopt},
        {"not a number", "three", std::nullopt},
        {"a number and more", std::to_string(ends[1]) + "x", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::fcntl(ends[1], F_SETFD, 0);
        ::setenv(ready_fd_variable, c.value.c_str(), 1);
        EXPECT_EQ(take_ready_descriptor(), c.taken);
        EXPECT_EQ(std::getenv(ready_fd_variable), nullptr) << "removed from the environment";
        if (c.taken) {
            EXPECT_EQ(::fcntl(*c.taken, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        }
    }
    // The variable was removed by the last case, so nothing is named now.
    EXPECT_EQ(take_ready_descriptor(), std::nullopt) << "nothing named";
    ::close(ends[0]);
    ::close(ends[1]);
    ::close(file);
}

// The report reaches the reader; with no reader left it says so, and SIGPIPE (which would end
// this test program) is neither raised nor left pending.
TEST(ReadyDescriptor, TheReportIsWrittenOrFoundUnread) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // report_ready yields true when ready_message was written, false when no reader is left, and
    // an error for a bad descriptor.
    const auto sent = report_ready(ends[1]);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(*sent);
    char got[16] = {};
    // The reader receives exactly ready_message, no more.
    ASSERT_EQ(::read(ends[0], got, sizeof got), static_cast<ssize_t>(ready_message.size()));
    EXPECT_EQ(std::string_view(got), ready_message);

    ::close(ends[0]);
    // With the read end closed, the write would raise SIGPIPE; report_ready returns false instead.
    const auto unread = report_ready(ends[1]);
    ASSERT_TRUE(unread) << unread.error();
    EXPECT_FALSE(*unread);
    sigset_t pending;
    sigpending(&pending);
    // The signal must not even be left pending, where it could end the process once unblocked.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    ::close(ends[1]);

    // ends[1] is closed now, so the write fails with EBADF, which comes back as an error.
    const auto broken = report_ready(ends[1]);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "cannot report that the program runs: Bad file descriptor");
}

}  // namespace
}  // namespace webshell
