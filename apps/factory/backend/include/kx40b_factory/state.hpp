#pragma once
// The backend's shared state: what is connected and the open session.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kx40b/device_session.hpp"
#include "kx40b_factory/host.hpp"
#include "kx40b_factory/json.hpp"

namespace kx40b::factory {

/// The oldest tester firmware that can be updated over USB.
inline constexpr FirmwareVersion FIRMWARE_MIN_USB_UPDATE{1, 2, 0};

struct ConnectionInfo {
    std::string port;
    FirmwareVersion firmware;
    std::optional<std::string> serial_number;

    friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

Json connection_info_json(const ConnectionInfo& info);

namespace connection_state {
struct Disconnected {
    std::optional<std::string> reason;
};
struct Connecting {
    std::optional<std::string> port;
};
struct Connected {
    ConnectionInfo info;
};
}  // namespace connection_state

using ConnectionState = std::variant<connection_state::Disconnected, connection_state::Connecting,
                                     connection_state::Connected>;

Json connection_state_json(const ConnectionState& state);
/// Emits "connection-state" with the state's JSON.
void emit_connection_state(Host& host, const ConnectionState& state);

/// Identifies the event sink a session was opened with, so that a lost link clears the stored
/// session only when that very session was lost.
using SinkId = std::uint64_t;

class AppState {
  public:
    /// The stored session (another reference to it), if any.
    std::optional<DeviceSession> device() const;
    std::optional<ConnectionInfo> connection() const;

    /// Stores a session and its connection information. Returns the session the caller must
    /// close: one it replaced, or `session` itself once the state is shut (nothing is stored).
    std::optional<DeviceSession> set_connection(DeviceSession session, SinkId sink,
                                                ConnectionInfo info);
    /// Empties both slots (connection first) and hands back the session taken out, unclosed.
    std::optional<DeviceSession> clear();
    /// Empties both slots if the stored session is the one opened with `sink` on `port`.
    /// Returns whether it did. The session is only released, never closed.
    bool clear_if_lost(const std::string& port, SinkId sink);
    /// Empties both slots for good: the window is gone, and a session opened after this (by a
    /// connect or a firmware update still running) is handed back to be closed, never stored.
    /// Returns the session taken out, unclosed.
    std::optional<DeviceSession> shut();

  private:
    struct Stored {
        DeviceSession session;
        SinkId sink;
    };
    // Lock order: device_mutex_ before connection_mutex_.
    mutable std::mutex connection_mutex_;
    std::optional<ConnectionInfo> connection_;
    mutable std::mutex device_mutex_;
    std::optional<Stored> device_;
    std::atomic<bool> shut_{false};  // set under device_mutex_
};

/// Tear-down when the main window is destroyed: empties the state and closes the session.
void on_window_destroyed(AppState& state);

}  // namespace kx40b::factory
