// run_unprivileged passes only when the child ran the named case and it passed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "kx40b_test_support/unprivileged.hpp"

namespace kx40b::test {
namespace {

// The child's side of the cases below; each runs only in the child.
TEST(SupportUnprivileged, Passes) {
    EXPECT_NE(::geteuid(), 0u);
    EXPECT_NE(::getegid(), 0u);
}
TEST(SupportUnprivileged, Fails) {
    FAIL() << "failing as asked";
}
TEST(SupportUnprivileged, Skips) {
    GTEST_SKIP() << "skipping as asked";
}
TEST(SupportUnprivileged, SeesTheGivenValue) {
    const char* value = std::getenv("KX40B_SUPPORT_VALUE");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "given");
}

// Sends this process's standard output, and so the child's, to /dev/null while it lives: a
// skipping child prints gtest's skip line, by which CTest would count the parent as skipped.
class QuietStdout {
  public:
    QuietStdout() : saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

  private:
    int saved_;
};

class RunWithoutPrivileges : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a check as another user";
    }
};

TEST_F(RunWithoutPrivileges, GivesTheChildsVerdict) {
    EXPECT_EQ(run_unprivileged("SupportUnprivileged.Passes", {}), 0);
    EXPECT_EQ(run_unprivileged("SupportUnprivileged.Fails", {}), 1);
}

TEST_F(RunWithoutPrivileges, FailsWhenNoCaseRan) {
    const struct {
        const char* name;
        const char* filter;
        bool quiet;
    } cases[] = {
        {"a misspelt case", "SupportUnprivileged.Pases", false},
        {"a misspelt suite", "SuportUnprivileged.Passes", false},
        {"a case that skips", "SupportUnprivileged.Skips", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<QuietStdout> quiet;
        if (c.quiet) quiet.emplace();
        const int status = run_unprivileged(c.filter, {});
        quiet.reset();
        EXPECT_EQ(status, UNPRIVILEGED_NO_TEST_RAN);
    }
}

TEST_F(RunWithoutPrivileges, GivenVariablesReplaceInheritedOnes) {
    ASSERT_EQ(::setenv("KX40B_SUPPORT_VALUE", "inherited", 1), 0);
    const int status = run_unprivileged("SupportUnprivileged.SeesTheGivenValue",
                                        {{"KX40B_SUPPORT_VALUE", "given"}});
    ::unsetenv("KX40B_SUPPORT_VALUE");
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kx40b::test
