#pragma once
// A host that records what the backend emits and logs, and runs tasks on a real pool.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kx40b_factory/backend.hpp"
#include "kx40b_factory/host.hpp"
#include "kx40b_factory/task_pool.hpp"

namespace kx40b::factory::testing {

struct Emitted {
    std::string event;
    std::string payload;  // compact JSON text
};

struct LogLine {
    LogLevel level;
    std::string target;
    std::string message;
};

class RecordingHost : public Host {
  public:
    /// Everything counts as listened to unless `set_listening` said otherwise. Events emitted
    /// all the same are still recorded, so a test sees what the backend did.
    bool listens(std::string_view event) const override;
    void set_listening(std::string_view event, bool listening);
    void emit(std::string_view event, Json payload) override;
    void log(LogLevel level, std::string_view target, std::string_view message) override;
    void spawn(std::function<void()> task) override;

    std::vector<Emitted> events() const;
    std::vector<Emitted> events_named(std::string_view name) const;
    std::vector<LogLine> logs() const;
    /// Waits until `pred` holds over the recorded events, or the timeout passes.
    bool wait_for_events(const std::function<bool(const std::vector<Emitted>&)>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(3)) const;
    void clear();

    /// Tasks spawned so far (calls of `spawn`).
    int spawned() const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Emitted> events_;
    std::vector<LogLine> logs_;
    std::set<std::string, std::less<>> unheard_;
    int spawned_ = 0;
    TaskPool pool_{std::chrono::milliseconds(200)};
};

/// The answer of one call, waited for.
struct Answer {
    bool ok = false;
    std::string value;  // compact JSON text
};

class Call {
  public:
    Call();
    const Responder& responder() const { return responder_; }
    /// The answer, or none when no answer came in time.
    std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    int answers() const;

  private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<Answer> answers;
    };
    std::shared_ptr<Shared> shared_;
    Responder responder_;
};

/// Invokes a command with arguments given as JSON text and waits for its answer.
std::optional<Answer> call(Backend& backend, std::string_view command,
                           std::string_view args_json = "{}");

}  // namespace kx40b::factory::testing
