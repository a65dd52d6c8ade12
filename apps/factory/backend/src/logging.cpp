#include "kx40b_factory/logging.hpp"

#include "kx40b/file_io.hpp"
#include "kx40b/unique_fd.hpp"
#include "kx40b/utf8.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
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
                            LogLevel level, std::string_view message, std::size_t max_size) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::string line =
        fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] ", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    kx40b::escape_controls(target), log_level_name(level));
    const std::size_t mark = LOG_CUT_MARK.size();
    std::size_t cut_at = std::string::npos;  // the last length that leaves room for the mark
    bool cut = false;
    if (line.size() <= max_size) {
        kx40b::for_each_visible_piece(message, [&](std::string_view piece) {
            const std::size_t room = max_size - line.size();
            if (cut_at == std::string::npos && (room < mark || piece.size() > room - mark)) {
                cut_at = line.size();
            }
            if (piece.size() > room) {
                cut = true;
                return false;
            }
            line.append(piece);
            return true;
        });
    }
    if (cut) {
        line.resize(cut_at);
        line.append(LOG_CUT_MARK);
    }
    if (line.size() > max_size) {
        // Not even the head fits (a limit of a few bytes): the head is cut instead.
        std::size_t n = max_size >= mark ? max_size - mark : max_size;
        while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
        line.resize(n);
        if (max_size >= mark) line.append(LOG_CUT_MARK);
    }
    return line;
}

// Everything the writer thread uses. The thread holds a reference of its own, so a writer held
// for ever (an output that never takes its bytes) can be left behind at the end.
struct Logger::Writer {
    explicit Writer(Options o)
        : options(std::move(o)),
          console_fd(options.console != nullptr ? ::fileno(options.console) : -1) {
        options.queue_limit = std::max<std::size_t>(options.queue_limit, 1);
    }

    std::filesystem::path previous_file() const {
        auto p = options.file;
        p.replace_extension(".old.log");
        return p;
    }

    /// The longest line without its line end: with it, the line fits an empty file.
    std::size_t line_limit() const { return options.file_limit > 0 ? options.file_limit - 1 : 0; }

    void run();
    /// Writes one line to both outputs; false when the writer was abandoned meanwhile.
    bool write(std::string_view line);
    bool write_file(std::string_view line);
    bool open_file();
    /// Takes the file's lock, waiting as long as another copy holds it; false when abandoned.
    bool lock_file();

    Options options;
    const int console_fd;
    kx40b::UniqueFd file;  // the log file as last opened; another copy may have rotated it

    std::mutex mutex;
    std::condition_variable wake;      // records queued, or the end
    std::condition_variable progress;  // records written, or the writer ended
    std::deque<std::string> queue;
    std::uint64_t queued = 0;   // sequence number of the last record queued
    std::uint64_t written = 0;  // ... and of the last one written
    std::size_t dropped = 0;    // since the writer last took the queue
    bool closing = false;
    bool abandoned = false;
    bool ended = false;
};

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class FileUnlock {
  public:
    explicit FileUnlock(int fd) : fd_(fd) {}
    ~FileUnlock() { ::flock(fd_, LOCK_UN); }
    FileUnlock(const FileUnlock&) = delete;
    FileUnlock& operator=(const FileUnlock&) = delete;

  private:
    int fd_;
};

}  // namespace

void Logger::Writer::run() {
    if (!options.file.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(options.file.parent_path(), ec);
        open_file();
    }
    std::deque<std::string> batch;
    bool going = true;
    while (going) {
        std::size_t lost = 0;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return !queue.empty() || closing || abandoned; });
            if (abandoned || queue.empty()) break;
            batch.swap(queue);
            // Records are dropped only while the queue is full, so every one in the batch came
            // before the first of them: the count follows the batch.
            lost = std::exchange(dropped, 0);
        }
        for (; going && !batch.empty(); batch.pop_front()) {
            going = write(batch.front());
            if (!going) break;
            {
                std::lock_guard lock(mutex);
                ++written;
            }
            progress.notify_all();
        }
        if (going && lost > 0) {
            std::string line = format_log_line(
                std::chrono::system_clock::now(), LOGGING_LOG_TARGET, LogLevel::Warn,
                fmt::format("{} log records dropped: they came faster than the log was written",
                            lost),
                line_limit());
            line.push_back('\n');
            going = write(line);
        }
    }
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    progress.notify_all();
}

bool Logger::Writer::write(std::string_view line) {
    // A line that fails on an output is lost there; the log has nowhere to report it.
    if (console_fd >= 0) (void)kx40b::write_all(console_fd, line);
    return write_file(line);
}

