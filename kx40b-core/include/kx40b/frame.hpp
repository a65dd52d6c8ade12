#pragma once
// Wire format of the tester protocol: framing, CRC-16 and the protocol codes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kx40b {

inline constexpr std::uint8_t FRAME_SYNC = 0x55;
inline constexpr std::size_t MAX_PAYLOAD = 1020;
/// Start byte + LEN (2) + CMD + ACK + CRC (2).
inline constexpr std::size_t FRAME_OVERHEAD = 7;
inline constexpr std::size_t MAX_FRAME = MAX_PAYLOAD + FRAME_OVERHEAD;

inline constexpr std::uint8_t NO_ACK = 0;
inline constexpr std::uint8_t ACK_REQUEST = 1;
inline constexpr std::uint8_t ACK_CONFIRMATION = 2;

/// Command and notification codes. Codes 0x10..0xFE are not endpoints.
enum class Endpoint : std::uint8_t {
    Id = 0x00,
    Cfg = 0x01,
    DetectInsert = 0x02,
    OnInsert = 0x03,
    MesStatic = 0x04,
    OnStaticMes = 0x05,
    MesButtonMech = 0x06,
    OnButtonMech = 0x07,
    MesButtonCap = 0x08,
    OnButtonCap = 0x09,
    DetectRemove = 0x0A,
    OnRemove = 0x0B,
    OnCalibDone = 0x0C,
    BuzEr = 0x0D,
    BuzOk = 0x0E,
    EnterBoot = 0x0F,
    Idle = 0xFF,
};

std::optional<Endpoint> endpoint_from_byte(std::uint8_t b);
/// Capitalised camel case, as used in error messages ("MesStatic").
std::string_view endpoint_text_name(Endpoint e);
/// Upper snake case, as used in JSON and decoded frame texts ("MES_STATIC").
std::string_view endpoint_json_name(Endpoint e);

struct Frame {
    std::uint8_t cmd = 0;
    std::uint8_t ack = 0;
    std::vector<std::uint8_t> payload;

    friend bool operator==(const Frame&, const Frame&) = default;
};

struct FrameError {
    enum class Kind : std::uint8_t { CrcMismatch, InvalidAck, Incomplete };
    Kind kind = Kind::CrcMismatch;
    // CrcMismatch: the CRC computed over the received bytes and the CRC field as received.
    // Incomplete: the whole frame's size as its LEN field gives it (0 when the line went quiet
    // before the LEN field), and the bytes of it that came.
    std::uint16_t expected = 0;
    std::uint16_t got = 0;
    std::uint8_t ack = 0;  // InvalidAck: the offending acknowledge byte

    static FrameError crc_mismatch(std::uint16_t expected, std::uint16_t got) {
        return {Kind::CrcMismatch, expected, got, 0};
    }
    static FrameError invalid_ack(std::uint8_t ack) { return {Kind::InvalidAck, 0, 0, ack}; }
    static FrameError incomplete(std::uint16_t expected, std::uint16_t got) {
        return {Kind::Incomplete, expected, got, 0};
    }

    std::string message() const;
    friend bool operator==(const FrameError&, const FrameError&) = default;
};

using DecodeResult = std::variant<Frame, FrameError>;

/// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final XOR).
std::uint16_t crc16_ccitt(std::span<const std::uint8_t> data);
std::uint16_t crc16_ccitt_update(std::uint16_t crc, std::span<const std::uint8_t> data);

/// The complete wire bytes of `frame`. The payload length is the caller's to keep in range.
std::vector<std::uint8_t> encode_frame(const Frame& frame);

/// Cuts frames and frame errors off the front of `buffer`; an incomplete frame stays in it.
std::vector<DecodeResult> decode_frames(std::vector<std::uint8_t>& buffer);
/// As above, appending to `out` (lets a caller reuse its result vector).
void decode_frames(std::vector<std::uint8_t>& buffer, std::vector<DecodeResult>& out);

/// `decode_frames` for a line that has gone quiet. The tester sends a frame's bytes together, so
/// a frame still incomplete after a pause never ends: it was noise that looked like a start
/// byte. Each such candidate is reported as `Incomplete` and, like a damaged one, costs its
/// start byte only; the bytes behind it are decoded again, so a frame that came after the
/// noise is still found. Leaves `buffer` empty.
std::vector<DecodeResult> decode_after_gap(std::vector<std::uint8_t>& buffer);
void decode_after_gap(std::vector<std::uint8_t>& buffer, std::vector<DecodeResult>& out);

}  // namespace kx40b
