#pragma once
// The UI's commands, each described once: its name, how it runs and what handles it. The
// dispatcher works from this table alone.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kx40b/device_session.hpp"
#include "kx40b_app_support/find_in_path.hpp"
#include "kx40b_app_support/udev_rule.hpp"
#include "kx40b_factory/args.hpp"
#include "kx40b_factory/host.hpp"
#include "kx40b_factory/json.hpp"
#include "kx40b_factory/tester_connection.hpp"

namespace kx40b::factory {

inline constexpr std::uint8_t PIN_LIMIT = 25;
inline constexpr std::uint8_t MAX_SENSITIVITY = 128;
inline constexpr std::uint8_t MAX_BUZZER = 100;

/// What the commands reach besides the tester connection; tests replace parts of it.
struct BackendDeps {
    /// Finds a program on PATH (used for `can_fix`).
    std::function<std::optional<std::string>(std::string_view)> find_program =
        app_support::find_in_path;
    /// Installs the udev rule through pkexec.
    std::function<kx40b::expected<void, std::string>()> install_udev_rule =
        app_support::install_udev_rule_with_pkexec;
    /// Runs the firmware update; none means the command is unavailable.
    std::function<kx40b::expected<FirmwareVersion, std::string>()> update_firmware;
};

/// What a command's handler works on.
struct CommandContext {
    TesterConnection& connection;
    const BackendDeps& deps;
};

/// At once: answered before the dispatcher returns, on the thread that delivers UI calls.
/// Task: started on a worker thread; it answers when it ends.
enum class Runs { AtOnce, Task };

using CommandBody = void (*)(const CommandContext& context, const args::Reader& args,
                             const Responder& reply);

/// A command that sends one request to the tester and answers once it is acknowledged.
/// Arguments are decoded first, then the session is looked up, then the range check runs.
struct TesterRequest {
    using PayloadReader =
        kx40b::expected<std::vector<std::uint8_t>, std::string> (*)(const args::Reader& args);
    using RangeCheck = std::optional<DeviceError> (*)(std::span<const std::uint8_t> payload);
    using Exchange = kx40b::expected<Json, DeviceError> (*)(const DeviceSession& session,
                                                            Endpoint endpoint,
                                                            std::span<const std::uint8_t> payload);

    Endpoint endpoint;
    /// Reads the request's payload from the call's arguments; none: no arguments, no payload.
    PayloadReader read_payload = nullptr;
    /// Refuses a payload before anything is sent; none: every payload goes.
    RangeCheck check = nullptr;
    /// Sends the request and makes the reply; none: the acknowledgement's payload is dropped
    /// and the reply is null.
    Exchange exchange = nullptr;
};

struct Command {
    std::string_view name;
    Runs runs;
    std::variant<CommandBody, TesterRequest> handler;
};

/// Every command the UI may call.
std::span<const Command> command_table();
/// The row whose name equals `name` byte for byte, if any.
const Command* find_command(std::string_view name);
/// Decodes the arguments and runs the command's handler, which answers `reply`.
void run_command(const Command& command, const CommandContext& context, const Json& args,
                 const Responder& reply);

/// The `firmware_info` reply for the given connection.
Json firmware_info_json(const std::optional<ConnectionInfo>& connection);
/// "none" when KX40B_UPDATE_CHECK turns the check for a new release off, else "boot".
std::string update_check_policy();

}  // namespace kx40b::factory
