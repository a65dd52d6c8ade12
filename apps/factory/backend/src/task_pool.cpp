/*
 * A pool that grows on demand: spawn queues a task, waking an idle worker if there are enough of
 * them, or else starts a detached worker. Workers end after idle_timeout_ with nothing queued. The
 * destructor waits until every worker has ended, and workers stop only on an empty queue, so
 * queued tasks still run first.
 */
#include "kx40b_factory/task_pool.hpp"

#include <pthread.h>

namespace kx40b::factory {

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    all_done_.wait(lock, [this] { return threads_ == 0; });
}

void TaskPool::spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // Example: two idle workers and a queue of two means a wake; a queue of three starts a new
    // thread.
    if (idle_ >= queue_.size()) {
        wake_.notify_one();
        return;
    }
    ++threads_;
    std::thread(&TaskPool::worker, this).detach();
}

std::size_t TaskPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void TaskPool::worker() {
    pthread_setname_np(pthread_self(), "kx40b-task");
    std::unique_lock lock(mutex_);
    while (true) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            const bool woke = wake_.wait_for(lock, idle_timeout_,
                                             [this] { return !queue_.empty() || stopping_; });
            --idle_;
            // A timeout with nothing queued ends this worker, shrinking the pool.
            if (!woke) break;
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // release captures before taking the lock again
        lock.lock();
    }
    --threads_;
    if (threads_ == 0) all_done_.notify_all();
}

}  // namespace kx40b::factory
