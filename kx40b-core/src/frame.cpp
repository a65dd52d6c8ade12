/*
 * Builds and parses the tester's wire frames, laid out as a start byte, a big-endian 16-bit
 * length, the command, the payload, an ack byte and a big-endian CRC-16 over command through ack.
 * decode_frames scans a growing receive buffer and leaves an unfinished frame at its front for the
 * next call. decode_after_gap reports that remainder as Incomplete once the line has gone quiet.
 */
#include "kx40b/frame.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cstring>

namespace kx40b {

namespace {

// MSB-first table for polynomial 0x1021: entry i is the register after byte i has been shifted
// through eight steps, so the update loop needs only one lookup per byte.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr auto CRC_TABLE = make_crc_table();

struct EndpointNames {
    Endpoint code;
    std::string_view text;
    std::string_view json;
};

// Entries must stay in code order, because names_of indexes this array by the endpoint's own byte
// value, with 0xFF in the last place.
constexpr std::array<EndpointNames, 17> ENDPOINTS{{
    {Endpoint::Id, "Id", "ID"},
    {Endpoint::Cfg, "Cfg", "CFG"},
    {Endpoint::DetectInsert, "DetectInsert", "DETECT_INSERT"},
    {Endpoint::OnInsert, "OnInsert", "ON_INSERT"},
    {Endpoint::MesStatic, "MesStatic", "MES_STATIC"},
    {Endpoint::OnStaticMes, "OnStaticMes", "ON_STATIC_MES"},
    {Endpoint::MesButtonMech, "MesButtonMech", "MES_BUTTON_MECH"},
    {Endpoint::OnButtonMech, "OnButtonMech", "ON_BUTTON_MECH"},
    {Endpoint::MesButtonCap, "MesButtonCap", "MES_BUTTON_CAP"},
    {Endpoint::OnButtonCap, "OnButtonCap", "ON_BUTTON_CAP"},
    {Endpoint::DetectRemove, "DetectRemove", "DETECT_REMOVE"},
    {Endpoint::OnRemove, "OnRemove", "ON_REMOVE"},
    {Endpoint::OnCalibDone, "OnCalibDone", "ON_CALIB_DONE"},
    {Endpoint::BuzEr, "BuzEr", "BUZ_ER"},
    {Endpoint::BuzOk, "BuzOk", "BUZ_OK"},
    {Endpoint::EnterBoot, "EnterBoot", "ENTER_BOOT"},
    {Endpoint::Idle, "Idle", "IDLE"},
}};

const EndpointNames& names_of(Endpoint e) {
    const auto code = static_cast<std::uint8_t>(e);
    // Codes 0x00..0x0F sit at their own index; 0xFF is last.
    return code <= 0x0F ? ENDPOINTS[code] : ENDPOINTS[16];
}

}  // namespace

std::optional<Endpoint> endpoint_from_byte(std::uint8_t b) {
    if (b <= 0x0F || b == 0xFF) return static_cast<Endpoint>(b);
    return std::nullopt;
}

std::string_view endpoint_text_name(Endpoint e) {
    return names_of(e).text;
}
std::string_view endpoint_json_name(Endpoint e) {
    return names_of(e).json;
}

std::string FrameError::message() const {
    switch (kind) {
        case Kind::CrcMismatch:
            return fmt::format("CRC mismatch (expected {:#06x}, got {:#06x})", expected, got);
        case Kind::InvalidAck:
            return fmt::format("invalid ACK byte {:#04x}", ack);
        case Kind::Incomplete:
            // An expected length of 0 comes from decode_after_gap when fewer than 3 bytes
            // remained, too few to hold the length field.
            if (expected == 0) {
                return fmt::format("incomplete frame (got {} of at least {} bytes)", got,
                                   FRAME_OVERHEAD);
            }
            return fmt::format("incomplete frame (got {} of {} bytes)", got, expected);
    }
    return {};
}

std::uint16_t crc16_ccitt_update(std::uint16_t crc, std::span<const std::uint8_t> data) {
    // The CRC can be chained: feeding data in pieces through successive calls gives the same CRC
    // as one call over all of it.
    for (std::uint8_t b : data) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ b) & 0xFF]);
    }
    return crc;
}

std::uint16_t crc16_ccitt(std::span<const std::uint8_t> data) {
    return crc16_ccitt_update(0xFFFF, data);
}

