/*
 * Turns backend values into JSON for the frontend: firmware versions, measured pin pairs, device
 * events and serial port entries. device_event_json dispatches on the event variant and wraps each
 * kind that carries data as a "kind" plus "payload" object, sharing one pair-list builder between
 * static and mechanical button measurements. dump_json gives the compact text of any of these.
 */
#include "kx40b_factory/json.hpp"

namespace kx40b::factory {

std::string dump_json(const Json& value) {
    // Indent -1 gives one line with no added whitespace. ensure_ascii off keeps non-ASCII text as
    // UTF-8. The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing, so a
    // bad byte in a string cannot stop serialization.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json firmware_version_json(const FirmwareVersion& v) {
    return Json{{"major", v.major}, {"minor", v.minor}, {"patch", v.patch}};
}

Json measure_pair_json(const MeasurePair& p) {
    // States are sent by name through pin_state_name, and the voltage drop is kept in both
    // directions, a to b and b to a.
    return Json{{"pin_a", p.pin_a},       {"state_a", pin_state_name(p.state_a)},
                {"pin_b", p.pin_b},       {"state_b", pin_state_name(p.state_b)},
                {"vdrop_ab", p.vdrop_ab}, {"vdrop_ba", p.vdrop_ba}};
}

namespace {

Json pairs_json(const std::vector<MeasurePair>& pairs) {
    Json arr = Json::array();
    for (const auto& p : pairs) arr.push_back(measure_pair_json(p));
    return arr;
}

Json with_payload(const char* kind, Json payload) {
    return Json{{"kind", kind}, {"payload", std::move(payload)}};
}

}  // namespace

Json device_event_json(const DeviceEvent& event) {
    return std::visit(
        [](const auto& e) -> Json {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::Insert>) {
                // Insert, Remove and CalibDone carry nothing, so they have no "payload" key at
                // all.
                return Json{{"kind", "insert"}};
            } else if constexpr (std::is_same_v<T, ev::Remove>) {
                return Json{{"kind", "remove"}};
            } else if constexpr (std::is_same_v<T, ev::CalibDone>) {
                return Json{{"kind", "calib_done"}};
            } else if constexpr (std::is_same_v<T, ev::StaticMeasure>) {
                return with_payload("static_measure", Json{{"pairs", pairs_json(e.pairs)}});
            } else if constexpr (std::is_same_v<T, ev::ButtonMech>) {
                return with_payload("button_mech", Json{{"pairs", pairs_json(e.pairs)}});
            } else if constexpr (std::is_same_v<T, ev::ButtonCap>) {
                Json pins = Json::array();
                for (const auto& p : e.pins) {
                    pins.push_back(Json{{"pin", p.pin}, {"state", pin_state_name(p.state)}});
                }
                return with_payload("button_cap", Json{{"pins", std::move(pins)}});
            } else if constexpr (std::is_same_v<T, ev::Ack>) {
                return with_payload("ack", Json{{"endpoint", endpoint_json_name(e.code)}});
            } else {
                Json data = Json::array();
                for (auto b : e.payload) data.push_back(b);
                return with_payload("unknown",
                                    Json{{"endpoint", e.cmd}, {"data", std::move(data)}});
            }
        },
        event);
}

Json port_entry_json(const PortEntry& port) {
    // A missing optional becomes null rather than being left out, so every key is present for the
    // frontend.
    auto opt = [](const auto& v) -> Json { return v ? Json(*v) : Json(nullptr); };
    return Json{{"path", port.path},
                {"vid", opt(port.vid)},
                {"pid", opt(port.pid)},
                {"serial_number", opt(port.serial_number)},
                {"manufacturer", opt(port.manufacturer)},
                {"product", opt(port.product)},
                {"interface", opt(port.interface)},
                {"is_kx40b", port.is_kx40b}};
}

}  // namespace kx40b::factory
