/*
 * Decodes the payloads of frames from the tester into typed device events. decode_device_event
 * chooses the event by command byte. The parsers read count-prefixed records whose state bytes
 * must be among the known pin states, and they report failures as InvalidPayload errors, which
 * become message text.
 */
#include "kx40b/device_event.hpp"

#include <fmt/format.h>
#include <array>

#include "kx40b/device_error.hpp"

namespace kx40b {

std::optional<PinState> pin_state_from_byte(std::uint8_t b) {
    switch (b) {
        case 0x00:
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x05:
        case 0x10:
        case 0x11:
        case 0x20:
        case 0x21:
            // The byte is cast as it is, so each accepted value must equal its PinState
            // enumerator; any other byte gives nullopt, which callers report as an unknown state.
            return static_cast<PinState>(b);
        default:
            return std::nullopt;
    }
}

std::string_view pin_state_name(PinState s) {
    switch (s) {
        case PinState::NotConnected:
            return "NOT_CONNECTED";
        case PinState::LedA:
            return "LED_A";
        case PinState::LedC:
            return "LED_C";
        case PinState::LedAc:
            return "LED_AC";
        case PinState::Short:
            return "SHORT";
        case PinState::Com:
            return "COM";
        case PinState::But0:
            return "BUT0";
        case PinState::But1:
            return "BUT1";
        case PinState::Tch0:
            return "TCH0";
        case PinState::Tch1:
            return "TCH1";
    }
    return "NOT_CONNECTED";
}

namespace {

kx40b::unexpected<DeviceError> unknown_state(Endpoint code, std::uint8_t b) {
    return kx40b::unexpected(
        DeviceError::invalid_payload(code, fmt::format("unknown pin state {:#04x}", b)));
}

// Checks the count byte against the payload length for records of `record_size` bytes.
std::optional<DeviceError> check_count(Endpoint code, std::span<const std::uint8_t> payload,
                                       std::size_t record_size) {
    // The first payload byte is the record count, so an empty payload has no count at all; a count
    // of at most 255 times the record size cannot overflow.
    if (payload.empty()) return DeviceError::invalid_payload(code, "empty payload");
    const std::size_t count = payload[0];
    const std::size_t got = payload.size() - 1;
    // E.g. count 2 with 6-byte records needs 12 bytes after the count byte, so a 12-byte payload
    // has only 11 and fails with "count 2 implies 12 bytes, got 11"; surplus bytes fail the same
    // way.
    if (got != record_size * count) {
        return DeviceError::invalid_payload(code, fmt::format("count {} implies {} bytes, got {}",
                                                              count, record_size * count, got));
    }
    return std::nullopt;
}

}  // namespace

kx40b::expected<MeasurePair, DeviceError> parse_measure_pair(Endpoint code,
                                                             std::span<const std::uint8_t> r) {
    // Needs at least 6 bytes, which parse_measure_pairs ensures through check_count; bytes 1 and 3
    // are pin states, and bytes 0, 2, 4 and 5 are read as signed 8-bit values in MeasurePair's
    // field order.
    const auto state_a = pin_state_from_byte(r[1]);
    if (!state_a) return unknown_state(code, r[1]);
    const auto state_b = pin_state_from_byte(r[3]);
    if (!state_b) return unknown_state(code, r[3]);
    return MeasurePair{static_cast<std::int8_t>(r[0]), *state_a,
                       static_cast<std::int8_t>(r[2]), *state_b,
                       static_cast<std::int8_t>(r[4]), static_cast<std::int8_t>(r[5])};
}

kx40b::expected<std::vector<MeasurePair>, DeviceError> parse_measure_pairs(
    Endpoint code, std::span<const std::uint8_t> payload) {
    if (auto err = check_count(code, payload, 6)) return kx40b::unexpected(std::move(*err));
    const std::size_t count = payload[0];
    std::vector<MeasurePair> pairs;
    pairs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto pair = parse_measure_pair(code, payload.subspan(1 + 6 * i, 6));
        // The first bad record fails the whole list; no partial list is returned.
        if (!pair) return kx40b::unexpected(std::move(pair.error()));
        pairs.push_back(*pair);
    }
    return pairs;
}

kx40b::expected<std::vector<PinEntry>, DeviceError> parse_pin_entries(
    std::span<const std::uint8_t> payload) {
    // Errors from this parser are always labelled OnButtonCap, whatever frame carried the payload.
    constexpr Endpoint code = Endpoint::OnButtonCap;
    if (auto err = check_count(code, payload, 2)) return kx40b::unexpected(std::move(*err));
    const std::size_t count = payload[0];
    std::vector<PinEntry> pins;
    pins.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Each 2-byte record is a pin byte followed by its state byte; record i starts at 1 + 2*i,
        // just after the count.
        const std::uint8_t pin = payload[1 + 2 * i];
        const std::uint8_t state = payload[2 + 2 * i];
        const auto s = pin_state_from_byte(state);
        if (!s) return unknown_state(code, state);
        pins.push_back({static_cast<std::int8_t>(pin), *s});
    }
    return pins;
}

kx40b::expected<DeviceEvent, std::string> decode_device_event(const Frame& frame) {
    // The command is matched whatever the frame's ack byte is.
    switch (frame.cmd) {
        case 0x03:
            return DeviceEvent{ev::Insert{}};
        case 0x0B:
            return DeviceEvent{ev::Remove{}};
        case 0x0C:
            return DeviceEvent{ev::CalibDone{}};
        case 0x05:
        case 0x07: {
            const auto code = static_cast<Endpoint>(frame.cmd);
            auto pairs = parse_measure_pairs(code, frame.payload);
            // A malformed payload turns the whole frame into an error string, never a partial
            // event.
            if (!pairs) return kx40b::unexpected(pairs.error().message());
            if (code == Endpoint::OnStaticMes) {
                return DeviceEvent{ev::StaticMeasure{std::move(*pairs)}};
            }
            return DeviceEvent{ev::ButtonMech{std::move(*pairs)}};
        }
        case 0x09: {
            auto pins = parse_pin_entries(frame.payload);
            if (!pins) return kx40b::unexpected(pins.error().message());
            return DeviceEvent{ev::ButtonCap{std::move(*pins)}};
        }
        default:
            break;
    }
    // Any other command that names an endpoint (0x00..0x0F or 0xFF) becomes an acknowledgement of
    // it; other bytes give Unknown with the raw payload.
    if (auto e = endpoint_from_byte(frame.cmd)) return DeviceEvent{ev::Ack{*e}};
    return DeviceEvent{ev::Unknown{frame.cmd, frame.payload}};
}

std::string FirmwareVersion::to_string() const {
    return fmt::format("V{}.{}.{}", major, minor, patch);
}

std::string hex_dump(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    if (bytes.empty()) return out;
    // Each byte takes two hex digits, with a space between bytes, so n bytes take 3n-1 characters:
    // {0x0A, 0xFF} gives "0A FF". The empty check above keeps 3*0-1 from wrapping.
    out.resize(bytes.size() * 3 - 1);
    std::size_t o = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out[o++] = ' ';
        out[o++] = DIGITS[bytes[i] >> 4];
        out[o++] = DIGITS[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace kx40b
