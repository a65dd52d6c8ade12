#pragma once
// The tester around a restart of the program: let go, so that the new program can take it (the
// port is held exclusively), and taken back on the same port when the new program did not start.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kx40b_factory/backend.hpp"
#include "kx40b_factory/host.hpp"
#include "kx40b_factory/tester_connection.hpp"

namespace kx40b::factory {

class TesterHandover {
  public:
    TesterHandover(Host& host, Backend& backend, std::shared_ptr<TesterConnection> connection);
    TesterHandover(const TesterHandover&) = delete;
    TesterHandover& operator=(const TesterHandover&) = delete;

    /// On a worker: after a connect, disconnect or firmware update under way, closes the
    /// session, remembering its port, and tells the UI the tester is disconnected; then calls
    /// `done`, also when nothing was connected.
    void let_go(std::function<void()> done);
    /// Connects again, as the UI's connect does, to the port let go last; nothing when none was.
    void take_back();

  private:
    Host& host_;
    Backend& backend_;
    std::shared_ptr<TesterConnection> connection_;
    std::mutex mutex_;
    std::optional<std::string> port_;
};

}  // namespace kx40b::factory
