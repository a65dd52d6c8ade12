#include "kx40b_factory/backend.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>

#include "kx40b_factory/args.hpp"
#include "kx40b_factory/events.hpp"
#include "kx40b_factory/file_commands.hpp"
#include "kx40b_firmware/firmware.hpp"

namespace kx40b::factory {

namespace {

// The table's own copy of the name, which outlives the call.
std::optional<std::string_view> find_command(std::string_view name) {
    const auto* it = std::find(std::begin(COMMAND_NAMES), std::end(COMMAND_NAMES), name);
    if (it == std::end(COMMAND_NAMES)) return std::nullopt;
    return *it;
}

Json connect_error_json(const std::string& message, std::string_view kind,
                        const std::optional<std::string>& path, bool can_fix) {
    // Keys in byte-wise sorted order.
    Json j{{"can_fix", can_fix}, {"kind", kind}, {"message", message}};
    if (path) j["path"] = *path;
    return j;
}

void answer_void(const Responder& reply, const kx40b::expected<void, std::string>& result) {
    if (result) {
        reply.resolve(nullptr);
    } else {
        reply.reject(result.error());
    }
}

}  // namespace

Backend::Backend(Host& host, BackendDeps deps) : host_(host), deps_(std::move(deps)) {}

bool Backend::invoke(std::string_view name, const Json& args, const Responder& reply) {
    const auto found = find_command(name);
    if (!found) return false;
    const std::string_view command = *found;
    if (command == "get_connection") {
        auto info = state_.connection();
        reply.resolve(info ? connection_info_json(*info) : Json(nullptr));
    } else if (command == "firmware_info") {
        reply.resolve(firmware_info());
    } else if (command == "update_check_policy") {
        reply.resolve(update_check_policy());
    } else {
        run_task(command, args, reply);
    }
    return true;
}

void Backend::run_task(std::string_view command, Json args, Responder reply) {
    host_.spawn([this, command, args = std::move(args), reply]() {
        try {
            run_command(command, args, reply);
        } catch (const std::exception& e) {
            reply.reject(fmt::format("command task failed: {}", e.what()));
        } catch (...) {
            reply.reject(std::string("command task failed: unknown error"));
        }
        // Every call gets an answer, even from a body that forgot to give one.
        reply.reject(fmt::format("command {} ended without a reply", command));
    });
}

void Backend::run_command(std::string_view command, const Json& args, const Responder& reply) {
    const args::Reader in(command, args);
    if (command == "connect") return cmd_connect(args, reply);
    if (command == "disconnect") return cmd_disconnect(reply);
    if (command == "list_ports") return cmd_list_ports(reply);

    if (command == "read_text_file") {
        auto path = in.string("path");
        if (!path) return reply.reject(path.error());
        auto text = files::read_text_file(*path);
        return text ? reply.resolve(*text) : reply.reject(text.error());
    }
    if (command == "save_text_file" || command == "append_text_file") {
        auto path = in.string("path");
        if (!path) return reply.reject(path.error());
        auto contents = in.string("contents");
        if (!contents) return reply.reject(contents.error());
        return answer_void(reply, command == "save_text_file"
                                      ? files::save_text_file(*path, *contents)
                                      : files::append_text_file(*path, *contents));
    }
    if (command == "read_file_base64") {
        auto path = in.string("path");
        if (!path) return reply.reject(path.error());
        auto file = files::read_file_base64(*path);
        return file ? reply.resolve(std::move(*file)) : reply.reject(file.error());
    }
    if (command == "install_udev_rule") {
        if (!deps_.install_udev_rule) {
            return reply.reject(
                std::string("installing the udev rule is not available in this build"));
        }
        return answer_void(reply, deps_.install_udev_rule());
    }
    if (command == "update_firmware") {
        if (!deps_.update_firmware) {
            return reply.reject(std::string("the firmware update is not available in this build"));
        }
        auto version = deps_.update_firmware();
        return version ? reply.resolve(firmware_version_json(*version))
                       : reply.reject(version.error());
    }
    cmd_device(command, args, reply);
}

void Backend::cmd_device(std::string_view command, const Json& args, const Responder& reply) {
    const args::Reader in(command, args);
    std::vector<std::uint8_t> payload;
    Endpoint code = Endpoint::Idle;

    // Arguments are decoded before the session is looked up; range checks come after.
    std::function<std::optional<DeviceError>()> check;
    if (command == "mes_button_cap") {
        auto pins = in.byte_list("pins");
        if (!pins) return reply.reject(pins.error());
        payload = std::move(*pins);
        code = Endpoint::MesButtonCap;
        check = [&payload]() -> std::optional<DeviceError> {
            if (payload.empty()) return DeviceError::invalid_argument("pin list is empty");
            for (auto pin : payload) {
                if (pin >= PIN_LIMIT) {
                    return DeviceError::invalid_argument(
                        fmt::format("pin {} out of range 0..{}", pin, PIN_LIMIT));
                }
            }
            // One frame carries at most MAX_PAYLOAD bytes; a longer list cannot be sent.
            if (payload.size() > MAX_PAYLOAD) {
                return DeviceError::invalid_argument(
                    fmt::format("pin list has {} entries, at most {} fit in one request",
                                payload.size(), MAX_PAYLOAD));
            }
            return std::nullopt;
        };
    } else if (command == "set_config") {
        auto sensitivity = in.byte("sensitivity");
        if (!sensitivity) return reply.reject(sensitivity.error());
        auto buzzer = in.byte("buzzer");
        if (!buzzer) return reply.reject(buzzer.error());
        payload = {*sensitivity, *buzzer};
        code = Endpoint::Cfg;
        check = [s = *sensitivity, b = *buzzer]() -> std::optional<DeviceError> {
            if (s > MAX_SENSITIVITY) {
                return DeviceError::invalid_argument(
                    fmt::format("sensitivity {} > {}", s, MAX_SENSITIVITY));
            }
            if (b > MAX_BUZZER) {
                return DeviceError::invalid_argument(fmt::format("buzzer {} > {}", b, MAX_BUZZER));
            }
            return std::nullopt;
        };
    } else {
        static const std::map<std::string_view, Endpoint> PLAIN = {
            {"idle", Endpoint::Idle},
            {"buz_ok", Endpoint::BuzOk},
            {"buz_err", Endpoint::BuzEr},
            {"detect_insert", Endpoint::DetectInsert},
            {"detect_remove", Endpoint::DetectRemove},
            {"mes_static", Endpoint::MesStatic},
            {"mes_button_mech", Endpoint::MesButtonMech},
            {"ping", Endpoint::Id},
        };
        auto it = PLAIN.find(command);
        if (it == PLAIN.end()) {
            return reply.reject(fmt::format("command {} is not implemented", command));
        }
        code = it->second;
    }

    auto session = state_.device();
    if (!session) return reply.reject(DeviceError::not_connected().message());
    if (check) {
        if (auto err = check()) return reply.reject(err->message());
    }
    if (command == "ping") {
        auto version = session->identify();
        return version ? reply.resolve(firmware_version_json(*version))
                       : reply.reject(version.error().message());
    }
    auto result = session->request(code, payload);
    if (!result) return reply.reject(result.error().message());
    reply.resolve(nullptr);
}

void Backend::cmd_list_ports(const Responder& reply) {
    auto ports = scan_ports_with(deps_.list_ports);
    if (!ports) return reply.reject(ports.error().message());
    Json arr = Json::array();
    for (const auto& p : *ports) arr.push_back(port_entry_json(p));
    reply.resolve(std::move(arr));
}

kx40b::expected<Backend::Opened, DeviceError> Backend::open_session(
    const std::optional<std::string>& path) {
    // Each opened port gets a sink of its own; remember which one the winner used.
    std::map<std::string, SinkId> sinks;
    auto make_sink = [&](const std::string& p) {
        const SinkId id = next_sink_id();
        sinks[p] = id;
        return build_event_sink(host_, state_, p, id);
    };
    kx40b::expected<DeviceSession::Opened, DeviceError> opened =
        path ? deps_.open_session(*path, make_sink(*path))
             : auto_connect_with(make_sink, deps_.list_ports, deps_.open_session);
    if (!opened) return kx40b::unexpected(std::move(opened.error()));
    const SinkId id = sinks[opened->session.path()];
    return Opened{std::move(opened->session), opened->version, id};
}

std::optional<std::string> Backend::serial_number_of(const std::string& path) {
    auto ports = scan_ports_with(deps_.list_ports);
    if (!ports) return std::nullopt;
    for (const auto& p : *ports) {
        if (p.path == path) return p.serial_number;
    }
    return std::nullopt;
}

void Backend::cmd_connect(const Json& args, const Responder& reply) {
    const args::Reader in("connect", args);
    auto port = in.optional_string("port");
    if (!port) return reply.reject(port.error());

    std::lock_guard serial(connection_lock_);
    if (auto earlier = state_.clear()) earlier->close();
    emit_connection_state(host_, connection_state::Connecting{*port});

    kx40b::expected<Opened, DeviceError> opened = kx40b::unexpected(DeviceError::not_connected());
    std::optional<std::string> task_failure;
    try {
        opened = open_session(*port);
    } catch (const std::exception& e) {
        task_failure = fmt::format("command task failed: {}", e.what());
    }

    if (!task_failure && opened) {
        ConnectionInfo info{opened->session.path(), opened->version,
                            serial_number_of(opened->session.path())};
        // Closes what it replaced, or this very session when the window has gone meanwhile.
        if (auto to_close = state_.set_connection(opened->session, opened->sink, info)) {
            to_close->close();
        }
        emit_connection_state(host_, connection_state::Connected{info});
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
        if (err.kind == DeviceError::Kind::PermissionDenied) {
            kind = "permission";
            path = err.path();
            can_fix = deps_.find_program && deps_.find_program("pkexec").has_value();
        } else if (err.kind == DeviceError::Kind::NotFound) {
            kind = "not_found";
        }
    }
    emit_connection_state(host_, connection_state::Disconnected{message});
    reply.reject(connect_error_json(message, kind, path, can_fix));
}

void Backend::cmd_disconnect(const Responder& reply) {
    std::lock_guard serial(connection_lock_);
    if (auto session = state_.clear()) session->close();
    emit_connection_state(host_, connection_state::Disconnected{});
    reply.resolve(nullptr);
}

Json Backend::firmware_info() const {
    const auto info = state_.connection();
    const FirmwareVersion bundled = kx40b_bundled_firmware_version();
    Json j{{"bundled", firmware_version_json(bundled)}};
    if (info) j["current"] = firmware_version_json(info->firmware);
    j["update_available"] = info && info->firmware < bundled;
    j["can_self_update"] = info && info->firmware >= FIRMWARE_MIN_USB_UPDATE;
    return j;
}

std::string Backend::update_check_policy() {
    const char* value = std::getenv("KX40B_UPDATE_CHECK");
    if (value != nullptr) {
        const std::string_view v(value);
        if (v == "0" || v == "off" || v == "none") return "none";
    }
    return "boot";
}

void Backend::window_destroyed() {
    on_window_destroyed(state_);
}

}  // namespace kx40b::factory
