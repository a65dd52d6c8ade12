#pragma once
// Helpers shared by the serial port and session tests: an event recorder, process resource
// counts, and (from the test support) a run of this test binary with privileges dropped.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kx40b/device_session.hpp"
#include "kx40b_test_support/unprivileged.hpp"

namespace kx40b::test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

/// Records every event a session reports, in order, and lets a test wait for one.
class Recorder {
  public:
    EventSink sink() {
        return make_event_sink([this](SessionEvent e) {
            std::function<void(const SessionEvent&)> hook;
            {
                std::lock_guard lock(m_);
                events_.push_back(e);
                hook = hook_;
            }
            cv_.notify_all();
            if (hook) hook(e);
        });
    }

    /// Runs on the reporting thread after the event is recorded.
    void set_hook(std::function<void(const SessionEvent&)> hook) {
        std::lock_guard lock(m_);
        hook_ = std::move(hook);
    }

    std::vector<SessionEvent> events() const {
        std::lock_guard lock(m_);
        return events_;
    }

    void clear() {
        std::lock_guard lock(m_);
        events_.clear();
    }

    /// Waits until `pred` holds for the recorded events.
    bool wait_until(const std::function<bool(const std::vector<SessionEvent>&)>& pred,
                    std::chrono::milliseconds timeout = 2000ms) const {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
    }

    template <class T>
    bool wait_count(std::size_t n, std::chrono::milliseconds timeout = 2000ms) const {
        return wait_until([n](const auto& ev) { return count_of<T>(ev) >= n; }, timeout);
    }

    template <class T>
    static std::size_t count_of(const std::vector<SessionEvent>& ev) {
        std::size_t n = 0;
        for (const auto& e : ev) n += std::holds_alternative<T>(e) ? 1 : 0;
        return n;
    }

    template <class T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (const auto& e : events()) {
            if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
        }
        return out;
    }

  private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::vector<SessionEvent> events_;
    std::function<void(const SessionEvent&)> hook_;
};

/// Events reported on the requesting thread (written frames) and on the reader thread (all
/// else), each in order. The two streams interleave freely: a reply can be reported before the
/// report of its own request.
inline std::pair<std::vector<SessionEvent>, std::vector<SessionEvent>> split_by_thread(
    const std::vector<SessionEvent>& events) {
    std::pair<std::vector<SessionEvent>, std::vector<SessionEvent>> out;
    for (const auto& e : events) {
        const auto* f = std::get_if<session_event::Frame>(&e);
        (f != nullptr && f->dir == 0 ? out.first : out.second).push_back(e);
    }
    return out;
}

inline std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") out.push_back(name);
        }
        ::closedir(d);
    }
    return out;
}

/// Open descriptors of this process (the directory listing's own one included each time).
inline std::size_t fd_count() {
    return dir_entries("/proc/self/fd").size();
}
inline std::size_t thread_count() {
    return dir_entries("/proc/self/task").size();
}

/// The thread count once it holds still: a thread that was just joined lingers in /proc for a
/// moment.
inline std::size_t settled_thread_count() {
    std::size_t n = thread_count();
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::size_t m = thread_count();
        if (m == n) return m;
        n = m;
    }
    return n;
}

/// Waits (briefly) for the thread count to come back down to `baseline`; gives the count.
inline std::size_t thread_count_back_to(std::size_t baseline) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t n = thread_count();
    while (n > baseline && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = thread_count();
    }
    return n;
}

/// Descriptors of this process that refer to `path`, also after it was removed.
inline std::size_t fds_on(const std::string& path) {
    std::size_t n = 0;
    for (const auto& fd : dir_entries("/proc/self/fd")) {
        char target[512];
        const auto len = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
        const std::string t(target, len > 0 ? static_cast<std::size_t>(len) : 0);
        // A pty whose master has gone is listed as deleted.
        if (t == path || t == path + " (deleted)") ++n;
    }
    return n;
}

/// Names of this process's threads.
inline std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    for (const auto& tid : dir_entries("/proc/self/task")) {
        std::ifstream comm("/proc/self/task/" + tid + "/comm");
        std::string name;
        std::getline(comm, name);
        out.push_back(name);
    }
    return out;
}

inline std::size_t reader_threads() {
    std::size_t n = 0;
    for (const auto& name : thread_names()) n += name.rfind("kx40b-reader", 0) == 0 ? 1 : 0;
    return n;
}

}  // namespace kx40b::test
