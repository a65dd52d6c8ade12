// The install's own checks: whether a package is a program this computer runs, what killed
// downloads left beside the AppImage, and how long a download may take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "update_fixture.hpp"
#include "updater_install.hpp"
#include "webshell/updater.hpp"

namespace webshell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::write_file;

using Bytes = std::vector<std::uint8_t>;

// An ELF header as the kernel reads it: class, byte order, version, type and machine set, the
// rest zero.
Bytes elf(std::uint8_t elf_class, std::uint8_t order, std::uint16_t type, std::uint16_t machine) {
    Bytes h(elf_class == 2 ? 64 : 52, 0);
    h[0] = 0x7f;
    h[1] = 'E';
    h[2] = 'L';
    h[3] = 'F';
    h[4] = elf_class;
    h[5] = order;
    h[6] = 1;
    const auto put = [&](std::size_t at, std::uint16_t v) {
        h[at + (order == 1 ? 0 : 1)] = static_cast<std::uint8_t>(v & 0xff);
        h[at + (order == 1 ? 1 : 0)] = static_cast<std::uint8_t>(v >> 8);
    };
    put(16, type);
    put(18, machine);
    return h;
}

TEST(PackageCheck, OnlyAnExecutableForThisComputerIsAccepted) {
    const auto own = own_executable_header();
    ASSERT_TRUE(own) << own.error();
    ASSERT_EQ(own->size(), elf_header_size);
    EXPECT_TRUE(check_executable(*own, *own)) << "the running program itself";

    const Bytes x86_64 = elf(2, 1, 3, 62);
    struct Case {
        const char* name;
        Bytes package;
        const char* error;  // nullptr: accepted
    };
    const std::string text = "#!/bin/sh\necho new version\n";
    Bytes truncated = x86_64;
    truncated.resize(40);
    Bytes wrong_version = x86_64;
    wrong_version[6] = 2;
    const Case cases[] = {
        {"a position-independent program", elf(2, 1, 3, 62), nullptr},
        {"a statically placed program", elf(2, 1, 2, 62), nullptr},
        {"a text file", Bytes(text.begin(), text.end()), "it is not an ELF executable"},
        {"an empty file", Bytes{}, "it is not an ELF executable"},
        {"a program for AArch64", elf(2, 1, 3, 183),
         "it is built for AArch64, this computer runs x86-64"},
        {"a program for an unnamed machine", elf(2, 1, 3, 4242),
         "it is built for machine type 4242, this computer runs x86-64"},
        {"a 32-bit program", elf(1, 1, 3, 3), "it is a 32-bit program, this one is 64-bit"},
        {"a big-endian program", elf(2, 2, 3, 62), "its byte order is not this computer's"},
        {"a relocatable object file", elf(2, 1, 1, 62), "it is an ELF file but not a program"},
        {"a core dump", elf(2, 1, 4, 62), "it is an ELF file but not a program"},
        {"a cut-off header", truncated, "its ELF header is incomplete"},
        {"an unknown ELF version", wrong_version, "its ELF version is unknown"},
    };
    // The cases are written for an x86-64 computer; elsewhere they are read against x86-64.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = check_executable(c.package, x86_64);
        if (!c.error) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(),
                      std::string("the package is not a program for this computer: ") + c.error);
        }
    }
}

TEST(DownloadDeadline, AnAllowancePlusTheSizeAtTheSlowestRateAccepted) {
    InstallRequest request;
    request.allowance = 60s;
    request.min_rate = 32 * 1024;
    request.max_time = std::chrono::milliseconds::max();  // the rule alone, without its ceiling
    request.release.size = 100 * 1024 * 1024;
    EXPECT_EQ(download_deadline(request), 60s + 3200s);
    request.release.size = 1;
    EXPECT_EQ(download_deadline(request), 60s + 1ms) << "part of a millisecond counts whole";
    request.release.size = std::uint64_t{2} << 30;
    request.min_rate = 1;
    EXPECT_EQ(download_deadline(request), 60s + std::chrono::seconds(std::uint64_t{2} << 30));
}

