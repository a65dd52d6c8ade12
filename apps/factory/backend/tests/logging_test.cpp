#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "kx40b_factory/logging.hpp"

namespace kx40b::factory {
namespace {

namespace fs = std::filesystem;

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
    void SetUp() override {
        char tmpl[] = "/tmp/kx40b-log-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir;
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
    EXPECT_LE(fs::file_size(file), LOG_FILE_LIMIT);
    EXPECT_EQ(fs::file_size(logger.previous_file()), LOG_FILE_LIMIT - 10);
}

}  // namespace
}  // namespace kx40b::factory
