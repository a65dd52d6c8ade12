/*
 * Holds the current tester session, the sink that reports its events, and its connection info,
 * each part under its own mutex, and turns connection states into "connection-state" events.
 * Sessions that are replaced or removed are handed back to the caller, which closes them outside
 * the locks. Where both locks are held at once, the device lock is taken first; clear takes them
 * one after the other. After shut, set_connection stores nothing.
 */
#include "kx40b_factory/state.hpp"

namespace kx40b::factory {

Json connection_info_json(const ConnectionInfo& info) {
    return Json{{"port", info.port},
                {"firmware", firmware_version_json(info.firmware)},
                {"serial_number", info.serial_number ? Json(*info.serial_number) : Json(nullptr)}};
}

Json connection_state_json(const ConnectionState& state) {
    return std::visit(
        [](const auto& s) -> Json {
            using T = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<T, connection_state::Disconnected>) {
                // Only the Disconnected and Connecting states have optional fields; each is added
                // only when set.
                Json j{{"state", "disconnected"}};
                if (s.reason) j["reason"] = *s.reason;
                return j;
            } else if constexpr (std::is_same_v<T, connection_state::Connecting>) {
                Json j{{"state", "connecting"}};
                if (s.port) j["port"] = *s.port;
                return j;
            } else {
                return Json{{"state", "connected"}, {"info", connection_info_json(s.info)}};
            }
        },
        state);
}

void emit_connection_state(Host& host, const ConnectionState& state) {
    host.emit("connection-state", connection_state_json(state));
}

std::optional<DeviceSession> AppState::device() const {
    std::lock_guard lock(device_mutex_);
    if (!device_) return std::nullopt;
    return device_->session;
}

std::optional<ConnectionInfo> AppState::connection() const {
    std::lock_guard lock(connection_mutex_);
    return connection_;
}

std::optional<DeviceSession> AppState::set_connection(DeviceSession session, SinkId sink,
                                                      ConnectionInfo info) {
    std::optional<DeviceSession> replaced;
    {
        std::lock_guard lock(device_mutex_);
        // Once shut, nothing new is stored: the session given is handed straight back for the
        // caller to close.
        if (shut_) return session;
        // The session being replaced is moved out and returned, not closed here.
        if (device_) replaced = std::move(device_->session);
        device_ = Stored{std::move(session), sink};
    }
    {
        std::lock_guard lock(connection_mutex_);
        // Skips the info if shut ran between the two locks, so no information outlives shut.
        if (!shut_) connection_ = std::move(info);
    }
    return replaced;
}

// Clears the info before the session, each under its own lock; with nothing stored it returns
// nullopt.
std::optional<DeviceSession> AppState::clear() {
    {
        std::lock_guard lock(connection_mutex_);
        connection_.reset();
    }
    std::lock_guard lock(device_mutex_);
    if (!device_) return std::nullopt;
    std::optional<DeviceSession> taken = std::move(device_->session);
    device_.reset();
    return taken;
}

bool AppState::clear_if_lost(const std::string& port, SinkId sink) {
    std::optional<Stored> taken;
    {
        std::lock_guard device_lock(device_mutex_);
        // Clears only when both the sink and the port match, so a loss reported by an older
        // session on the same port leaves a newer connection alone.
        if (!device_ || device_->sink != sink || device_->session.path() != port) return false;
        {
            // Taken inside the device lock, keeping the device-then-connection order used
            // throughout.
            std::lock_guard connection_lock(connection_mutex_);
            connection_.reset();
        }
        taken = std::move(device_);
        device_.reset();
    }
    // `taken` is released here, outside both locks.
    return true;
}

std::optional<DeviceSession> AppState::shut() {
    std::optional<DeviceSession> taken;
    {
        std::lock_guard lock(device_mutex_);
        shut_ = true;
        if (device_) taken = std::move(device_->session);
        device_.reset();
    }
    // After the flag, so that a set_connection half-way through stores no information either.
    std::lock_guard lock(connection_mutex_);
    connection_.reset();
    return taken;
}

void on_window_destroyed(AppState& state) {
    // The returned session is closed here, after shut has released both locks.
    if (auto session = state.shut()) session->close();
}

}  // namespace kx40b::factory