std::vector<std::uint8_t> encode_frame(const Frame& frame) {
    // The length counts command, payload, ack and the two CRC bytes but not the start byte or
    // length field, so a whole frame is len + 3 bytes; an empty payload gives len 4 and a 7-byte
    // frame.
    const std::size_t len = frame.payload.size() + 4;
    std::vector<std::uint8_t> out;
    out.reserve(frame.payload.size() + FRAME_OVERHEAD);
    out.push_back(FRAME_SYNC);
    out.push_back(static_cast<std::uint8_t>((len >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(len & 0xFF));
    out.push_back(frame.cmd);
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    out.push_back(frame.ack);
    const std::uint16_t crc = crc16_ccitt(std::span(out).subspan(3));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return out;
}

void decode_frames(std::vector<std::uint8_t>& buffer, std::vector<DecodeResult>& out) {
    // Work with a read position and cut the consumed prefix once at the end, so that a
    // buffer holding many frames costs one move rather than one per frame.
    const std::uint8_t* const data = buffer.data();
    const std::size_t size = buffer.size();
    std::size_t pos = 0;

    while (true) {
        const auto* sync = static_cast<const std::uint8_t*>(
            pos < size ? std::memchr(data + pos, FRAME_SYNC, size - pos) : nullptr);
        if (sync == nullptr) {
            pos = size;
            break;
        }
        pos = static_cast<std::size_t>(sync - data);
        const std::size_t avail = size - pos;
        // Fewer than 3 bytes from the start byte cannot show the length yet, so they stay for the
        // next call.
        if (avail < 3) break;

        const std::size_t len = (std::size_t{data[pos + 1]} << 8) | data[pos + 2];
        // A length below 4 cannot hold command, ack and CRC, and a payload above MAX_PAYLOAD is
        // refused; either way this start byte is taken as noise and the scan resumes one byte
        // later.
        if (len < 4 || len - 4 > MAX_PAYLOAD) {
            ++pos;
            continue;
        }
        // A valid length whose bytes have not all arrived stops the scan, and the buffer keeps
        // everything from this start byte; e.g. length 0x0006 needs 9 bytes.
        if (avail < len + 3) break;

        const std::uint8_t* body = data + pos + 3;  // CMD, PAYLOAD, ACK
        const std::size_t body_len = len - 2;
        const std::uint16_t computed = crc16_ccitt(std::span(body, body_len));
        const std::uint16_t received =
            static_cast<std::uint16_t>((std::uint16_t{body[body_len]} << 8) | body[body_len + 1]);
        if (computed != received) {
            out.emplace_back(FrameError::crc_mismatch(computed, received));
            // Only the start byte is skipped, not the claimed length, because with a bad CRC the
            // length may be wrong too and a real frame may start inside.
            ++pos;
            continue;
        }
        const std::uint8_t ack = body[body_len - 1];
        if (ack > ACK_CONFIRMATION) {
            out.emplace_back(FrameError::invalid_ack(ack));
            // The CRC matched, so the length is taken as right and the whole frame is consumed,
            // even though its ack value is rejected.
            pos += len + 3;
            continue;
        }
        Frame f;
        f.cmd = body[0];
        f.ack = ack;
        f.payload.assign(body + 1, body + body_len - 1);
        out.emplace_back(std::move(f));
        pos += len + 3;
    }
    // A single erase removes all consumed bytes; if no start byte remained, pos equals the size
    // and the buffer ends empty.
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
}

std::vector<DecodeResult> decode_frames(std::vector<std::uint8_t>& buffer) {
    std::vector<DecodeResult> out;
    decode_frames(buffer, out);
    return out;
}

void decode_after_gap(std::vector<std::uint8_t>& buffer, std::vector<DecodeResult>& out) {
    decode_frames(buffer, out);
    // What decode_frames leaves is one incomplete candidate, starting with its start byte.
    while (!buffer.empty()) {
        // E.g. a leftover of start byte, 0x00, 0x08 and one more byte gives incomplete(expected
        // 11, got 4).
        const std::size_t expected =
            buffer.size() < 3 ? 0 : ((std::size_t{buffer[1]} << 8) | buffer[2]) + 3;
        out.emplace_back(FrameError::incomplete(static_cast<std::uint16_t>(expected),
                                                static_cast<std::uint16_t>(buffer.size())));
        // Only the start byte is dropped before the rest is rescanned, since a later start byte
        // may begin a complete frame; each pass shortens the buffer, so the loop ends.
        buffer.erase(buffer.begin());
        decode_frames(buffer, out);
    }
}

std::vector<DecodeResult> decode_after_gap(std::vector<std::uint8_t>& buffer) {
    std::vector<DecodeResult> out;
    decode_after_gap(buffer, out);
    return out;
}

}  // namespace kx40b
