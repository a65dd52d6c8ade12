/*
 * Implements the test host and its call helper. Every Host callback appends a record under the one
 * mutex and wakes changed_, so wait_for_events can block until a predicate over the events holds.
 * spawn counts each task and then hands it to a real TaskPool. Call gives each invocation a
 * responder that captures the shared state by pointer, so answers still land and wake a waiter
 * even after the Call object is gone. call ties the two together for one command.
 */
#include "recording_host.hpp"

namespace kx40b::factory::testing {

// unheard_ holds only the events switched off, so an event is heard unless it is named there. The
// std::less<> comparator lets a string_view be looked up without building a string.
bool RecordingHost::listens(std::string_view event) const {
    std::lock_guard lock(mutex_);
    return !unheard_.contains(event);
}

void RecordingHost::set_listening(std::string_view event, bool listening) {
    std::lock_guard lock(mutex_);
    if (listening) {
        unheard_.erase(std::string(event));
    } else {
        unheard_.emplace(event);
    }
}

// The payload is kept as compact JSON text, so tests compare plain strings.
void RecordingHost::emit(std::string_view event, Json payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), dump_json(payload)});
    // This wakes wait_for_events, which checks its predicate again under the lock.
    changed_.notify_all();
}

void RecordingHost::log(LogLevel level, std::string_view target, std::string_view message) {
    std::lock_guard lock(mutex_);
    logs_.push_back({level, std::string(target), std::string(message)});
    changed_.notify_all();
}

// The counter goes up under the lock, but the pool takes the task after the lock is released. A
// task that emits or logs at once therefore never waits on mutex_ held by this call.
void RecordingHost::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        ++spawned_;
    }
    pool_.spawn(std::move(task));
}

std::vector<Emitted> RecordingHost::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Emitted> RecordingHost::events_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Emitted> out;
    for (const auto& e : events_) {
        if (e.event == name) out.push_back(e);
    }
    return out;
}

std::vector<LogLine> RecordingHost::logs() const {
    std::lock_guard lock(mutex_);
    return logs_;
}

bool RecordingHost::wait_for_events(const std::function<bool(const std::vector<Emitted>&)>& pred,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any wait, so a condition that already holds returns true at
    // once; false means the timeout passed first.
    return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
}

// The listening choices and the spawn count are kept.
void RecordingHost::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    logs_.clear();
}

int RecordingHost::spawned() const {
    std::lock_guard lock(mutex_);
    return spawned_;
}

Call::Call()
    : shared_(std::make_shared<Shared>()), responder_([s = shared_](bool ok, Json value) {
          std::lock_guard lock(s->mutex);
          s->answers.push_back({ok, dump_json(value)});
          s->cv.notify_all();
      }) {}

std::optional<Answer> Call::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    // Only the first answer is returned; answers() shows whether a responder answered more than
    // once.
    if (!shared_->cv.wait_for(lock, timeout, [&] { return !shared_->answers.empty(); })) {
        return std::nullopt;
    }
    return shared_->answers.front();
}

int Call::answers() const {
    std::lock_guard lock(shared_->mutex);
    return static_cast<int>(shared_->answers.size());
}

// The result is nullopt both when invoke refuses the command and when no answer comes within
// wait's default five seconds.
std::optional<Answer> call(Backend& backend, std::string_view command, std::string_view args_json) {
    Call c;
    if (!backend.invoke(command, Json::parse(args_json), c.responder())) return std::nullopt;
    return c.wait();
}

}  // namespace kx40b::factory::testing
