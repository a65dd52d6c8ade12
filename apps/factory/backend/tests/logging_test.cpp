#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kx40b/unique_fd.hpp"
#include "kx40b/utf8.hpp"
#include "kx40b_factory/logging.hpp"
#include "kx40b_test_support/temp_dir.hpp"

namespace kx40b::factory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LogLine, FormatIsUtcWithTargetAndLevel) {
    // 2026-03-04 05:06:07 UTC
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));
    EXPECT_EQ(
        format_log_line(when, "kx40b_factory_lib::events", LogLevel::Warn, "[/dev/ttyACM0] gone"),
        "[2026-03-04][05:06:07][kx40b_factory_lib::events][WARN] [/dev/ttyACM0] gone");
    EXPECT_EQ(format_log_line(when, "t", LogLevel::Error, "x"),
              "[2026-03-04][05:06:07][t][ERROR] x");
    EXPECT_EQ(format_log_line(when, "t", LogLevel::Info, ""), "[2026-03-04][05:06:07][t][INFO] ");
}

class LoggerTest : public ::testing::Test {
  protected:
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    kx40b::test::TempDir tmp;
    const fs::path dir = tmp.path();
};

TEST_F(LoggerTest, InfoAndAboveReachConsoleAndFile) {
    const fs::path file = dir / "logs" / "app.log";
    std::FILE* console = std::tmpfile();
    {
        Logger logger({LogLevel::Info, console, file});
        logger.log(LogLevel::Debug, "t", "hidden");
        logger.log(LogLevel::Trace, "t", "hidden");
        logger.log(LogLevel::Info, "t", "shown");
        logger.log(LogLevel::Error, "u", "also");
    }
    std::rewind(console);
    std::string out(4096, '\0');
    out.resize(std::fread(out.data(), 1, out.size(), console));
    std::fclose(console);
    const std::string text = slurp(file);
    EXPECT_EQ(out, text);
    const std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[t\]\[INFO\] shown\n)"
                          R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[u\]\[ERROR\] also\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LoggerTest, FileStaysWithinItsLimit) {
    const fs::path file = dir / "app.log";
    Logger logger({LogLevel::Info, nullptr, file});
    const std::string message(100, 'x');
    for (int i = 0; i < 1000; ++i) logger.log(LogLevel::Info, "t", message);
    ASSERT_TRUE(logger.flush(10s));
    EXPECT_LE(fs::file_size(file), LOG_FILE_LIMIT);
    EXPECT_LE(fs::file_size(logger.previous_file()), LOG_FILE_LIMIT);
    EXPECT_GT(fs::file_size(logger.previous_file()), LOG_FILE_LIMIT - 200);
    // Lines are never cut across the two files.
    const std::string text = slurp(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.front(), '[');
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(LoggerTest, ReopeningAppendsAndCountsTheExistingSize) {
    const fs::path file = dir / "app.log";
    { std::ofstream(file) << std::string(LOG_FILE_LIMIT - 10, 'a'); }
    Logger logger({LogLevel::Info, nullptr, file});
    logger.log(LogLevel::Info, "t", "next");
    ASSERT_TRUE(logger.flush(10s));
    EXPECT_LE(fs::file_size(file), LOG_FILE_LIMIT);
    EXPECT_EQ(fs::file_size(logger.previous_file()), LOG_FILE_LIMIT - 10);
}

// Two running copies of the program share one log file. Each appends its lines and rotates
// the file when full; neither may lose the other's lines or let a file outgrow its limit. The
// lines are numbered in one sequence across both processes: when all fit in the two files,
// all must be there; when the processes take turns (so numbers follow the order of writing),
// the two files must hold the newest lines without a gap however often they were rotated.
TEST_F(LoggerTest, TwoProcessesSharingTheFileLoseNoLine) {
    struct Case {
        std::size_t limit;
        int lines;  // in all
        bool take_turns;
    };
    const std::regex pattern(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[t\]\[INFO\] )"
                             R"(p(\d) (\d{6}) (x*))");
    constexpr std::size_t max_line = 32 + 10 + 39 + 1;
    auto* next = static_cast<std::atomic<int>*>(::mmap(nullptr, sizeof(std::atomic<int>),
                                                       PROT_READ | PROT_WRITE,
                                                       MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(next, MAP_FAILED);
    // 500 lines are some 31,000 bytes: one rotation.
    for (const Case c : {Case{20000, 500, false}, Case{3000, 20000, true}}) {
        const fs::path file = dir / fmt::format("shared-{}.log", c.limit);
        new (next) std::atomic<int>(0);
        // Both start together, once both are ready.
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < 2; ++p) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(start[1]);
                char go;
                (void)!::read(start[0], &go, 1);
                Logger logger({.max_level = LogLevel::Info,
                               .console = nullptr,
                               .file = file,
                               .file_limit = c.limit,
                               .close_wait = 30s});
                const kx40b::UniqueFd turn(
                    ::open((dir / "turn").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                // A turn is a few lines, written before the other process goes; a wait for
                // the writer after every line would only make the test slow.
                const int per_turn = c.take_turns ? 8 : 1;
                while (true) {
                    if (c.take_turns) ::flock(turn.get(), LOCK_EX);
                    const int first = next->fetch_add(per_turn);
                    for (int i = first; i < std::min(first + per_turn, c.lines); ++i) {
                        logger.log(LogLevel::Info, "t",
                                   fmt::format("p{} {:06} {}", p, i, std::string(i % 40, 'x')));
                    }
                    if (c.take_turns && !logger.flush(30s)) ::_exit(1);
                    if (c.take_turns) ::flock(turn.get(), LOCK_UN);
                    if (first >= c.lines) break;
                }
                ::_exit(logger.flush(30s) ? 0 : 1);
            }
            children.push_back(pid);
        }
        ::close(start[0]);
        ::close(start[1]);
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }

        const std::string what = fmt::format("limit {}, {} lines", c.limit, c.lines);
        const fs::path old = fs::path(file).replace_extension(".old.log");
        ASSERT_TRUE(fs::exists(old)) << what << ": the file was rotated";
        EXPECT_LE(fs::file_size(file), c.limit) << what;
        EXPECT_LE(fs::file_size(old), c.limit) << what;
        EXPECT_GT(fs::file_size(old), c.limit - max_line) << what << ": rotated only when full";
        // Whole lines, each process's in the order it wrote them.
        std::set<int> kept;
        std::map<int, int> last_of;
        std::istringstream text(slurp(old) + slurp(file));
        for (std::string l; std::getline(text, l);) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, pattern)) << what << ": a cut or mixed line: " << l;
            const int p = std::stoi(m[1]);
            const int i = std::stoi(m[2]);
            EXPECT_EQ(m[3].length(), i % 40) << l;
            EXPECT_GT(i, last_of.contains(p) ? last_of[p] : -1) << what << ": out of order: " << l;
            last_of[p] = i;
            kept.insert(i);
        }
        ASSERT_FALSE(kept.empty()) << what;
        const int first = c.take_turns ? *kept.begin() : 0;
        std::vector<int> missing;
        for (int i = first; i < c.lines; ++i) {
            if (!kept.contains(i)) missing.push_back(i);
        }
        EXPECT_TRUE(missing.empty())
            << what << ": " << missing.size() << " lines lost, first " << missing.front();
    }
    ::munmap(next, sizeof(std::atomic<int>));
}

