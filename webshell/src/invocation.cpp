/*
 * Holds the state shared by every copy of an Invocation handle: the command, its arguments and the
 * answer callback. Whichever comes first of resolve, reject or the last handle being destroyed
 * delivers the one answer; anything after that is ignored.
 */
#include "webshell/invocation.hpp"

#include <atomic>

#include <fmt/format.h>

namespace webshell {

struct Invocation::State {
    std::string command;
    Json args;
    Answer answer;
    std::atomic<bool> done{false};

    void settle(bool ok, Json value) {
        // The atomic exchange lets exactly one caller through, even when several threads settle at
        // once.
        if (done.exchange(true)) return;
        // The callback is moved out and the member cleared before it runs, so the state no longer
        // holds it during or after the call.
        Answer send = std::move(answer);
        answer = nullptr;
        if (send) send(ok, std::move(value));
    }

    ~State() {
        // The last handle is gone without an answer: settle the page's promise anyway.
        settle(false, fmt::format("command `{}` ended without an answer", command));
    }
};

Invocation::Invocation(std::string command, Json args, Answer answer)
    : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->args = std::move(args);
    state_->answer = std::move(answer);
}

const std::string& Invocation::command() const {
    return state_->command;
}
const Json& Invocation::args() const {
    return state_->args;
}
void Invocation::resolve(Json value) const {
    state_->settle(true, std::move(value));
}
void Invocation::reject(Json value) const {
    state_->settle(false, std::move(value));
}
bool Invocation::answered() const {
    return state_->done.load();
}

}  // namespace webshell
