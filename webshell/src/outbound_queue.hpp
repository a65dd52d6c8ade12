#pragma once
// The one queue through which answers and events travel to the page, so they arrive in the
// order they were produced, whichever thread produced them. At most one delivery is on its way
// to the page at a time: what is produced meanwhile waits and goes in the next delivery, so a
// busy page gets one script call for a whole burst instead of a backlog of one call per message.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace webshell {

class OutboundQueue {
  public:
    /// `wake` asks the GTK thread to drain the queue. It is called from the pushing thread when
    /// a message arrives while the queue is idle: no drain pending, no delivery in flight.
    explicit OutboundQueue(std::function<void()> wake);

    /// Appends a message; never waits for the draining thread. Dropped after close().
    void push(std::string message);
    /// Takes every queued message, oldest first. A non-empty batch is in flight until
    /// delivered(); an empty one leaves the queue idle, so the next push wakes again.
    std::vector<std::string> take_all();
    /// The page has run the batch in flight. True when messages arrived meanwhile: the caller
    /// drains again now (no wake-up comes for them). False leaves the queue idle.
    bool delivered();
    /// Drops what is queued and refuses further messages (the page is gone for good).
    void close();

  private:
    std::function<void()> wake_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
    bool busy_ = false;  // a drain is pending or a delivery is in flight
    bool closed_ = false;
};

}  // namespace webshell
