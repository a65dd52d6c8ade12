#include "outbound_queue.hpp"

#include <utility>

namespace webshell {

OutboundQueue::OutboundQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void OutboundQueue::push(std::string message) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        messages_.push_back(std::move(message));
        wake = !wake_pending_;
        wake_pending_ = true;
    }
    // Outside the lock: the wake-up may run the drain at once on this thread.
    if (wake) wake_();
}

std::vector<std::string> OutboundQueue::take_all() {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
    return std::exchange(messages_, {});
}

void OutboundQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    messages_.clear();
}

}  // namespace webshell
