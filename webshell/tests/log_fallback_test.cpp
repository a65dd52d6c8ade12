#include "log_fallback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>

namespace webshell {
namespace {

TEST(LogFallback, OneLineWithTargetLevelAndTheMessageAsGiven) {
    using namespace std::literals;
    // The message is text, never a format; a view need not end where its storage does.
    const std::tuple<LogLevel, std::string_view, std::string_view, std::string> cases[] = {
        {LogLevel::Error, "webshell", "closing refused: busy",
         "[webshell][ERROR] closing refused: busy\n"},
        {LogLevel::Warn, "webview", "100% %s %n {}", "[webview][WARN] 100% %s %n {}\n"},
        {LogLevel::Info, "webview", "started and more"sv.substr(0, 7), "[webview][INFO] started\n"},
        {LogLevel::Debug, "webshell", "", "[webshell][DEBUG] \n"},
        {LogLevel::Trace, "webview", "a\0b"sv, "[webview][TRACE] a\0b\n"s},
    };
    for (const auto& [level, target, message, line] : cases) {
        EXPECT_EQ(fallback_log_line(level, target, message), line) << message;
    }
}

}  // namespace
}  // namespace webshell
