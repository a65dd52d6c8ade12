/*
 * Holds the table of every command the UI can call: its name, whether it runs at once or as a
 * task, and its handler, which is either a body or a TesterRequest. find_command looks a row up by
 * name, and run_command wraps the arguments in a Reader and dispatches. A TesterRequest goes
 * through send_to_tester, which reads the payload, fetches the stored session, checks the payload,
 * then exchanges or waits for an acknowledgement. Connect and disconnect hold the connection's
 * turn for their whole run, so they never overlap each other or a firmware update.
 */
#include "kx40b_factory/command_table.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <exception>

#include "kx40b/protocol.hpp"
#include "kx40b_factory/file_commands.hpp"
#include "kx40b_firmware/firmware.hpp"

namespace kx40b::factory {

namespace {

using Payload = kx40b::expected<std::vector<std::uint8_t>, std::string>;

// A success resolves with null; a failure rejects with the message.
void answer_void(const Responder& reply, const kx40b::expected<void, std::string>& result) {
    if (result) {
        reply.resolve(nullptr);
    } else {
        reply.reject(result.error());
    }
}

// ---- the tester's requests ----

Payload pins_payload(const args::Reader& in) {
    return in.byte_list("pins");
}

// The checks run in order: the list must not be empty, each pin must be below PIN_LIMIT, and the
// count must fit one frame; the first failure is reported.
std::optional<DeviceError> pins_in_range(std::span<const std::uint8_t> pins) {
    if (pins.empty()) return DeviceError::invalid_argument("pin list is empty");
    for (auto pin : pins) {
        if (pin >= PIN_LIMIT) {
            return DeviceError::invalid_argument(
                fmt::format("pin {} out of range 0..{}", pin, PIN_LIMIT));
        }
    }
    // One frame carries at most MAX_PAYLOAD bytes; a longer list cannot be sent.
    if (pins.size() > MAX_PAYLOAD) {
        return DeviceError::invalid_argument(fmt::format(
            "pin list has {} entries, at most {} fit in one request", pins.size(), MAX_PAYLOAD));
    }
    return std::nullopt;
}

// Sensitivity is read first, so when both keys are missing only sensitivity is reported; the byte
// order here is what config_in_range indexes.
Payload config_payload(const args::Reader& in) {
    auto sensitivity = in.byte("sensitivity");
    if (!sensitivity) return kx40b::unexpected(sensitivity.error());
    auto buzzer = in.byte("buzzer");
    if (!buzzer) return kx40b::unexpected(buzzer.error());
    return std::vector<std::uint8_t>{*sensitivity, *buzzer};
}

// The payload is [sensitivity, buzzer], as config_payload makes it.
std::optional<DeviceError> config_in_range(std::span<const std::uint8_t> config) {
    // Two bytes are always present here, because the set_config row pairs this check with
    // config_payload, and a payload that failed to read never reaches the check.
    if (config[0] > MAX_SENSITIVITY) {
        return DeviceError::invalid_argument(
            fmt::format("sensitivity {} > {}", config[0], MAX_SENSITIVITY));
    }
    if (config[1] > MAX_BUZZER) {
        return DeviceError::invalid_argument(fmt::format("buzzer {} > {}", config[1], MAX_BUZZER));
    }
    return std::nullopt;
}

// Identification sends its own payload (the model tag) and reads the version from the echo.
kx40b::expected<Json, DeviceError> identify(const DeviceSession& session, Endpoint,
                                            std::span<const std::uint8_t>) {
    // The endpoint and payload handed in are ignored.
    auto version = session.identify();
    if (!version) return kx40b::unexpected(std::move(version.error()));
    return firmware_version_json(*version);
}

// Arguments are read before the session is looked up, so bad arguments are reported even while
// disconnected; the range check comes after, so an out-of-range request while disconnected reports
// "not connected". A row without read_payload sends an empty payload. Every path gives exactly one
// answer.
void send_to_tester(const TesterRequest& request, const CommandContext& context,
                    const args::Reader& in, const Responder& reply) {
    std::vector<std::uint8_t> payload;
    if (request.read_payload) {
        auto read = request.read_payload(in);
        if (!read) return reply.reject(read.error());
        payload = std::move(*read);
    }
    auto session = context.connection.device();
    if (!session) return reply.reject(DeviceError::not_connected().message());
    if (request.check) {
        if (auto err = request.check(payload)) return reply.reject(err->message());
    }
    if (request.exchange) {
        auto answer = request.exchange(*session, request.endpoint, payload);
        // Rows with an exchange answer with its JSON; the others resolve with null once the tester
        // acknowledges.
        return answer ? reply.resolve(std::move(*answer)) : reply.reject(answer.error().message());
    }
    auto acknowledged = session->request(request.endpoint, payload);
    if (!acknowledged) return reply.reject(acknowledged.error().message());
    reply.resolve(nullptr);
}

// ---- the connection ----

Json connect_error_json(const std::string& message, std::string_view kind,
                        const std::optional<std::string>& path, bool can_fix) {
    // Keys in byte-wise sorted order.
    Json j{{"can_fix", can_fix}, {"kind", kind}, {"message", message}};
    // Only permission errors pass a path.
    if (path) j["path"] = *path;
    return j;
}

// A missing or null "port" means the first answering tester. The turn is held until return, and
// the old session is closed before anything is opened.
void connect(const CommandContext& context, const args::Reader& in, const Responder& reply) {
    auto port = in.optional_string("port");
    if (!port) return reply.reject(port.error());

    TesterConnection& connection = context.connection;
    const auto turn = connection.take_turn();
    connection.close();
    connection.report(connection_state::Connecting{*port});

    kx40b::expected<TesterConnection::Opened, DeviceError> opened =
        kx40b::unexpected(DeviceError::not_connected());
    std::optional<std::string> task_failure;
    // Only a std::exception is caught here, so the UI still gets a Disconnected state and a
    // structured error; other exceptions reach Backend's generic catch.
    try {
        opened = connection.open(*port);
    } catch (const std::exception& e) {
        task_failure = fmt::format("command task failed: {}", e.what());
    }

    if (!task_failure && opened) {
        const ConnectionInfo info =
            connection.store(*opened, connection.serial_number_of(opened->session.path()));
        return reply.resolve(connection_info_json(info));
    }

    std::string message;
    std::string_view kind = "other";
    std::optional<std::string> path;
    bool can_fix = false;
    if (task_failure) {
        message = *task_failure;
    } else {
        const DeviceError& err = opened.error();
        message = err.message();
        // Permission errors carry the port path; can_fix is true only when a find_program
        // dependency is set and it finds pkexec.
        if (err.kind == DeviceError::Kind::PermissionDenied) {
            kind = "permission";
            path = err.path();
            can_fix = context.deps.find_program && context.deps.find_program("pkexec").has_value();
        } else if (err.kind == DeviceError::Kind::NotFound) {
            kind = "not_found";
        }
    }
    // The UI is told the state before the call is rejected.
    connection.report(connection_state::Disconnected{message});
    reply.reject(connect_error_json(message, kind, path, can_fix));
}

// Resolves with null even when nothing was connected.
void disconnect(const CommandContext& context, const args::Reader&, const Responder& reply) {
    const auto turn = context.connection.take_turn();
    context.connection.close();
    context.connection.report(connection_state::Disconnected{});
    reply.resolve(nullptr);
}

void get_connection(const CommandContext& context, const args::Reader&, const Responder& reply) {
    const auto info = context.connection.info();
    // This runs at once on the caller's thread; null means disconnected.
    reply.resolve(info ? connection_info_json(*info) : Json(nullptr));
}

void list_ports(const CommandContext& context, const args::Reader&, const Responder& reply) {
    auto ports = context.connection.ports();
    if (!ports) return reply.reject(ports.error().message());
    Json arr = Json::array();
    for (const auto& p : *ports) arr.push_back(port_entry_json(p));
    reply.resolve(std::move(arr));
}

// ---- files ----

using TextWrite = kx40b::expected<void, std::string> (*)(const std::string& path,
                                                         std::string_view contents);

// "path" is checked before "contents", so the first missing key is the one reported.
void write_text(const args::Reader& in, const Responder& reply, TextWrite write) {
    auto path = in.string("path");
    if (!path) return reply.reject(path.error());
    auto contents = in.string("contents");
    if (!contents) return reply.reject(contents.error());
    answer_void(reply, write(*path, *contents));
}

void save_text_file(const CommandContext&, const args::Reader& in, const Responder& reply) {
    write_text(in, reply, files::save_text_file);
}

void append_text_file(const CommandContext&, const args::Reader& in, const Responder& reply) {
    write_text(in, reply, files::append_text_file);
}

void read_text_file(const CommandContext&, const args::Reader& in, const Responder& reply) {
    auto path = in.string("path");
    if (!path) return reply.reject(path.error());
    auto text = files::read_text_file(*path);
    text ? reply.resolve(*text) : reply.reject(text.error());
}

void read_file_base64(const CommandContext&, const args::Reader& in, const Responder& reply) {
    auto path = in.string("path");
    if (!path) return reply.reject(path.error());
    auto file = files::read_file_base64(*path);
    file ? reply.resolve(std::move(*file)) : reply.reject(file.error());
}

// ---- the program and the system ----

void firmware_info(const CommandContext& context, const args::Reader&, const Responder& reply) {
    reply.resolve(firmware_info_json(context.connection.info()));
}

// Builds without an update_firmware dependency reject; otherwise the call resolves with the
// version the dependency returns.
void update_firmware(const CommandContext& context, const args::Reader&, const Responder& reply) {
    if (!context.deps.update_firmware) {
        return reply.reject(std::string("the firmware update is not available in this build"));
    }
    auto version = context.deps.update_firmware();
    version ? reply.resolve(firmware_version_json(*version)) : reply.reject(version.error());
}

void install_udev_rule(const CommandContext& context, const args::Reader&, const Responder& reply) {
    if (!context.deps.install_udev_rule) {
        return reply.reject(std::string("installing the udev rule is not available in this build"));
    }
    answer_void(reply, context.deps.install_udev_rule());
}

void answer_update_check_policy(const CommandContext&, const args::Reader&,
                                const Responder& reply) {
    reply.resolve(update_check_policy());
}

// The table is a static array, so the row pointers find_command returns stay valid for tasks that
// outlive the call. AtOnce rows run on the caller's thread, Task rows on the host's workers.
const Command COMMANDS[] = {
    {"list_ports", Runs::Task, list_ports},
    {"connect", Runs::Task, connect},
    {"disconnect", Runs::Task, disconnect},
    {"get_connection", Runs::AtOnce, get_connection},
    {"ping", Runs::Task, TesterRequest{.endpoint = Endpoint::Id, .exchange = identify}},
    {"set_config", Runs::Task,
     TesterRequest{
         .endpoint = Endpoint::Cfg, .read_payload = config_payload, .check = config_in_range}},
    {"detect_insert", Runs::Task, TesterRequest{.endpoint = Endpoint::DetectInsert}},
    {"detect_remove", Runs::Task, TesterRequest{.endpoint = Endpoint::DetectRemove}},
    {"mes_static", Runs::Task, TesterRequest{.endpoint = Endpoint::MesStatic}},
    {"mes_button_mech", Runs::Task, TesterRequest{.endpoint = Endpoint::MesButtonMech}},
    {"mes_button_cap", Runs::Task,
     TesterRequest{
         .endpoint = Endpoint::MesButtonCap, .read_payload = pins_payload, .check = pins_in_range}},
    {"buz_ok", Runs::Task, TesterRequest{.endpoint = Endpoint::BuzOk}},
    {"buz_err", Runs::Task, TesterRequest{.endpoint = Endpoint::BuzEr}},
    {"idle", Runs::Task, TesterRequest{.endpoint = Endpoint::Idle}},
    {"save_text_file", Runs::Task, save_text_file},
    {"read_text_file", Runs::Task, read_text_file},
    {"append_text_file", Runs::Task, append_text_file},
    {"read_file_base64", Runs::Task, read_file_base64},
    {"firmware_info", Runs::AtOnce, firmware_info},
    {"update_firmware", Runs::Task, update_firmware},
    {"install_udev_rule", Runs::Task, install_udev_rule},
    {"update_check_policy", Runs::AtOnce, answer_update_check_policy},
};

}  // namespace

std::span<const Command> command_table() {
    return COMMANDS;
}

// A linear search that returns the first row whose name matches, or null when none does.
const Command* find_command(std::string_view name) {
    const auto* it = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                  [name](const Command& c) { return c.name == name; });
    return it == std::end(COMMANDS) ? nullptr : it;
}