TEST_F(LoggerTest, AFifoWhereTheFileBelongsIsNotWaitedFor) {
    const fs::path file = dir / "app.log";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    std::FILE* console = std::tmpfile();
    {
        Logger logger({LogLevel::Info, console, file});
        logger.log(LogLevel::Info, "t", "still logged");
    }
    std::rewind(console);
    std::string out(4096, '\0');
    out.resize(std::fread(out.data(), 1, out.size(), console));
    std::fclose(console);
    EXPECT_NE(out.find("still logged"), std::string::npos);
}

// A last record at exit must not wait for ever behind a write that never ends (standard output
// a pipe nobody reads). The record is not lost for it: once the output takes bytes again it
// follows the earlier ones.
TEST_F(LoggerTest, LogWithinGivesUpWhileTheOutputIsBlocked) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::FILE* console = ::fdopen(pipe_fds[1], "w");
    ASSERT_NE(console, nullptr);
    const fs::path file = dir / "app.log";
    {
        Logger logger({LogLevel::Info, console, file});
        const std::size_t capacity = static_cast<std::size_t>(::fcntl(pipe_fds[1], F_GETPIPE_SZ));
        // Twice what the pipe holds: the writer blocks in the middle of them.
        const std::string filler(1000, 'x');
        for (std::size_t i = 0; i <= 2 * capacity / filler.size(); ++i) {
            logger.log(LogLevel::Info, "t", filler);
        }
        char first;
        ASSERT_EQ(::read(pipe_fds[0], &first, 1), 1);  // the writer is in, and will block
        EXPECT_FALSE(logger.log_within(LogLevel::Warn, "t", "late", 50ms));
        std::jthread reader([&] {
            char buffer[4096];
            while (::read(pipe_fds[0], buffer, sizeof buffer) > 0) {
            }
        });
        EXPECT_TRUE(logger.log_within(LogLevel::Warn, "t", "now", 10s));
        std::fclose(console);  // ends the reader
    }
    ::close(pipe_fds[0]);
    const std::string text = slurp(file);
    const auto late = text.find("[t][WARN] late\n");
    ASSERT_NE(late, std::string::npos);
    EXPECT_LT(late, text.find("[t][WARN] now\n"));
}

