#pragma once
// Worker threads for command tasks. The pool grows whenever no worker is idle, so a slow task
// (a connect, a firmware update) never holds up a quick one; idle workers leave after a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kx40b::factory {

class TaskPool {
  public:
    explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
    ~TaskPool();  // waits for the running tasks
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void spawn(std::function<void()> task);

    std::size_t thread_count() const;

  private:
    void worker();

    const std::chrono::milliseconds idle_timeout_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_done_;
    std::deque<std::function<void()>> queue_;
    std::size_t idle_ = 0;
    std::size_t threads_ = 0;
    bool stopping_ = false;
};

}  // namespace kx40b::factory
