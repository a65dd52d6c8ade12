#pragma once
// Decoded tester notifications and their payload records.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kx40b/expected.hpp"
#include "kx40b/frame.hpp"

namespace kx40b {

struct DeviceError;

/// What the tester found on one connector pin.
enum class PinState : std::uint8_t {
    NotConnected = 0x00,
    LedA = 0x01,
    LedC = 0x02,
    LedAc = 0x03,
    Short = 0x04,
    Com = 0x05,
    But0 = 0x10,
    But1 = 0x11,
    Tch0 = 0x20,
    Tch1 = 0x21,
};

std::optional<PinState> pin_state_from_byte(std::uint8_t b);
/// JSON name ("NOT_CONNECTED", "LED_AC", ...).
std::string_view pin_state_name(PinState s);

struct MeasurePair {
    std::int8_t pin_a = 0;
    PinState state_a = PinState::NotConnected;
    std::int8_t pin_b = 0;
    PinState state_b = PinState::NotConnected;
    std::int8_t vdrop_ab = 0;  // units of 20 mV
    std::int8_t vdrop_ba = 0;

    friend bool operator==(const MeasurePair&, const MeasurePair&) = default;
};

struct PinEntry {
    std::int8_t pin = 0;
    PinState state = PinState::NotConnected;

    friend bool operator==(const PinEntry&, const PinEntry&) = default;
};

namespace ev {
struct Insert {
    friend bool operator==(const Insert&, const Insert&) = default;
};
struct Remove {
    friend bool operator==(const Remove&, const Remove&) = default;
};
struct CalibDone {
    friend bool operator==(const CalibDone&, const CalibDone&) = default;
};
struct StaticMeasure {
    std::vector<MeasurePair> pairs;
    friend bool operator==(const StaticMeasure&, const StaticMeasure&) = default;
};
struct ButtonMech {
    std::vector<MeasurePair> pairs;
    friend bool operator==(const ButtonMech&, const ButtonMech&) = default;
};
struct ButtonCap {
    std::vector<PinEntry> pins;
    friend bool operator==(const ButtonCap&, const ButtonCap&) = default;
};
struct Ack {
    Endpoint code = Endpoint::Id;
    friend bool operator==(const Ack&, const Ack&) = default;
};
struct Unknown {
    std::uint8_t cmd = 0;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace ev

using DeviceEvent = std::variant<ev::Insert, ev::Remove, ev::CalibDone, ev::StaticMeasure,
                                 ev::ButtonMech, ev::ButtonCap, ev::Ack, ev::Unknown>;

/// A frame's event, or the text of the `InvalidPayload` error for a payload that cannot be read.
kx40b::expected<DeviceEvent, std::string> decode_device_event(const Frame& frame);

/// Pin-pair list of an `OnStaticMes` / `OnButtonMech` payload: count byte then 6-byte records.
kx40b::expected<std::vector<MeasurePair>, DeviceError> parse_measure_pairs(
    Endpoint code, std::span<const std::uint8_t> payload);
/// One 6-byte record (exactly 6 bytes).
kx40b::expected<MeasurePair, DeviceError> parse_measure_pair(Endpoint code,
                                                             std::span<const std::uint8_t> record);
/// Pin list of an `OnButtonCap` payload: count byte then 2-byte records.
kx40b::expected<std::vector<PinEntry>, DeviceError> parse_pin_entries(
    std::span<const std::uint8_t> payload);

struct FirmwareVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;

    /// "V1.2.0"
    std::string to_string() const;
    friend auto operator<=>(const FirmwareVersion&, const FirmwareVersion&) = default;
};

/// "0A FF": two upper-case hex digits per byte, separated by one space.
std::string hex_dump(std::span<const std::uint8_t> bytes);

}  // namespace kx40b
