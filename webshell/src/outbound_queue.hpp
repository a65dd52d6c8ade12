#pragma once
// The one queue through which answers and events travel to the page, so they arrive in the
// order they were produced, whichever thread produced them.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace webshell {

class OutboundQueue {
  public:
    /// `wake` asks the GTK thread to drain the queue. It is called from the pushing thread,
    /// once per batch: when a message arrives and no drain is pending.
    explicit OutboundQueue(std::function<void()> wake);

    /// Appends a message; never waits for the draining thread. Dropped after close().
    void push(std::string message);
    /// Takes every queued message, oldest first; the next push wakes again.
    std::vector<std::string> take_all();
    /// Drops what is queued and refuses further messages (the page is gone for good).
    void close();

  private:
    std::function<void()> wake_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
    bool wake_pending_ = false;
    bool closed_ = false;
};

}  // namespace webshell
