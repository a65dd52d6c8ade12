/*
 * Host side of the bootloader's ISP protocol over a HID device. IspPacket builds and encodes
 * command packets, isp_write_report wraps each packet in a report with a 4-byte header, and
 * isp_read_response parses answers from fixed-size reports. isp_flash_image runs the whole
 * sequence on a device from open_isp_device: query the packet size, erase from address 0, send
 * write-memory and then its data in packet-sized reports, and reset. Each read waits for the
 * answer to the command or data phase just sent, so a failure stops the sequence before more is
 * written.
 */
#include "kx40b_app_support/isp.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <thread>

namespace kx40b::app_support {
namespace {

void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t get_u32_le(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::string hex_list(std::span<const std::uint8_t> bytes) {
    return fmt::format("[{:02x}]", fmt::join(bytes, ", "));
}

}  // namespace

std::vector<std::uint8_t> IspPacket::encode() const {
    // Encoded as tag, flags, a zero byte and the parameter count, then each parameter
    // little-endian. flash_erase_region(0x1000, 256) gives 12 bytes: tag, 00, 00, 02, then 00 10
    // 00 00 and 00 01 00 00.
    std::vector<std::uint8_t> out{tag, flags, 0, static_cast<std::uint8_t>(params.size())};
    out.reserve(4 + 4 * params.size());
    for (std::uint32_t p : params) put_u32_le(out, p);
    return out;
}

IspPacket IspPacket::get_property(std::uint32_t property) {
    return {isp_tag::GET_PROPERTY, 0, {property}};
}

IspPacket IspPacket::flash_erase_region(std::uint32_t start, std::uint32_t byte_count) {
    return {isp_tag::FLASH_ERASE_REGION, 0, {start, byte_count}};
}

IspPacket IspPacket::write_memory(std::uint32_t start, std::uint32_t byte_count) {
    return {isp_tag::WRITE_MEMORY, ISP_FLAG_HAS_DATA_PHASE, {start, byte_count}};
}

IspPacket IspPacket::reset() {
    return {isp_tag::RESET, 0, {}};
}

kx40b::expected<IspDevice, std::string> open_isp_device(HidBackend& hid,
                                                        const IspOpenSettings& settings) {
    using Clock = std::chrono::steady_clock;
    // Each attempt enumerates first and keeps only that call's failure. The deadline is checked
    // after an attempt, so even a zero timeout tries once, and the last failure text goes into the
    // timeout error.
    const auto deadline = Clock::now() + settings.timeout;
    while (true) {
        std::string failure;
        if (auto listed = hid.enumerate(0, 0); !listed) {
            failure = fmt::format("HID init failed: {}", listed.error());
        } else if (auto dev = hid.open(ISP_VID, ISP_PID); dev) {
            return std::move(*dev);
        } else {
            failure = fmt::format("cannot open ISP device: {}", dev.error());
        }
        if (Clock::now() >= deadline) {
            return kx40b::unexpected(
                fmt::format("timed out waiting for the ISP bootloader ({:04x}:{:04x}): {}", ISP_VID,
                            ISP_PID, failure));
        }
        // sleep_for resumes after a signal for the time that is left.
        std::this_thread::sleep_for(settings.retry);
    }
}

kx40b::expected<void, std::string> isp_write_report(HidDevice& dev, std::uint8_t report_id,
                                                    std::span<const std::uint8_t> packet) {
    // The length field holds 16 bits, so a packet over 65535 bytes cannot be framed.
    if (packet.size() > 0xFFFF) {
        return kx40b::unexpected(
            fmt::format("HID write failed: packet of {} bytes is too long", packet.size()));
    }
    std::vector<std::uint8_t> report;
    report.reserve(4 + packet.size());
    // The report is the id, a zero byte, the packet length low byte then high byte, and the
    // packet; a 12-byte command gives a 16-byte report.
    report.push_back(report_id);
    report.push_back(0x00);
    report.push_back(static_cast<std::uint8_t>(packet.size() & 0xFF));
    report.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
    report.insert(report.end(), packet.begin(), packet.end());
    // The count the library reports is not checked: hidraw writes a report whole or fails.
    if (auto n = dev.write(report); !n) {
        return kx40b::unexpected(fmt::format("HID write failed: {}", n.error()));
    }
    return {};
}

kx40b::expected<void, std::string> isp_write_command(HidDevice& dev, const IspPacket& packet) {
    return isp_write_report(dev, REPORT_ID_COMMAND, packet.encode());
}

kx40b::expected<IspResponse, std::string> isp_parse_response(
    std::span<const std::uint8_t, ISP_REPORT_SIZE> buffer, std::size_t n) {
    // A count above the buffer size is clamped so later indexing stays inside the buffer.
    n = std::min(n, buffer.size());
    if (n == 0) return kx40b::unexpected(std::string{"no response from ISP device (timeout)"});
    // The length field is taken even from a short read: the buffer is zero beyond n.
    const std::size_t plen = static_cast<std::size_t>(buffer[2]) | (std::size_t{buffer[3]} << 8);
    if (plen == 0) {
        return kx40b::unexpected(std::string{"ISP transaction aborted by device (data abort)"});
    }
    // usable keeps only the header plus the declared packet. For example, n = 64 with plen 12
    // gives usable 16, which is room for two parameters.
    const std::size_t usable = std::min(n, plen + 4);
    // Eight bytes is the report header plus the packet header, which holds the tag and the
    // parameter count.
    if (usable < 8) {
        return kx40b::unexpected(fmt::format("truncated ISP response (n={}, plen={}, raw={})", n,
                                             plen,
                                             hex_list(buffer.first(std::min<std::size_t>(n, 12)))));
    }
    IspResponse response{buffer[4], {}};
    const std::size_t count = buffer[7];
    // Parameters stop at the declared count or at the last whole one inside usable. A cut-off
    // response therefore yields fewer parameters, which the checks below then reject.
    for (std::size_t i = 0; i < count && 12 + 4 * i <= usable; ++i) {
        response.params.push_back(get_u32_le(buffer, 8 + 4 * i));
    }
    return response;
}

kx40b::expected<IspResponse, std::string> isp_read_response(HidDevice& dev,
                                                            std::chrono::milliseconds timeout) {
    std::array<std::uint8_t, ISP_REPORT_SIZE> buffer{};
    auto n = dev.read_timeout(buffer, timeout);
    if (!n) return kx40b::unexpected(fmt::format("HID read failed: {}", n.error()));
    return isp_parse_response(buffer, *n);
}

kx40b::expected<void, std::string> isp_check_generic_response(const IspResponse& response,
                                                              std::string_view step) {
    // Checked in order: tag first, then that a status is present, then that it is zero.
    if (response.tag != isp_tag::GENERIC_RESPONSE) {
        return kx40b::unexpected(
            fmt::format("unexpected response tag {:#04x} to {}", response.tag, step));
    }
    if (response.params.empty())
        return kx40b::unexpected(fmt::format("short response to {}", step));
    if (response.params[0] != 0) {
        return kx40b::unexpected(fmt::format("{} failed, status {}", step, response.params[0]));
    }
    return {};
}

kx40b::expected<void, std::string> isp_check_generic(HidDevice& dev, std::string_view step,
                                                     std::chrono::milliseconds timeout) {
    auto response = isp_read_response(dev, timeout);
    if (!response) return kx40b::unexpected(std::move(response).error());
    return isp_check_generic_response(*response, step);
}

std::size_t isp_packet_size_from(const std::optional<IspResponse>& response) {
    // Falls back to the default when there is no response, another tag, fewer than two parameters,
    // a nonzero status, or a value outside the allowed range. The device's value is used only when
    // every check passes.
    if (!response || response->tag != isp_tag::GET_PROPERTY_RESPONSE ||
        response->params.size() < 2 || response->params[0] != 0) {
        return ISP_DEFAULT_PACKET_SIZE;
    }
    const std::uint32_t value = response->params[1];
    if (value < ISP_MIN_PACKET_SIZE || value > ISP_MAX_PACKET_SIZE) return ISP_DEFAULT_PACKET_SIZE;
    return value;
}

std::size_t isp_query_packet_size(HidDevice& dev, std::chrono::milliseconds timeout) {
    // Never fails: a write or read error just means the default size is used.
    if (!isp_write_command(dev, IspPacket::get_property(ISP_PROPERTY_MAX_PACKET_SIZE))) {
        return ISP_DEFAULT_PACKET_SIZE;
    }
    auto response = isp_read_response(dev, timeout);
    if (!response) return ISP_DEFAULT_PACKET_SIZE;
    return isp_packet_size_from(*response);
}

kx40b::expected<void, std::string> isp_flash_erase_region(HidDevice& dev, std::uint32_t start,
                                                          std::uint32_t byte_count,
                                                          std::chrono::milliseconds timeout) {
    if (auto w = isp_write_command(dev, IspPacket::flash_erase_region(start, byte_count)); !w) {
        return w;
    }
    return isp_check_generic(dev, "flash-erase-region", timeout);
}

kx40b::expected<void, std::string> isp_write_memory(HidDevice& dev, std::uint32_t start,
                                                    std::span<const std::uint8_t> data,
                                                    std::size_t packet_size,
                                                    const IspProgressFn& progress,
                                                    std::chrono::milliseconds timeout) {
    // The write-memory byte count is a 32-bit parameter.
    if (data.size() > 0xFFFFFFFFu) {
        return kx40b::unexpected(fmt::format("image of {} bytes is too large", data.size()));
    }
    const auto count = static_cast<std::uint32_t>(data.size());
    if (auto w = isp_write_command(dev, IspPacket::write_memory(start, count)); !w) return w;
    if (auto c = isp_check_generic(dev, "write-memory command", timeout); !c) return c;
    // A zero packet size would never advance the loop, so every report carries at least 1 byte.
    packet_size = std::max<std::size_t>(packet_size, 1);
    // For example, 300 bytes at packet size 128 go out as 128, 128 and 44, and progress is told
    // 128, 256 and 300.
    for (std::size_t offset = 0; offset < data.size();) {
        const auto chunk = data.subspan(offset, std::min(packet_size, data.size() - offset));
        if (auto w = isp_write_report(dev, REPORT_ID_DATA, chunk); !w) return w;
        offset += chunk.size();
        if (progress) progress(offset);
    }
    // The device answers the data phase once, after all bytes have arrived, so only one status is
    // read here.
    return isp_check_generic(dev, "write-memory data", timeout);
}

kx40b::expected<void, std::string> isp_reset(HidDevice& dev, std::chrono::milliseconds timeout) {
    // Only a failed write of the reset command is returned; the answer to it, or its absence, is
    // ignored.
    if (auto w = isp_write_command(dev, IspPacket::reset()); !w) return w;
    (void)isp_check_generic(dev, "reset", timeout);
    return {};
}

kx40b::expected<void, std::string> isp_flash_image(HidDevice& dev,
                                                   std::span<const std::uint8_t> image,
                                                   std::uint32_t erase_length,
                                                   const IspProgressFn& progress,
                                                   std::chrono::milliseconds timeout) {
    // The packet size is queried before the erase. The erase covers erase_length bytes from 0
    // regardless of the image size, and the image is then written from 0.
    const std::size_t packet_size = isp_query_packet_size(dev, timeout);
    if (auto e = isp_flash_erase_region(dev, 0, erase_length, timeout); !e) return e;
    if (auto w = isp_write_memory(dev, 0, image, packet_size, progress, timeout); !w) return w;
    return isp_reset(dev, timeout);
}

}  // namespace kx40b::app_support