// The size comes from the manifest, which is not signed: the largest package it may announce
// gets no more time than the ceiling, while smaller ones keep the rule.
TEST(DownloadDeadline, NoAnnouncedSizeStretchesItPastTheCeiling) {
    const UpdaterConfig defaults;
    InstallRequest request;
    request.allowance = defaults.download_allowance;
    request.min_rate = defaults.min_download_rate;
    request.max_time = defaults.max_download_time;
    ASSERT_EQ(defaults.max_download_time, 30min);
    struct Case {
        const char* name;
        std::uint64_t size;
        std::chrono::milliseconds deadline;
    };
    const std::uint64_t at_ceiling = (30 * 60 - 60) * std::uint64_t{32 * 1024};
    const Case cases[] = {
        {"10 MiB: a minute plus 320 s", 10 * 1024 * 1024, 60s + 320s},
        {"the size the rule gives exactly 30 minutes", at_ceiling, 30min},
        {"a byte more", at_ceiling + 1, 30min},
        {"the largest package a manifest may announce", defaults.max_package_bytes, 30min},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request.release.size = c.size;
        EXPECT_EQ(download_deadline(request), c.deadline);
    }
}

class Leftovers : public ::testing::Test {
  protected:
    fs::path target() const { return dir_ / "Demo.AppImage"; }
    std::set<std::string> folder() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path())) {
            names.insert(e.path().filename().string());
        }
        return names;
    }
    test::TempDir dir_;
};

TEST_F(Leftovers, OnlyOwnUnusedTemporaryFilesOfThisAppImageGo) {
    write_file(target(), "old");
    const std::set<std::string> kept = {
        "Demo.AppImage",
        ".Demo.AppImage.update-short",    // five characters
        ".Demo.AppImage.update-toolong",  // seven
        ".Demo.AppImage.update-ab_d12",   // a character mkostemp does not use
        ".Other.AppImage.update-Ab12Cd",  // another AppImage's
        "Demo.AppImage.update-Ab12Cd",    // not hidden
        ".Demo.AppImage.update-LinkTo",   // a symbolic link
        ".Demo.AppImage.update-Folder",   // a directory
        ".Demo.AppImage.update-InUse1",   // locked by a download that runs
        ".Demo.AppImage.update-Others",   // another user's
    };
    for (const std::string& name : kept) {
        if (name != "Demo.AppImage") write_file(dir_ / name, "x");
    }
    fs::remove(dir_ / ".Demo.AppImage.update-LinkTo");
    fs::create_symlink(target(), dir_ / ".Demo.AppImage.update-LinkTo");
    fs::remove(dir_ / ".Demo.AppImage.update-Folder");
    fs::create_directory(dir_ / ".Demo.AppImage.update-Folder");
    const int in_use = ::open((dir_ / ".Demo.AppImage.update-InUse1").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(in_use, 0);
    ASSERT_EQ(::flock(in_use, LOCK_EX | LOCK_NB), 0);
    const bool can_give_away =
        ::chown((dir_ / ".Demo.AppImage.update-Others").c_str(), 65534, 65534) == 0;
    if (!can_give_away) fs::remove(dir_ / ".Demo.AppImage.update-Others");
    // What killed downloads of this AppImage left: any six letters or digits.
    for (const char* name : {".Demo.AppImage.update-Ab12Cd", ".Demo.AppImage.update-000000",
                             ".Demo.AppImage.update-zzZZzz"}) {
        write_file(dir_ / name, "part of a package");
    }

    remove_leftover_downloads(target());

    std::set<std::string> expected = kept;
    if (!can_give_away) expected.erase(".Demo.AppImage.update-Others");
    EXPECT_EQ(folder(), expected);
    EXPECT_EQ(fs::read_symlink(dir_ / ".Demo.AppImage.update-LinkTo"), target());
    ::close(in_use);
    // Its download gone, the locked one is a leftover too.
    remove_leftover_downloads(target());
    expected.erase(".Demo.AppImage.update-InUse1");
    EXPECT_EQ(folder(), expected);
}

}  // namespace
}  // namespace webshell
