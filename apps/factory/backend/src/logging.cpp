#include "kx40b_factory/logging.hpp"

#include "kx40b/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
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
    open_file();
}

Logger::~Logger() = default;

std::filesystem::path Logger::previous_file() const {
    auto p = options_.file;
    p.replace_extension(".old.log");
    return p;
}

std::string Logger::line(LogLevel level, std::string_view target, std::string_view message) const {
    std::string text = format_log_line(std::chrono::system_clock::now(), target, level, message);
    text.push_back('\n');
    return text;
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    const std::string text = line(level, target, message);
    std::lock_guard lock(mutex_);
    write(text);
}

bool Logger::log_within(LogLevel level, std::string_view target, std::string_view message,
                        std::chrono::milliseconds wait) {
    if (!enabled(level)) return true;
    const std::string text = line(level, target, message);
    std::unique_lock lock(mutex_, wait);
    if (!lock.owns_lock()) return false;
    write(text);
    return true;
}

void Logger::write(std::string_view text) {
    if (options_.console != nullptr) {
        std::fwrite(text.data(), 1, text.size(), options_.console);
        std::fflush(options_.console);
    }
    write_file(text);
}

bool Logger::open_file() {
    // Never blocks: a FIFO put where the log belongs is not taken as the log.
    file_ = kx40b::UniqueFd(
        ::open(options_.file.c_str(),
               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
    struct stat st {};
    if (!file_ || ::fstat(file_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        file_.reset();
        return false;
    }
    return true;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Holds the file's lock; another copy of the program may wait for it.
class FileLock {
  public:
    explicit FileLock(int fd) : fd_(fd) {
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { ::flock(fd_, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};

}  // namespace

void Logger::write_file(std::string_view text) {
    if (options_.file.empty()) return;
    if (text.size() > options_.file_limit) text = text.substr(0, options_.file_limit);
    // Each round either writes, or moves on to the file now at the path: one that another copy
    // put there by rotating, or one this copy starts by rotating. Rounds are few; the bound
    // only keeps a file system that misbehaves from holding the log.
    for (int round = 0; round < 16; ++round) {
        if (!file_ && !open_file()) return;
        bool reopen = false;
        {
            const FileLock lock(file_.get());
            struct stat ours {};
            struct stat at_path {};
            if (::fstat(file_.get(), &ours) != 0) return;
            if (::stat(options_.file.c_str(), &at_path) != 0 || !same_file(ours, at_path)) {
                reopen = true;  // rotated away (or removed) by another copy
            } else if (ours.st_size > 0 &&
                       static_cast<std::size_t>(ours.st_size) + text.size() > options_.file_limit) {
                // Full: it becomes the previous file (replacing an older one), and the line
                // goes to a new one.
                std::error_code ec;
                std::filesystem::rename(options_.file, previous_file(), ec);
                // A file that cannot be moved aside is emptied, so it stays within its limit.
                if (ec && ::ftruncate(file_.get(), 0) != 0) return;
                reopen = !ec;
            }
            if (!reopen) {
                (void)kx40b::write_all(file_.get(), text);  // a log line that fails is lost
                return;
            }
        }
        file_.reset();
    }
}

}  // namespace kx40b::factory
