#include "kx40b_factory/logging.hpp"

#include <fmt/format.h>
#include <ctime>
#include <system_error>

namespace kx40b::factory {

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return "ERROR";
        case LogLevel::Warn:
            return "WARN";
        case LogLevel::Info:
            return "INFO";
        case LogLevel::Debug:
            return "DEBUG";
        case LogLevel::Trace:
            return "TRACE";
    }
    return "INFO";
}

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            LogLevel level, std::string_view message) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target,
                       log_level_name(level), message);
}

Logger::Logger(Options options) : options_(std::move(options)) {
    if (options_.file.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(options_.file.parent_path(), ec);
    file_ = std::fopen(options_.file.c_str(), "ae");
    if (file_ != nullptr) {
        std::fseek(file_, 0, SEEK_END);
        const long size = std::ftell(file_);
        file_size_ = size > 0 ? static_cast<std::size_t>(size) : 0;
    }
}

Logger::~Logger() {
    if (file_ != nullptr) std::fclose(file_);
}

std::filesystem::path Logger::previous_file() const {
    auto p = options_.file;
    p.replace_extension(".old.log");
    return p;
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    std::string line = format_log_line(std::chrono::system_clock::now(), target, level, message);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    if (options_.console != nullptr) {
        std::fwrite(line.data(), 1, line.size(), options_.console);
        std::fflush(options_.console);
    }
    write_file(line);
}

void Logger::write_file(const std::string& line) {
    if (file_ == nullptr) return;
    // Keep the file under its limit: when the next line would not fit, the current file
    // becomes the previous one (replacing an older one) and a new file starts.
    if (file_size_ > 0 && file_size_ + line.size() > options_.file_limit) {
        std::fclose(file_);
        file_ = nullptr;
        std::error_code ec;
        std::filesystem::rename(options_.file, previous_file(), ec);
        file_ = std::fopen(options_.file.c_str(), "we");
        file_size_ = 0;
        if (file_ == nullptr) return;
    }
    const std::string_view text = line.size() > options_.file_limit
                                      ? std::string_view(line).substr(0, options_.file_limit)
                                      : line;
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
    file_size_ += text.size();
}

}  // namespace kx40b::factory
