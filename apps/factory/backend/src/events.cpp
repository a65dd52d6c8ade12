/*
 * Turns device session events into host notifications and readable text. forward_device_event
 * dispatches each SessionEvent variant: raw frames become a JSON record with the re-encoded bytes,
 * a hex dump and a one-line description from describe_frame, but only when something listens.
 * Device events and errors are emitted, and a disconnect also clears the port's state and emits
 * the disconnected connection state. build_event_sink binds that dispatch to one port and to a
 * sink id handed out by next_sink_id.
 */
#include "kx40b_factory/events.hpp"

#include <fmt/format.h>
#include <atomic>
#include <chrono>

#include "kx40b/protocol.hpp"
#include "kx40b/utf8.hpp"

namespace kx40b::factory {

namespace {

// Known endpoints use their JSON name; any other byte becomes a hex label, e.g. 0x1F gives
// "EP_0x1F".
std::string code_name(std::uint8_t cmd) {
    if (auto e = endpoint_from_byte(cmd)) return std::string(endpoint_json_name(*e));
    return fmt::format("EP_0x{:02X}", cmd);
}

// Any value other than NO_ACK and ACK_REQUEST is labelled ACK_CONFIRMATION.
std::string_view ack_name(std::uint8_t ack) {
    switch (ack) {
        case NO_ACK:
            return "NO_ACK";
        case ACK_REQUEST:
            return "ACK_REQUEST";
        default:
            return "ACK_CONFIRMATION";
    }
}

std::string join_pairs(const std::vector<MeasurePair>& pairs) {
    std::string out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto& p = pairs[i];
        if (i != 0) out += "; ";
        // Each pair prints both pins with their states and both drop values multiplied by 20 as
        // millivolts, e.g. vdrop_ab 3 and vdrop_ba 4 give "60/80 mV"; pairs are separated by "; ".
        out += fmt::format("{} {} <-> {} {} {}/{} mV", p.pin_a, pin_state_name(p.state_a), p.pin_b,
                           pin_state_name(p.state_b), p.vdrop_ab * 20, p.vdrop_ba * 20);
    }
    return out;
}

}  // namespace

// Request and ID-confirmation cases are tried first; everything else goes through the device-event
// decoder, with a hex dump as the fallback.
std::string describe_frame(std::uint8_t cmd, std::uint8_t ack,
                           std::span<const std::uint8_t> payload) {
    const std::string head = fmt::format("{} ({})", code_name(cmd), ack_name(ack));
    const auto endpoint = endpoint_from_byte(cmd);

    if (endpoint && ack == ACK_REQUEST) {
        if (*endpoint == Endpoint::Id) return head + " ping";
        // A configuration request shorter than two bytes skips this case and falls through to the
        // decoder.
        if (*endpoint == Endpoint::Cfg && payload.size() >= 2) {
            return fmt::format("{} sensitivity={} buzzer={}", head, payload[0], payload[1]);
        }
        if (*endpoint == Endpoint::MesButtonCap) {
            return fmt::format("{} pins [{}]", head, fmt::join(payload, ", "));
        }
    }
    if (endpoint && ack == ACK_CONFIRMATION && *endpoint == Endpoint::Id) {
        // An ID reply of at least 8 bytes starting with MODEL_TAG carries the firmware version in
        // bytes 5 to 7; any other ID reply is shown as text through utf8_lossy.
        if (payload.size() >= 8 &&
            std::equal(MODEL_TAG.begin(), MODEL_TAG.end(), payload.begin())) {
            const FirmwareVersion v{payload[5], payload[6], payload[7]};
            return fmt::format("{} KX40B {}", head, v.to_string());
        }
        return fmt::format("{} {}", head,
                           utf8_lossy(std::string_view(
                               reinterpret_cast<const char*>(payload.data()), payload.size())));
    }

    // The decoder takes a Frame, so the payload is copied into one.
    const Frame frame{cmd, ack, std::vector<std::uint8_t>(payload.begin(), payload.end())};
    auto decoded = decode_device_event(frame);
    auto data_text = [&] {
        return payload.empty() ? head : fmt::format("{} data {}", head, hex_dump(payload));
    };
    // An undecodable frame shows just the head when its payload is empty, else the head plus a hex
    // dump.
    if (!decoded) return data_text();
    return std::visit(
        [&](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ev::StaticMeasure> ||
                          std::is_same_v<T, ev::ButtonMech>) {
                return fmt::format("{} {} pair(s): {}", head, e.pairs.size(), join_pairs(e.pairs));
            } else if constexpr (std::is_same_v<T, ev::ButtonCap>) {
                std::string items;
                for (std::size_t i = 0; i < e.pins.size(); ++i) {
                    if (i != 0) items += "; ";
                    items += fmt::format("{} {}", e.pins[i].pin, pin_state_name(e.pins[i].state));
                }
                return fmt::format("{} {} pin(s): {}", head, e.pins.size(), items);
            } else if constexpr (std::is_same_v<T, ev::Ack>) {
                // An Ack event gets the " ack" suffix only when the frame is a confirmation.
                return ack == ACK_CONFIRMATION ? head + " ack" : head;
            } else if constexpr (std::is_same_v<T, ev::Unknown>) {
                return data_text();
            } else {
                // Any other decoded event type is described by the head alone.
                return head;
            }
        },
        *decoded);
}

