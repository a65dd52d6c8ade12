#pragma once
// Transport to the tester's ROM ISP bootloader (NXP MCU bootloader framing over USB HID).
// Every call blocks; every failure is a ready message text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx40b/expected.hpp"
#include "kx40b/protocol.hpp"
#include "kx40b_app_support/hid.hpp"

namespace kx40b::app_support {

inline constexpr std::uint16_t ISP_VID = kx40b::TESTER_VID;
inline constexpr std::uint16_t ISP_PID = 0x0021;

inline constexpr std::uint8_t REPORT_ID_COMMAND = 1;
inline constexpr std::uint8_t REPORT_ID_DATA = 2;
/// Size of the buffer an input report is read into.
inline constexpr std::size_t ISP_REPORT_SIZE = 64;

inline constexpr std::chrono::milliseconds ISP_OPEN_TIMEOUT{20'000};
inline constexpr std::chrono::milliseconds ISP_OPEN_RETRY{200};
inline constexpr std::chrono::milliseconds ISP_RESPONSE_TIMEOUT{5000};

inline constexpr std::size_t ISP_DEFAULT_PACKET_SIZE = 32;
inline constexpr std::size_t ISP_MIN_PACKET_SIZE = 16;
inline constexpr std::size_t ISP_MAX_PACKET_SIZE = 60;

namespace isp_tag {
inline constexpr std::uint8_t FLASH_ERASE_REGION = 0x02;
inline constexpr std::uint8_t WRITE_MEMORY = 0x04;
inline constexpr std::uint8_t GET_PROPERTY = 0x07;
inline constexpr std::uint8_t RESET = 0x0B;
inline constexpr std::uint8_t GENERIC_RESPONSE = 0xA0;
inline constexpr std::uint8_t GET_PROPERTY_RESPONSE = 0xA7;
}  // namespace isp_tag

/// Command flag: a data phase follows the command.
inline constexpr std::uint8_t ISP_FLAG_HAS_DATA_PHASE = 0x01;
/// Property tag of the bootloader's maximum packet size.
inline constexpr std::uint32_t ISP_PROPERTY_MAX_PACKET_SIZE = 11;

/// A command packet: tag, flags, a reserved 0, the parameter count, then u32 LE parameters.
struct IspPacket {
    std::uint8_t tag = 0;
    std::uint8_t flags = 0;
    std::vector<std::uint32_t> params;

    std::vector<std::uint8_t> encode() const;

    static IspPacket get_property(std::uint32_t property);
    static IspPacket flash_erase_region(std::uint32_t start, std::uint32_t byte_count);
    static IspPacket write_memory(std::uint32_t start, std::uint32_t byte_count);
    static IspPacket reset();
};

/// A response packet. The first parameter, when present, is the status (0 = success).
struct IspResponse {
    std::uint8_t tag = 0;
    std::vector<std::uint32_t> params;

    friend bool operator==(const IspResponse&, const IspResponse&) = default;
};

struct IspOpenSettings {
    std::chrono::milliseconds timeout = ISP_OPEN_TIMEOUT;
    std::chrono::milliseconds retry = ISP_OPEN_RETRY;
};

using IspDevice = std::unique_ptr<HidDevice>;

/// Waits for the bootloader (vendor 1fc9, product 0021) and opens it. The first try is
/// immediate; tries repeat `retry` apart until one succeeds or a try fails at or after
/// `timeout` from the start.
kx40b::expected<IspDevice, std::string> open_isp_device(HidBackend& hid,
                                                        const IspOpenSettings& settings = {});

/// Sends one output report: report id, 0, packet length (u16 LE), the packet, unpadded.
kx40b::expected<void, std::string> isp_write_report(HidDevice& dev, std::uint8_t report_id,
                                                    std::span<const std::uint8_t> packet);

/// Sends a command packet as a command report.
kx40b::expected<void, std::string> isp_write_command(HidDevice& dev, const IspPacket& packet);

/// Parses one input report as read into a zero-filled 64-byte buffer; `n` is the count read.
kx40b::expected<IspResponse, std::string> isp_parse_response(
    std::span<const std::uint8_t, ISP_REPORT_SIZE> buffer, std::size_t n);

/// Reads and parses one input report.
kx40b::expected<IspResponse, std::string> isp_read_response(
    HidDevice& dev, std::chrono::milliseconds timeout = ISP_RESPONSE_TIMEOUT);

/// Requires a successful generic response to `step` (named in the messages) on the device.
kx40b::expected<void, std::string> isp_check_generic(
    HidDevice& dev, std::string_view step,
    std::chrono::milliseconds timeout = ISP_RESPONSE_TIMEOUT);

/// The same check on a response already read.
kx40b::expected<void, std::string> isp_check_generic_response(const IspResponse& response,
                                                              std::string_view step);

/// Data packet size from the answer to the maximum-packet-size query: the reported value when
/// the answer is a successful get-property response carrying a value from 16 to 60, else 32.
std::size_t isp_packet_size_from(const std::optional<IspResponse>& response);

/// Asks the bootloader for its maximum packet size and applies `isp_packet_size_from`;
/// a failed write or read counts as no answer. Never fails.
std::size_t isp_query_packet_size(HidDevice& dev,
                                  std::chrono::milliseconds timeout = ISP_RESPONSE_TIMEOUT);

/// Erases `byte_count` bytes from `start`: step "flash-erase-region".
kx40b::expected<void, std::string> isp_flash_erase_region(
    HidDevice& dev, std::uint32_t start, std::uint32_t byte_count,
    std::chrono::milliseconds timeout = ISP_RESPONSE_TIMEOUT);

/// Called after each data packet with the bytes written so far.
using IspProgressFn = std::function<void(std::size_t bytes_written)>;

/// Writes `data` at `start`: the write-memory command (step "write-memory command"), the data
/// packets of at most `packet_size` bytes back to back with no read between them, then the
/// final generic response (step "write-memory data").
kx40b::expected<void, std::string> isp_write_memory(
    HidDevice& dev, std::uint32_t start, std::span<const std::uint8_t> data,
    std::size_t packet_size, const IspProgressFn& progress = {},
    std::chrono::milliseconds timeout = ISP_RESPONSE_TIMEOUT);

/// Resets the chip. Only a failed write is an error: the response, if any, is read and its
/// outcome ignored, since the chip may reset before it answers.
kx40b::expected<void, std::string> isp_reset(
    HidDevice& dev, std::chrono::milliseconds timeout = ISP_RESPONSE_TIMEOUT);

/// The whole flash of an image at address 0 on an open bootloader: the packet-size query, the
/// erase of `erase_length` bytes, the write of `image` with `progress` after each data packet,
/// and the reset. Fails with the first failing step's text; a reset that draws no answer is a
/// success. The caller still owns (and closes) the device.
kx40b::expected<void, std::string> isp_flash_image(
    HidDevice& dev, std::span<const std::uint8_t> image, std::uint32_t erase_length,
    const IspProgressFn& progress = {}, std::chrono::milliseconds timeout = ISP_RESPONSE_TIMEOUT);

}  // namespace kx40b::app_support
