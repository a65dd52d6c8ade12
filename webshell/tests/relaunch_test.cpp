// Which file a relaunch starts, and starting it so that a failure is known at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "relaunch.hpp"

namespace webshell {
namespace {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "webshell-relaunch-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

TEST(RunningAppImage, OnlyTheImageWhoseMountHoldsTheRunningProgram) {
    const TempDir dir;
    const fs::path mount = dir.path() / "mount_Ab12";
    fs::create_directories(mount / "usr" / "bin");
    fs::create_directories(dir.path() / "mount_Ab12x" / "usr" / "bin");
    fs::create_directory_symlink(mount, dir.path() / "link");
    fs::create_directory_symlink("/", dir.path() / "root");
    const fs::path inside = mount / "usr" / "bin" / "program";
    const std::string image = (dir.path() / "KX40B_Factory-x86_64.AppImage").string();
    std::ofstream(image) << "image";
    fs::create_symlink(image, dir.path() / "image-link");
    // The mount named from the working directory: up to the root, then down.
    std::string relative_mount;
    for (const auto& part : fs::current_path().relative_path()) {
        if (!part.empty()) relative_mount += "../";
    }
    relative_mount += mount.relative_path().string();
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
        SCOPED_TRACE(c.name);
        const auto found = running_appimage(c.appimage, c.appdir, c.executable);
        if (c.runs_from_image) {
            EXPECT_EQ(found, fs::path(image));
        } else {
            EXPECT_EQ(found, std::nullopt);
        }
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

TEST(StartProgram, AProgramThatCannotStartIsAFailureOfTheCall) {
    const TempDir dir;
    const fs::path text = dir.path() / "text.AppImage";
    std::ofstream(text) << "not a program\n";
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
    ASSERT_GE(leaked, 3);
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &before);
    setenv("WEBSHELL_RELAUNCH_TEST", "passed on", 1);
    const std::string script =
        "test \"$1\" = 'two words' || exit 11\n"
        "test \"$WEBSHELL_RELAUNCH_TEST\" = 'passed on' || exit 12\n"
        "test -e /proc/$$/fd/" +
        std::to_string(leaked) +
        " && exit 13\n"
        "kill -USR1 $$\n"
        "exit 14\n";
    const auto started = start_program("/bin/sh", {"sh", "-c", script, "sh", "two words"});
    sigaction(SIGUSR1, &before, nullptr);
    unsetenv("WEBSHELL_RELAUNCH_TEST");
    ::close(leaked);
    ASSERT_TRUE(started) << started.error();
    const int status = wait_for(*started);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);
}

}  // namespace
}  // namespace webshell
