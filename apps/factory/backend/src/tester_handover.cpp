/*
 * Lets go of the tester when the program is started again, and takes it back afterwards. let_go
 * runs on the host's tasks, holding the connection's turn while it closes the session, and
 * remembers the port. take_back claims that port and asks the backend's "connect" command to
 * reopen it, logging only a failure.
 */
#include "kx40b_factory/tester_handover.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace kx40b::factory {

TesterHandover::TesterHandover(Host& host, Backend& backend,
                               std::shared_ptr<TesterConnection> connection)
    : host_(host), backend_(backend), connection_(std::move(connection)) {}

// done runs after the work, even when it throws a std::exception, so whoever waits on it is not
// left waiting.
void TesterHandover::let_go(std::function<void()> done) {
    host_.spawn([this, done = std::move(done)] {
        try {
            const auto turn = connection_->take_turn();
            const auto info = connection_->info();
            {
                std::lock_guard lock(mutex_);
                // Set to nullopt when nothing is connected, so a take_back after such a let_go
                // does nothing.
                port_ = info ? std::optional(info->port) : std::nullopt;
            }
            if (info) {
                connection_->close();
                connection_->report(connection_state::Disconnected{});
                host_.log(LogLevel::Info, "kx40b_factory_lib",
                          fmt::format("let go of the tester on {} for the program started again",
                                      info->port));
            }
        } catch (const std::exception& e) {
            host_.log(LogLevel::Error, "kx40b_factory_lib",
                      fmt::format("letting go of the tester failed: {}", e.what()));
        }
        done();
    });
}

void TesterHandover::take_back() {
    std::optional<std::string> port;
    {
        std::lock_guard lock(mutex_);
        // Exchanged under the lock, so a remembered port is taken back at most once.
        port = std::exchange(port_, std::nullopt);
    }
    if (!port) return;
    host_.log(LogLevel::Info, "kx40b_factory_lib",
              fmt::format("taking the tester on {} back", *port));
    Responder reply([this, path = *port](bool ok, Json value) {
        if (ok) return;
        // An error value that is an object gives its "message", or its whole text when it has
        // none; any other value is logged as text.
        const auto message =
            value.is_object() ? value.value("message", value.dump()) : value.dump();
        host_.log(LogLevel::Warn, "kx40b_factory_lib",
                  fmt::format("could not take the tester on {} back: {}", path, message));
    });
    backend_.invoke("connect", Json{{"port", *port}}, reply);
}

}  // namespace kx40b::factory
