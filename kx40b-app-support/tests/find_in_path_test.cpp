#include "kx40b_app_support/find_in_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"

namespace kx40b::app_support {
namespace {

using testing::CwdGuard;
using testing::EnvGuard;
using testing::TempDir;
using testing::write_file;

// Directories a, b and c under one root: a/prog is a directory, b/prog a non-executable
// regular file, c/prog an executable one, link/prog a symbolic link to c/prog.
class FindInPath : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(root / "a/prog");
        write_file(root / "b/prog", "#!/bin/sh\n", 0644);
        write_file(root / "c/prog", "#!/bin/sh\n", 0755);
        std::filesystem::create_directories(root / "link");
        std::filesystem::create_symlink(root / "c/prog", root / "link/prog");
        std::filesystem::create_directories(root / "dangling");
        std::filesystem::create_symlink(root / "missing", root / "dangling/prog");
        std::filesystem::create_directories(root / "empty");
    }

    TempDir root;
    EnvGuard env;
};

TEST_F(FindInPath, TakesTheFirstRegularFileAsBuiltFromTheEntry) {
    struct Case {
        std::string path;
        std::optional<std::string> found;
    };
    const std::string a = root / "a", b = root / "b", c = root / "c";
    const Case cases[] = {
        // A directory named like the program is skipped; a non-executable file is accepted.
        {a + ":" + b + ":" + c, b + "/prog"},
        {a + ":" + c + ":" + b, c + "/prog"},
        // A trailing slash gets no second one; doubled slashes inside stay as given.
        {a + ":" + c + "/", c + "/prog"},
        {root.path().string() + "//c", root.path().string() + "//c/prog"},
        // Links are followed but the result is the link's path; a dangling one is skipped.
        {(root / "dangling") + ":" + (root / "link"), root / "link/prog"},
        {a + ":" + (root / "empty"), std::nullopt},
        {a, std::nullopt},
    };
    for (const auto& c : cases) {
        env.set("PATH", c.path);
        EXPECT_EQ(find_in_path("prog"), c.found) << "PATH=" << c.path;
    }
}

TEST_F(FindInPath, EmptyEntriesMeanTheWorkingDirectory) {
    CwdGuard cwd{root.path() / "c"};
    const std::string a = root / "a";
    for (const std::string& path : {std::string{}, ":" + a, a + ":", a + "::" + a}) {
        env.set("PATH", path);
        EXPECT_EQ(find_in_path("prog"), "prog") << "PATH=" << path;
    }
}

TEST_F(FindInPath, UnsetPathFindsNothing) {
    CwdGuard cwd{root.path() / "c"};
    env.unset("PATH");
    EXPECT_EQ(find_in_path("prog"), std::nullopt);
    EXPECT_EQ(find_executable_in_path("prog"), std::nullopt);
}

TEST_F(FindInPath, ExecutableLookupSkipsFilesThatCannotBeRun) {
    env.set("PATH", (root / "a") + ":" + (root / "b") + ":" + (root / "c"));
    EXPECT_EQ(find_in_path("prog"), root / "b/prog");
    EXPECT_EQ(find_executable_in_path("prog"), root / "c/prog");
    env.set("PATH", root / "b");
    EXPECT_EQ(find_executable_in_path("prog"), std::nullopt);
}

}  // namespace
}  // namespace kx40b::app_support