bool Logger::Writer::open_file() {
    // Never blocks: a FIFO put where the log belongs is not taken as the log.
    file = kx40b::UniqueFd(::open(options.file.c_str(),
                                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                                  0644));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        file.reset();
        return false;
    }
    return true;
}

bool Logger::Writer::lock_file() {
    // Asked for without blocking, so that the end of the program can call the wait off.
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return true;  // a file system without locks: write all the same
        std::unique_lock lock(mutex);
        if (wake.wait_for(lock, pause, [this] { return abandoned; })) return false;
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

bool Logger::Writer::write_file(std::string_view text) {
    if (options.file.empty()) return true;
    // Each round either writes, or moves on to the file now at the path: one that another copy
    // put there by rotating, or one this copy starts by rotating. Rounds are few; the bound
    // only keeps a file system that misbehaves from holding the log.
    for (int round = 0; round < 16; ++round) {
        if (!file && !open_file()) return true;
        if (!lock_file()) return false;
        bool reopen = false;
        {
            const FileUnlock unlock(file.get());
            struct stat ours {};
            struct stat at_path {};
            if (::fstat(file.get(), &ours) != 0) return true;
            if (::stat(options.file.c_str(), &at_path) != 0 || !same_file(ours, at_path)) {
                reopen = true;  // rotated away (or removed) by another copy
            } else if (ours.st_size > 0 &&
                       static_cast<std::size_t>(ours.st_size) + text.size() > options.file_limit) {
                // Full: it becomes the previous file (replacing an older one), and the line
                // goes to a new one.
                std::error_code ec;
                std::filesystem::rename(options.file, previous_file(), ec);
                // A file that cannot be moved aside is emptied, so it stays within its limit.
                if (ec && ::ftruncate(file.get(), 0) != 0) return true;
                reopen = !ec;
            }
            if (!reopen) {
                (void)kx40b::write_all(file.get(), text);  // a log line that fails is lost
                return true;
            }
        }
        file.reset();
    }
    return true;
}

Logger::Logger(Options options)
    : max_level_(options.max_level), writer_(std::make_shared<Writer>(std::move(options))) {
    thread_ = std::thread([writer = writer_] {
        pthread_setname_np(pthread_self(), "kx40b-log");
        writer->run();
    });
}

Logger::~Logger() {
    close();
}

void Logger::close() {
    if (!thread_.joinable()) return;
    Writer& w = *writer_;
    std::unique_lock lock(w.mutex);
    w.closing = true;
    w.wake.notify_all();
    if (w.progress.wait_for(lock, w.options.close_wait, [&w] { return w.ended; })) {
        lock.unlock();
        thread_.join();
        return;
    }
    // Held past its time: the records left are given up, and the thread ends by itself once
    // whatever holds it lets go.
    w.abandoned = true;
    w.wake.notify_all();
    lock.unlock();
    thread_.detach();
}

std::filesystem::path Logger::previous_file() const {
    return writer_->previous_file();
}

std::uint64_t Logger::queue(LogLevel level, std::string_view target, std::string_view message) {
    Writer& w = *writer_;
    // The line is made here, so its time is the record's, and the writer only writes.
    std::string line =
        format_log_line(std::chrono::system_clock::now(), target, level, message, w.line_limit());
    line.push_back('\n');
    std::uint64_t sequence;
    {
        std::lock_guard lock(w.mutex);
        if (w.queue.size() >= w.options.queue_limit) {
            ++w.dropped;
            return 0;
        }
        w.queue.push_back(std::move(line));
        sequence = ++w.queued;
    }
    w.wake.notify_all();
    return sequence;
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message) {
    if (enabled(level)) queue(level, target, message);
}

bool Logger::log_within(LogLevel level, std::string_view target, std::string_view message,
                        std::chrono::milliseconds wait) {
    if (!enabled(level)) return true;
    const std::uint64_t sequence = queue(level, target, message);
    if (sequence == 0) return false;
    Writer& w = *writer_;
    std::unique_lock lock(w.mutex);
    w.progress.wait_for(lock, wait, [&] { return w.written >= sequence || w.ended; });
    return w.written >= sequence;
}

bool Logger::flush(std::chrono::milliseconds wait) {
    Writer& w = *writer_;
    std::unique_lock lock(w.mutex);
    const std::uint64_t last = w.queued;
    w.progress.wait_for(lock, wait, [&] { return w.written >= last || w.ended; });
    return w.written >= last;
}

}  // namespace kx40b::factory
