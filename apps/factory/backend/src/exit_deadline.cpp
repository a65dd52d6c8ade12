/*
 * Forces the process to end with a given status if the owner is not destroyed before a deadline.
 * arm starts one waiter thread, and the destructor calls it off and joins it.
 */
#include "kx40b_factory/exit_deadline.hpp"

#include <pthread.h>
#include <unistd.h>

#include <system_error>
#include <utility>

namespace kx40b::factory {

ExitDeadline::ExitDeadline(std::function<void()> last_words) : last_words_(std::move(last_words)) {}

ExitDeadline::~ExitDeadline() {
    {
        std::lock_guard lock(mutex_);
        // done_ is set under the lock so the waiter's predicate sees it and the wait ends before
        // the deadline.
        done_ = true;
    }
    called_off_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool ExitDeadline::arm(std::chrono::milliseconds after, int status) {
    std::lock_guard lock(mutex_);
    // Re-arming keeps the first deadline and status and still reports success.
    if (thread_.joinable()) return true;
    const auto deadline = std::chrono::steady_clock::now() + after;
    try {
        thread_ = std::thread([this, deadline, status] {
            pthread_setname_np(pthread_self(), "kx40b-exit");
            std::unique_lock lock(mutex_);
            if (called_off_.wait_until(lock, deadline, [this] { return done_; })) return;
            lock.unlock();
            if (last_words_) last_words_();
            // Neither destructors nor exit handlers: threads that are still blocked keep
            // everything they use until the process is gone.
            ::_exit(status);
        });
    } catch (const std::system_error&) {
        // Thread creation failed, so nothing is armed.
        return false;
    }
    return true;
}

}  // namespace kx40b::factory