std::uint64_t unix_millis_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before the epoch gives a negative count, which is clamped to 0 for the unsigned
    // result.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Json raw_frame_json(const session_event::Frame& frame, std::uint64_t ts_ms) {
    // The frame is re-encoded so the log carries the full encoded bytes, not just the payload.
    const auto bytes = encode_frame(Frame{frame.cmd, frame.ack, frame.payload});
    Json arr = Json::array();
    for (auto b : bytes) arr.push_back(b);
    // A dir of 0 is logged as tx and any other value as rx.
    return Json{{"dir", frame.dir == 0 ? "tx" : "rx"},
                {"ts", ts_ms},
                {"bytes", std::move(arr)},
                {"hex", hex_dump(bytes)},
                {"decoded", describe_frame(frame.cmd, frame.ack, frame.payload)}};
}

void forward_device_event(Host& host, AppState& state, const std::string& port, SinkId sink,
                          SessionEvent event) {
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, session_event::Frame>) {
                // Rebuilding, dumping and describing every frame costs more than the frame's
                // own event, and the operator UI does not listen to the frame log.
                if (host.listens(RAW_FRAME_EVENT)) {
                    host.emit(RAW_FRAME_EVENT, raw_frame_json(e, unix_millis_now()));
                }
            } else if constexpr (std::is_same_v<T, session_event::Device>) {
                host.emit("device-event", device_event_json(e.event));
            } else if constexpr (std::is_same_v<T, session_event::Error>) {
                host.log(LogLevel::Warn, EVENTS_LOG_TARGET,
                         fmt::format("[{}] {}", port, e.message));
                host.emit("device-error", Json{{"message", e.message}});
            } else {
                host.log(LogLevel::Warn, EVENTS_LOG_TARGET,
                         fmt::format("[{}] disconnected: {}", port, e.reason));
                // The port's state is cleared, keyed by this sink's id, before the disconnected
                // state is emitted.
                state.clear_if_lost(port, sink);
                emit_connection_state(host, connection_state::Disconnected{e.reason});
            }
        },
        event);
}

// The first id is 1, and the atomic increment gives concurrent callers different ids.
SinkId next_sink_id() {
    static std::atomic<SinkId> next{1};
    return next.fetch_add(1);
}

EventSink build_event_sink(Host& host, AppState& state, std::string port, SinkId sink) {
    // host and state are captured by reference and must outlive the sink; the port string is moved
    // into it.
    return make_event_sink([&host, &state, port = std::move(port), sink](SessionEvent event) {
        forward_device_event(host, state, port, sink, std::move(event));
    });
}

}  // namespace kx40b::factory
