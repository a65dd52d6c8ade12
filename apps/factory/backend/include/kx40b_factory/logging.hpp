#pragma once
// The program's log: records at Info and above, to standard output and to a size-limited file,
// one line each: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" with UTC time.
//
// Several running copies of the program may share the file: each line is appended in one
// write, and the file is rotated only under its lock, so no copy's lines are lost or cut.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "kx40b/unique_fd.hpp"
#include "kx40b_factory/host.hpp"

namespace kx40b::factory {

inline constexpr std::size_t LOG_FILE_LIMIT = 40000;

std::string_view log_level_name(LogLevel level);

/// One log line without its line end.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            LogLevel level, std::string_view message);

class Logger {
  public:
    struct Options {
        LogLevel max_level = LogLevel::Info;
        std::FILE* console = stdout;  // null: no console output
        std::filesystem::path file;   // empty: no log file
        std::size_t file_limit = LOG_FILE_LIMIT;
    };

    explicit Logger(Options options);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(LogLevel level) const { return level <= options_.max_level; }
    void log(LogLevel level, std::string_view target, std::string_view message);
    /// As log, but gives up when another thread holds the log for longer than `wait` (its
    /// output blocked); returns whether the record was written.
    bool log_within(LogLevel level, std::string_view target, std::string_view message,
                    std::chrono::milliseconds wait);

    /// The file that holds the records that no longer fit in the current one.
    std::filesystem::path previous_file() const;

  private:
    std::string line(LogLevel level, std::string_view target, std::string_view message) const;
    void write(std::string_view line);
    void write_file(std::string_view line);
    bool open_file();

    Options options_;
    std::timed_mutex mutex_;
    kx40b::UniqueFd file_;  // the log file as last opened; another copy may have rotated it
};

}  // namespace kx40b::factory
