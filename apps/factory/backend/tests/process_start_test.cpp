/*
 * Tests the start-up helpers. run_on_8mib_stack and start_desktop_integration must end the process
 * with code 101 and one fixed line on standard error when no thread can be created.
 * run_on_8mib_stack must give its callback a stack of at least 8 MiB. choose_data_home must pick
 * the data directory from XDG_DATA_HOME, then HOME, then the account, and account_home must find
 * nothing for accounts without a home. The death tests use the threadsafe style, so each child
 * runs the binary afresh and its limits or uid changes never reach the parent.
 */
#include "kx40b_factory/process_start.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

namespace kx40b::factory {
namespace {

namespace fs = std::filesystem;

// The uid a root child switches to, because RLIMIT_NPROC does not bind root.
constexpr uid_t NOBODY = 65534;

// In a death test's child: from now on no thread can be started, as when the user has used up
// their processes. Root is not held to that limit, so a root child becomes nobody first.
void limit_threads() {
    // A limit of one counts the process itself, so creating any further thread is refused. Exit
    // codes 3 and 4 differ from 101, so a failure to set up the limit can never pass as the
    // expected death.
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) std::_Exit(3);
    // Groups go first, then the gid, then the uid: once the uid has left root, the group changes
    // would be refused.
    if (::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
            ::setresuid(NOBODY, NOBODY, NOBODY) != 0) {
            std::_Exit(4);
        }
    }
}

TEST(ProcessStartDeathTest, ThreadsThatCannotStartEndTheProcessWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The regex is anchored at both ends, so the message must be the child's whole standard error
    // output.
    EXPECT_EXIT(
        {
            limit_threads();
            run_on_8mib_stack([] {});
        },
        ::testing::ExitedWithCode(101), "^unable to create thread with 8MiB stack\n$");
    // The message ends with the system's text for the refused thread creation, the error that
    // pthread reports when the process limit is reached.
    EXPECT_EXIT(
        {
            limit_threads();
            auto thread = start_desktop_integration({});
        },
        ::testing::ExitedWithCode(101),
        "^failed to start the desktop integration thread: Resource temporarily unavailable "
        "\\(os error 11\\)\n$");
}

TEST(ProcessStart, TheContextThreadHasAnEightMebibyteStack) {
    std::size_t stack = 0;
    run_on_8mib_stack([&stack] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    // The test checks at least, not exactly, 8 MiB, since the stack size read back may have been
    // rounded up.
    EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(ProcessStart, DataHome) {
    const fs::path account = "/home/operator";
    struct Row {
        const char* xdg;
        const char* home;
        std::optional<fs::path> account;
        std::optional<fs::path> expected;
        bool looks_up_account;
    };
    // Each row gives XDG_DATA_HOME, HOME and the account lookup's result. The lookup runs only
    // when neither variable gives a usable path; an empty HOME counts as unset. For example, with
    // "data" and "/home/op" the relative XDG value is passed over and the result is
    // "/home/op/.local/share", with no lookup.
    const Row rows[] = {
        {"/data", "/home/op", account, fs::path("/data"), false},
        // A relative XDG_DATA_HOME is not used.
        {"data", "/home/op", account, fs::path("/home/op/.local/share"), false},
        {nullptr, "/home/op", account, fs::path("/home/op/.local/share"), false},
        {nullptr, "", account, fs::path("/home/operator/.local/share"), true},
        {nullptr, nullptr, account, fs::path("/home/operator/.local/share"), true},
        // No home at all: nothing on disk, never a shared directory.
        {nullptr, nullptr, std::nullopt, std::nullopt, true},
        {"", "", std::nullopt, std::nullopt, true},
    };
    for (const auto& r : rows) {
        bool looked_up = false;
        // The lookup callback records that it was called, so the test also checks that the account
        // is looked up only when needed.
        const auto got = choose_data_home(r.xdg, r.home, [&] {
            looked_up = true;
            return r.account;
        });
        EXPECT_EQ(got, r.expected)
            << (r.xdg ? r.xdg : "(unset)") << " " << (r.home ? r.home : "(unset)");
        EXPECT_EQ(looked_up, r.looks_up_account);
    }
}

TEST(ProcessStartDeathTest, AccountsWithoutAHomeDirectoryHaveNone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to look up other accounts";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // nobody's home is /nonexistent; 4242 has no entry at all.
    for (uid_t uid : {NOBODY, uid_t{4242}}) {
        // The uid is switched inside a child because a process that has left root cannot get root
        // back; exit 0 means no home was reported.
        EXPECT_EXIT(
            {
                if (::setresuid(uid, uid, uid) != 0) std::_Exit(3);
                std::_Exit(account_home().has_value() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "")
            << "uid " << uid;
    }
    // In the parent, still root, a home is found and it exists as a directory.
    const auto root = account_home();
    ASSERT_TRUE(root);
    EXPECT_TRUE(fs::is_directory(*root));
}

}  // namespace
}  // namespace kx40b::factory
