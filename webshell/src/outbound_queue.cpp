/*
 * Guards the messages and two flags with one mutex: busy_ makes push wake the drainer only on the
 * idle-to-busy step, and take_all and delivered reset it from whether messages remain.
 */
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
        wake = !busy_;
        busy_ = true;
    }
    // Outside the lock: the wake-up may run the drain at once on this thread.
    if (wake) wake_();
}

std::vector<std::string> OutboundQueue::take_all() {
    std::lock_guard lock(mutex_);
    // An empty batch clears busy_, so the next push calls wake_ again.
    busy_ = !messages_.empty();
    return std::exchange(messages_, {});
}

bool OutboundQueue::delivered() {
    std::lock_guard lock(mutex_);
    busy_ = !messages_.empty();
    return busy_;
}

void OutboundQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    messages_.clear();
}

}  // namespace webshell
