#pragma once
// The backend: the dispatcher of the UI's commands over the tester connection.

#include <memory>
#include <string_view>

#include "kx40b_factory/command_table.hpp"
#include "kx40b_factory/host.hpp"
#include "kx40b_factory/json.hpp"
#include "kx40b_factory/tester_connection.hpp"

namespace kx40b::factory {

class Backend {
  public:
    Backend(Host& host, std::shared_ptr<TesterConnection> connection, BackendDeps deps = {});
    /// With a connection of its own, on the system's serial ports.
    explicit Backend(Host& host, BackendDeps deps = {});
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    /// Dispatches one UI call. Returns false for a name that is not a command (nothing else
    /// happens then). Never blocks: every command that does not answer at once runs as a task
    /// that answers `reply` exactly once.
    bool invoke(std::string_view command, const Json& args, const Responder& reply);

    /// The main window is gone: empty the state and close the session.
    void window_destroyed();

  private:
    Host& host_;
    std::shared_ptr<TesterConnection> connection_;
    BackendDeps deps_;
    CommandContext context_;
};

}  // namespace kx40b::factory
