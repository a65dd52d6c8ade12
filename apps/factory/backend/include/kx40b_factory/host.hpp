#pragma once
// How the backend reaches the desktop shell: events to the UI, log records, background tasks,
// and the reply channel of one UI call. The program implements it on the shell; tests record.

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "kx40b_app_support/log.hpp"
#include "kx40b_factory/json.hpp"

namespace kx40b::factory {

/// One scale of levels for the backend and the integration functions' records.
using LogLevel = app_support::LogLevel;

class Host {
  public:
    virtual ~Host() = default;
    /// Whether anything receives `event` now: an event nobody listens to is dropped on the
    /// way, so its payload need not be made. Any thread; never blocks.
    virtual bool listens(std::string_view event) const = 0;
    /// Sends an event to every window. Never blocks; a failure is dropped. The payload is
    /// handed on, not copied.
    virtual void emit(std::string_view event, Json payload) = 0;
    /// Hands a record to the log. Any thread; never waits for the log's outputs (the tester's
    /// reader thread logs its warnings).
    virtual void log(LogLevel level, std::string_view target, std::string_view message) = 0;
    /// Runs `task` on a worker thread; blocking work is allowed there.
    virtual void spawn(std::function<void()> task) = 0;
};

/// The reply channel of one call. Copies share one channel, which is answered at most once:
/// later answers are ignored.
class Responder {
  public:
    using Send = std::function<void(bool ok, Json value)>;

    explicit Responder(Send send) : state_(std::make_shared<State>(std::move(send))) {}

    void resolve(Json value) const { answer(true, std::move(value)); }
    void reject(Json value) const { answer(false, std::move(value)); }
    bool answered() const { return state_->done.load(); }

  private:
    struct State {
        explicit State(Send s) : send(std::move(s)) {}
        Send send;
        std::atomic<bool> done{false};
    };

    void answer(bool ok, Json value) const {
        if (state_->done.exchange(true)) return;
        state_->send(ok, std::move(value));
    }

    std::shared_ptr<State> state_;
};

}  // namespace kx40b::factory
