#include "kx40b_factory/exit_deadline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kx40b_factory/logging.hpp"
#include "kx40b_factory/task_pool.hpp"

namespace kx40b::factory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// As the program's tear-down: the pool waits for its tasks, one of which reads a FIFO that
// nobody will ever write. The deadline ends the process with the run's status, after its last
// record reached the log.
TEST(ExitDeadlineDeathTest, EndsATearDownThatWaitsForABlockedTask) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char dir_template[] = "/tmp/kx40b-exit-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const fs::path dir = dir_template;
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const int status : {0, 143}) {
        EXPECT_EXIT(
            {
                Logger logger({LogLevel::Info, stderr, {}});
                ExitDeadline deadline([&logger] {
                    logger.log_within(LogLevel::Warn, "t", "ending with work still running", 100ms);
                });
                {
                    TaskPool pool;
                    pool.spawn([&fifo] {
                        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
                        if (fd >= 0) ::close(fd);
                    });
                    ASSERT_TRUE(deadline.arm(100ms, status));
                }
                std::_Exit(99);  // the tear-down was not to end by itself
            },
            ::testing::ExitedWithCode(status), R"(\[t\]\[WARN\] ending with work still running)");
    }
    fs::remove_all(dir);
}

TEST(ExitDeadlineDeathTest, ATearDownThatEndsInTimeCallsItOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            {
                ExitDeadline deadline([] { std::fputs("last words\n", stderr); });
                deadline.arm(50ms, 3);
                TaskPool pool;
                pool.spawn([] {});
            }
            // Past the deadline: the process is still here to end its own way.
            ::usleep(150'000);
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "^$");
}

}  // namespace
}  // namespace kx40b::factory
