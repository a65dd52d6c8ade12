#pragma once
// The program's log: records at Info and above, to standard output and to a size-limited file,
// one line each: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" with UTC time.
//
// Logging never waits for the outputs: a record is queued and one writer thread writes it. A log
// file whose lock another copy holds, a slow disk or a standard output nobody reads holds up no
// tester thread, no GUI thread and no command; when the queue is full, records are dropped and
// counted in a record of their own.
//
// Several running copies of the program may share the file: each line is appended in one
// write, and the file is rotated only under its lock, so no copy's lines are lost or cut.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "kx40b_factory/host.hpp"

namespace kx40b::factory {

inline constexpr std::size_t LOG_FILE_LIMIT = 40000;
/// Records waiting for the writer; some seconds of a tester reporting faults at full speed.
inline constexpr std::size_t LOG_QUEUE_LIMIT = 1024;
/// Ends a message cut to fit its line into the file.
inline constexpr std::string_view LOG_CUT_MARK = "\u2026";
/// The log's own records: how many records it dropped.
inline constexpr std::string_view LOGGING_LOG_TARGET = "kx40b_factory_lib::logging";

std::string_view log_level_name(LogLevel level);

/// One log line without its line end, at most `max_size` bytes. Target and message have their
/// control characters escaped (kx40b::escape_controls), so no text can end the line or forge a
/// record; a message that does not fit is cut between two characters (never inside one or inside
/// an escape) and ends in the cut mark.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            LogLevel level, std::string_view message,
                            std::size_t max_size = std::string::npos);

class Logger {
  public:
    struct Options {
        LogLevel max_level = LogLevel::Info;
        std::FILE* console = stdout;  // null: no console output
        std::filesystem::path file;   // empty: no log file
        std::size_t file_limit = LOG_FILE_LIMIT;
        /// Records waiting to be written; those that come while it is full are dropped.
        std::size_t queue_limit = LOG_QUEUE_LIMIT;
        /// How long the destructor lets the writer write what is still queued.
        std::chrono::milliseconds close_wait{1000};
    };

    /// Starts the writer thread (std::system_error when it cannot be started).
    explicit Logger(Options options);
    /// Closes.
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(LogLevel level) const { return level <= max_level_; }
    /// Queues the record; never waits for an output. Any thread.
    void log(LogLevel level, std::string_view target, std::string_view message);
    /// As log, then waits up to `wait` for the record to be written; returns whether it was.
    /// A record not written in time stays queued.
    bool log_within(LogLevel level, std::string_view target, std::string_view message,
                    std::chrono::milliseconds wait);
    /// Waits up to `wait` until every record logged before has been written; returns whether
    /// they were.
    bool flush(std::chrono::milliseconds wait);

    /// Writes what is still queued, waiting no longer than `close_wait`, and ends the writer; a
    /// writer still held then (by the file's lock, or an output that does not take its bytes)
    /// is left behind. Records logged later are not written. Only the first call does anything.
    void close();

    /// The file that holds the records that no longer fit in the current one.
    std::filesystem::path previous_file() const;

  private:
    struct Writer;

    /// The record's sequence number once queued; 0 when it was dropped or is not logged.
    std::uint64_t queue(LogLevel level, std::string_view target, std::string_view message);

    LogLevel max_level_;
    std::shared_ptr<Writer> writer_;  // shared with its thread, which may outlive this object
    std::thread thread_;
};

}  // namespace kx40b::factory
