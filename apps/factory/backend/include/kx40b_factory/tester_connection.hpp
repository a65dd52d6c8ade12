#pragma once
// The tester connection: the stored session and what the UI is told about it, the opening of
// sessions with event sinks of their own, and the turn that connect, disconnect and the
// firmware update take. The commands and the firmware update share one.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kx40b/device_session.hpp"
#include "kx40b/port_discovery.hpp"
#include "kx40b_factory/host.hpp"
#include "kx40b_factory/state.hpp"

namespace kx40b::factory {

/// What the connection reaches outside itself; tests replace parts of it.
struct ConnectionDeps {
    PortLister list_ports = list_system_ports;
    SessionOpener open_session = [](const std::string& path, EventSink sink) {
        return DeviceSession::open(path, std::move(sink));
    };
};

class TesterConnection {
  public:
    explicit TesterConnection(Host& host, ConnectionDeps deps = {});
    TesterConnection(const TesterConnection&) = delete;
    TesterConnection& operator=(const TesterConnection&) = delete;

    /// The stored session (another reference to it), if any.
    std::optional<DeviceSession> device() const;
    /// The connection as the UI is shown it; none while disconnected.
    std::optional<ConnectionInfo> info() const;

    /// Held by connect, disconnect and the firmware update for their whole run, so that
    /// overlapping calls take turns.
    [[nodiscard]] std::unique_lock<std::mutex> take_turn();

    /// A session just opened, with its version and the identity of its event sink.
    struct Opened {
        DeviceSession session;
        FirmwareVersion version;
        SinkId sink;
    };
    /// Opens a session on `path`, or on the first answering tester when `path` is none; every
    /// port tried gets an event sink of its own.
    kx40b::expected<Opened, DeviceError> open(const std::optional<std::string>& path);

    /// The serial ports, testers first.
    kx40b::expected<std::vector<PortEntry>, DeviceError> ports() const;
    /// The serial number listed for `path`; none when it is not listed or the listing fails.
    std::optional<std::string> serial_number_of(const std::string& path) const;

    /// Makes `opened` the connection and tells the UI so. Closes the session it replaced, or
    /// `opened` itself when the window has gone meanwhile. Returns what was stored.
    ConnectionInfo store(const Opened& opened, std::optional<std::string> serial_number);
    /// Takes the stored session and its information out; the session is handed back unclosed.
    std::optional<DeviceSession> take();
    /// Takes the stored session out and closes it. Tells the UI nothing.
    void close();
    /// Sends "connection-state".
    void report(const ConnectionState& state);
    /// The window is gone: empty for good and close the session.
    void shut();

  private:
    Host& host_;
    ConnectionDeps deps_;
    AppState state_;
    std::mutex turn_;
};

}  // namespace kx40b::factory