// One record is one line: nothing in a message ends the line, starts a forged record or steers a
// terminal; text is kept as it is; a message too long for its line is cut between characters,
// marked, and the line's end kept.
TEST(LogLine, MessagesAreEscapedAndCutToOneLine) {
    using namespace std::literals;
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));
    const std::string head = "[2026-03-04][05:06:07][t][INFO] ";
    constexpr std::size_t whole = std::string::npos;
    struct Case {
        std::string_view message;
        std::size_t room;  // bytes the line may hold after its head
        std::string_view line;
    };
    const Case cases[] = {
        {"two\nlines", whole, R"(two\nlines)"},
        {"ok\r\n[2026-03-04][05:06:07][t][ERROR] forged", whole,
         R"(ok\r\n[2026-03-04][05:06:07][t][ERROR] forged)"},
        {"tab\there", whole, R"(tab\there)"},
        {"\x1b[31mred\x1b[0m", whole, R"(\x1b[31mred\x1b[0m)"},
        {"nul\0 bel\a del\x7f"sv, whole, R"(nul\x00 bel\x07 del\x7f)"},
        {"Prüfung ✓ 日本 😀 C:\\new stays", whole, "Prüfung ✓ 日本 😀 C:\\new stays"},
        {"nel\xc2\x85 csi\xc2\x9b ls\xe2\x80\xa8 ps\xe2\x80\xa9", whole,
         R"(nel\u0085 csi\u009b ls\u2028 ps\u2029)"},
        {"stray \xff\xfe bytes", whole, R"(stray \xff\xfe bytes)"},
        {"broken \xe2\x82x and \xc0\xaf and \xed\xa0\x80", whole,
         R"(broken \xe2\x82x and \xc0\xaf and \xed\xa0\x80)"},
        {"", 0, ""},
        {"0123456789", 10, "0123456789"},
        {"0123456789A", 10, "0123456…"},
        {"ab€€€€", 8, "ab€…"},    // not inside a character
        {"abc\ndef", 7, "abc…"},  // nor inside an escape
        {"x\x1by", 5, "x…"},
        {"x\x1by", 6, R"(x\x1by)"},
    };
    for (const auto& c : cases) {
        const std::size_t max = c.room == whole ? whole : head.size() + c.room;
        const std::string line = format_log_line(when, "t", LogLevel::Info, c.message, max);
        EXPECT_EQ(line, head + std::string(c.line)) << kx40b::escape_controls(c.message);
        EXPECT_LE(line.size(), max) << line;
    }
    EXPECT_EQ(format_log_line(when, "a\nb", LogLevel::Warn, "m"),
              R"([2026-03-04][05:06:07][a\nb][WARN] m)");
}

