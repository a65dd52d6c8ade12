/*
 * Checks that two TempDirs get different empty directories with mode 0700, that operator/ joins
 * the same way as path's /, and that leaving the scope removes a directory holding nested
 * contents.
 */
#include "kx40b_test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kx40b::test {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsPrivateAndFreshAndGoesWithItsContents) {
    fs::path kept;
    {
        TempDir a;
        TempDir b;
        EXPECT_NE(a.path(), b.path());
        EXPECT_TRUE(fs::is_directory(a.path()));
        EXPECT_TRUE(fs::is_empty(a.path()));
        struct stat st {};
        ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(a / "sub/file", (a.path() / "sub/file").string());
        fs::create_directories(a.path() / "sub/deeper");
        std::ofstream(a / "sub/deeper/file") << "x";
        // The path is copied out so that it can be checked after both destructors have run.
        kept = a.path();
    }
    EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace kx40b::test
