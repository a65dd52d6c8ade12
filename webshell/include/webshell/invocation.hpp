#pragma once
// One call of __SHELL__.invoke from the page, handed to the host program to answer.

#include <functional>
#include <memory>
#include <string>

#include "webshell/json.hpp"

namespace webshell {

/// A handle on one pending call. Copies share the call; it can be moved to and answered from
/// any thread. The first answer wins, later answers are ignored. A call whose last handle goes
/// away unanswered is rejected, so the page's promise always settles.
class Invocation {
  public:
    /// Receives the answer exactly once: ok = resolve, !ok = reject.
    using Answer = std::function<void(bool ok, Json value)>;

    Invocation(std::string command, Json args, Answer answer);

    const std::string& command() const;
    const Json& args() const;
    void resolve(Json value) const;
    void reject(Json value) const;
    bool answered() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace webshell