// A line longer than the file's limit is cut to fit, its line end kept: it neither pushes the
// file past its limit nor runs into the next record, in the file or on the console.
TEST_F(LoggerTest, AnOverLongLineIsCutToFitTheFileAndKeepsItsEnd) {
    const fs::path file = dir / "app.log";
    constexpr std::size_t limit = 300;
    std::FILE* console = std::tmpfile();
    {
        Logger logger({.console = console, .file = file, .file_limit = limit});
        logger.log(LogLevel::Info, "t", "first");
        logger.log(LogLevel::Info, "t", std::string(1000, 'x'));
        logger.log(LogLevel::Info, "t", "next");
        ASSERT_TRUE(logger.flush(10s));
        EXPECT_LE(fs::file_size(file), limit);
        EXPECT_LE(fs::file_size(logger.previous_file()), limit);
    }
    const std::string stamp = R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[t\]\[INFO\] )";
    const std::string cut_line = stamp + "x{" + std::to_string(limit - 32 - 1 - 3) + "}…\n";
    const std::string next_line = stamp + "next\n";
    // The cut line filled a file of its own, which the next record rotated away.
    const std::string text = slurp(dir / "app.old.log") + slurp(file);
    EXPECT_TRUE(std::regex_match(text, std::regex(cut_line + next_line))) << text;
    std::rewind(console);
    std::string out(4096, '\0');
    out.resize(std::fread(out.data(), 1, out.size(), console));
    std::fclose(console);
    EXPECT_TRUE(std::regex_match(out, std::regex(stamp + "first\n" + cut_line + next_line))) << out;
}

// While the writer is held (here by another copy holding the file's lock) the queue keeps its
// bound: further records are dropped, and once the writer has caught up one record says how
// many, where they went missing.
TEST_F(LoggerTest, RecordsBeyondTheQueueAreDroppedAndCounted) {
    const fs::path file = dir / "app.log";
    const kx40b::UniqueFd holder(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::FILE* console = ::fdopen(pipe_fds[1], "w");
    ASSERT_NE(console, nullptr);
    {
        Logger logger({.console = console, .file = file, .queue_limit = 3});
        logger.log(LogLevel::Info, "t", "r0");
        // r0 on the console: the writer has taken it and waits for the file's lock.
        for (char c = 0; c != '\n';) ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
        for (int i = 1; i < 10; ++i) logger.log(LogLevel::Info, "t", fmt::format("r{}", i));
        EXPECT_EQ(fs::file_size(file), 0u);
        ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
        ASSERT_TRUE(logger.flush(10s));
        logger.log(LogLevel::Info, "t", "after");
        ASSERT_TRUE(logger.flush(10s));
    }
    std::fclose(console);
    ::close(pipe_fds[0]);
    const std::string stamp = R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])";
    std::string expected;
    for (int i = 0; i < 4; ++i) expected += stamp + fmt::format(R"(\[t\]\[INFO\] r{}\n)", i);
    expected += stamp + R"(\[kx40b_factory_lib::logging\]\[WARN\] 6 log records dropped: .*\n)";
    expected += stamp + R"(\[t\]\[INFO\] after\n)";
    const std::string text = slurp(file);
    EXPECT_TRUE(std::regex_match(text, std::regex(expected))) << text;
}

// The end of the program does not wait for ever on a log file another copy holds: closing gives
// the records left up once its wait is over, and they never reach the file.
TEST_F(LoggerTest, ClosingGivesUpWhileTheFileIsHeld) {
    const fs::path file = dir / "app.log";
    const kx40b::UniqueFd holder(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    auto closed = std::async(std::launch::async, [&] {
        Logger logger({.console = nullptr, .file = file, .close_wait = 50ms});
        logger.log(LogLevel::Info, "t", "held");
    });
    // Generous: this is whether it ends at all, not how fast.
    const bool ended = closed.wait_for(10s) == std::future_status::ready;
    ::flock(holder.get(), LOCK_UN);
    EXPECT_TRUE(ended) << "closing waited for the file's lock";
    closed.wait();
    EXPECT_EQ(slurp(file), "");
}

}  // namespace
}  // namespace kx40b::factory
