#pragma once
// The end of the program once its window has gone. The tear-down after the window waits for
// the running tasks and threads; one that is blocked for ever (a read of a FIFO that nobody
// writes) must not keep the program alive, so the process ends at a deadline all the same.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kx40b::factory {

class ExitDeadline {
  public:
    /// `last_words` runs on the deadline's own thread just before the process ends: a log
    /// record, say. It must not wait for anything that a blocked thread may hold.
    explicit ExitDeadline(std::function<void()> last_words);
    /// Calls the deadline off (the tear-down ended in time) and waits for its thread.
    ~ExitDeadline();
    ExitDeadline(const ExitDeadline&) = delete;
    ExitDeadline& operator=(const ExitDeadline&) = delete;

    /// From now on the process ends with `status` once `after` has passed, unless this object
    /// has gone by then. The end runs no destructor, so nothing that a blocked thread still
    /// uses goes away under it. Arming again does nothing. Returns false when no thread could
    /// be started (the tear-down then waits as long as it takes).
    bool arm(std::chrono::milliseconds after, int status);

  private:
    std::function<void()> last_words_;
    std::mutex mutex_;
    std::condition_variable called_off_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace kx40b::factory
