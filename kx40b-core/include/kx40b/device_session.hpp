#pragma once
// One open connection to a tester: a reader thread decoding what arrives, identification, and
// one request at a time with a bounded wait for its reply.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kx40b/device_error.hpp"
#include "kx40b/device_event.hpp"
#include "kx40b/expected.hpp"
#include "kx40b/frame.hpp"
#include "kx40b/protocol.hpp"
#include "kx40b/serial_port.hpp"

namespace kx40b {

namespace session_event {
/// A frame seen on the wire: dir 0 = written by the host, 1 = received.
struct Frame {
    std::uint8_t dir = 0;
    std::uint8_t cmd = 0;
    std::uint8_t ack = 0;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Frame&, const Frame&) = default;
};
struct Device {
    DeviceEvent event;
    friend bool operator==(const Device&, const Device&) = default;
};
/// A frame error or an undecodable payload, as its message text.
struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};
/// The link is gone; the reader thread has stopped.
struct Lost {
    std::string reason;
    friend bool operator==(const Lost&, const Lost&) = default;
};
}  // namespace session_event

using SessionEvent = std::variant<session_event::Frame, session_event::Device, session_event::Error,
                                  session_event::Lost>;

/// Receives a session's events; may be called from the requesting thread and the reader thread
/// at the same time, never with a session lock held.
using EventSink = std::shared_ptr<const std::function<void(SessionEvent)>>;

template <class F>
EventSink make_event_sink(F&& f) {
    return std::make_shared<const std::function<void(SessionEvent)>>(std::forward<F>(f));
}

/// Opens the port for a session. Tests replace it to run a session over an in-memory port.
using PortOpener =
    std::function<kx40b::expected<std::unique_ptr<PortIo>, DeviceError>(const std::string& path)>;

/// Settings of a session; the defaults are the tester's.
struct SessionOptions {
    /// A frame left incomplete while the line stays quiet this long is dropped as noise.
    std::chrono::milliseconds frame_gap = FRAME_GAP;
};

struct SessionShared;

class DeviceSession {
  public:
    struct Opened;

    /// Opens the port, starts the reader thread and identifies the tester (three attempts).
    static kx40b::expected<Opened, DeviceError> open(const std::string& path, EventSink sink);
    /// As `open`, through a given port opener and with the given settings.
    static kx40b::expected<Opened, DeviceError> open_with(const std::string& path, EventSink sink,
                                                          const PortOpener& opener,
                                                          SessionOptions options = {});

    /// Sends `Id` with the model tag and reads the firmware version from the echo.
    kx40b::expected<FirmwareVersion, DeviceError> identify() const;
    /// Sends one request and waits up to the reply timeout for its acknowledgement's payload.
    kx40b::expected<std::vector<std::uint8_t>, DeviceError> request(
        Endpoint code, std::span<const std::uint8_t> payload = {}) const;
    /// Marks the session closed, joins the reader thread (detaches it on the reader thread) and
    /// closes the port, so that it can be opened again while copies of the session remain. A
    /// lost link closes the port as well, before the loss is reported.
    void close() const;

    const std::string& path() const;
    bool is_closed() const;

    /// Sessions compare equal when they share the same connection.
    friend bool operator==(const DeviceSession& a, const DeviceSession& b) {
        return a.shared_ == b.shared_;
    }

    explicit DeviceSession(std::shared_ptr<SessionShared> shared) : shared_(std::move(shared)) {}

  private:
    std::shared_ptr<SessionShared> shared_;
};

struct DeviceSession::Opened {
    DeviceSession session;
    FirmwareVersion version;
};

}  // namespace kx40b
