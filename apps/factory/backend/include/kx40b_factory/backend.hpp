#pragma once
// The backend: the UI's 22 commands over the application state and the tester link.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kx40b/port_discovery.hpp"
#include "kx40b_app_support/find_in_path.hpp"
#include "kx40b_app_support/udev_rule.hpp"
#include "kx40b_factory/host.hpp"
#include "kx40b_factory/json.hpp"
#include "kx40b_factory/state.hpp"

namespace kx40b::factory {

inline constexpr FirmwareVersion FIRMWARE_MIN_USB_UPDATE{1, 2, 0};

inline constexpr std::uint8_t PIN_LIMIT = 25;
inline constexpr std::uint8_t MAX_SENSITIVITY = 128;
inline constexpr std::uint8_t MAX_BUZZER = 100;

/// What the backend reaches outside itself; tests replace parts of it.
struct BackendDeps {
    PortLister list_ports = list_system_ports;
    SessionOpener open_session = [](const std::string& path, EventSink sink) {
        return DeviceSession::open(path, std::move(sink));
    };
    /// Finds a program on PATH (used for `can_fix`).
    std::function<std::optional<std::string>(std::string_view)> find_program =
        app_support::find_in_path;
    /// Installs the udev rule through pkexec.
    std::function<kx40b::expected<void, std::string>()> install_udev_rule =
        app_support::install_udev_rule_with_pkexec;
    /// Runs the firmware update; none means the command is unavailable.
    std::function<kx40b::expected<FirmwareVersion, std::string>()> update_firmware;
};

/// Names of every command the UI may call.
inline constexpr std::string_view COMMAND_NAMES[] = {
    "list_ports",
    "connect",
    "disconnect",
    "get_connection",
    "ping",
    "set_config",
    "detect_insert",
    "detect_remove",
    "mes_static",
    "mes_button_mech",
    "mes_button_cap",
    "buz_ok",
    "buz_err",
    "idle",
    "save_text_file",
    "read_text_file",
    "append_text_file",
    "read_file_base64",
    "firmware_info",
    "update_firmware",
    "install_udev_rule",
    "update_check_policy",
};

class Backend {
  public:
    explicit Backend(Host& host, BackendDeps deps = {});
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    /// Dispatches one UI call. Returns false for a name that is not a command (nothing else
    /// happens then). Never blocks: every command but the three queries runs as a task that
    /// answers `reply` exactly once.
    bool invoke(std::string_view command, const Json& args, const Responder& reply);

    /// The main window is gone: empty the state and close the session.
    void window_destroyed();

    AppState& state() { return state_; }
    Host& host() { return host_; }
    const BackendDeps& deps() const { return deps_; }

    /// Held by connect, disconnect and the firmware update for their whole run, so that
    /// overlapping calls take turns.
    std::mutex& connection_lock() { return connection_lock_; }

    /// Opens a session on `path`, or on the first answering tester when `path` is none, with
    /// event sinks of this backend. Returns the session, its version and its sink identity.
    struct Opened {
        DeviceSession session;
        FirmwareVersion version;
        SinkId sink;
    };
    kx40b::expected<Opened, DeviceError> open_session(const std::optional<std::string>& path);

    /// The serial number listed for `path`, if any.
    std::optional<std::string> serial_number_of(const std::string& path);

    // Command bodies (exposed for the dispatcher and for tests).
    Json firmware_info() const;
    static std::string update_check_policy();

  private:
    void run_task(std::string_view command, Json args, Responder reply);
    void run_command(std::string_view command, const Json& args, const Responder& reply);

    void cmd_connect(const Json& args, const Responder& reply);
    void cmd_disconnect(const Responder& reply);
    void cmd_list_ports(const Responder& reply);
    void cmd_device(std::string_view command, const Json& args, const Responder& reply);

    Host& host_;
    BackendDeps deps_;
    AppState state_;
    std::mutex connection_lock_;
};

}  // namespace kx40b::factory
