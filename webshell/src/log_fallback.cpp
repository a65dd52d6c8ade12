/*
 * Formats a log record as "[target][LEVEL] message" with a line end, and writes that line to
 * standard error.
 */
#include "log_fallback.hpp"

#include <array>
#include <cstdio>

#include <fmt/format.h>

namespace webshell {

std::string fallback_log_line(LogLevel level, std::string_view target, std::string_view message) {
    static constexpr std::array<std::string_view, 5> names{"ERROR", "WARN", "INFO", "DEBUG",
                                                           "TRACE"};
    const auto index = static_cast<std::size_t>(level);
    // The level's enum value is used as an index into the names; a value past the table prints as
    // INFO instead of reading beyond the array.
    const std::string_view name = index < names.size() ? names[index] : "INFO";
    return fmt::format("[{}][{}] {}\n", target, name, message);
}

void log_to_stderr(LogLevel level, std::string_view target, std::string_view message) {
    const std::string line = fallback_log_line(level, target, message);
    // The whole line goes out in a single fwrite, so the record reaches the stream in one piece.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace webshell