void run_command(const Command& command, const CommandContext& context, const Json& args,
                 const Responder& reply) {
    // The command name goes into the Reader so that argument errors can name it.
    const args::Reader in(command.name, args);
    if (const auto* body = std::get_if<CommandBody>(&command.handler)) {
        (*body)(context, in, reply);
    } else {
        // Any handler that is not a body is treated as a TesterRequest.
        send_to_tester(std::get<TesterRequest>(command.handler), context, in, reply);
    }
}

Json firmware_info_json(const std::optional<ConnectionInfo>& connection) {
    const FirmwareVersion bundled = kx40b_bundled_firmware_version();
    Json j{{"bundled", firmware_version_json(bundled)}};
    if (connection) j["current"] = firmware_version_json(connection->firmware);
    // With bundled 1.3.0, a tester at 1.2.0 gets update_available and can_self_update both true,
    // one at 1.1.0 gets true and false, and no connection gives false and false with no "current"
    // key.
    j["update_available"] = connection && connection->firmware < bundled;
    j["can_self_update"] = connection && connection->firmware >= FIRMWARE_MIN_USB_UPDATE;
    return j;
}

std::string update_check_policy() {
    // The match is case-sensitive, so "OFF", an unset variable or any other value gives "boot".
    const char* value = std::getenv("KX40B_UPDATE_CHECK");
    if (value != nullptr) {
        const std::string_view v(value);
        if (v == "0" || v == "off" || v == "none") return "none";
    }
    return "boot";
}

}  // namespace kx40b::factory
