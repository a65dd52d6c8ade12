#pragma once
// An in-memory stand-in for the tester's ROM ISP bootloader, reachable through the HID
// interface: it decodes the reports a host sends, keeps a flash array, answers as the ROM
// does, and misbehaves on request. For tests and benchmarks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kx40b_app_support/hid.hpp"

namespace kx40b::isp_sim {

/// The commands a host can be answered for, as the transport names its steps.
enum class Step { GetProperty, FlashEraseRegion, WriteMemoryCommand, WriteMemoryData, Reset };

/// How the bootloader answers one step instead of its normal answer.
struct Fault {
    enum class Kind {
        Status,         // normal response shape, with this non-zero status
        ShortResponse,  // generic response tag with no parameters at all
        AbortResponse,  // a report whose packet length is 0 (data abort)
        NoResponse,     // nothing: the host's read times out
        Raw,            // exactly these report bytes
    };
    Kind kind = Kind::Status;
    std::uint32_t status = 0;
    std::vector<std::uint8_t> raw;

    static Fault with_status(std::uint32_t s) { return {Kind::Status, s, {}}; }
    static Fault short_response() { return {Kind::ShortResponse, 0, {}}; }
    static Fault aborted() { return {Kind::AbortResponse, 0, {}}; }
    static Fault no_response() { return {Kind::NoResponse, 0, {}}; }
    static Fault raw_report(std::vector<std::uint8_t> bytes) {
        return {Kind::Raw, 0, std::move(bytes)};
    }
};

// Status codes the simulated ROM answers with.
inline constexpr std::uint32_t STATUS_FLASH_ALIGNMENT_ERROR = 101;
inline constexpr std::uint32_t STATUS_FLASH_NOT_ERASED = 105;
inline constexpr std::uint32_t STATUS_UNKNOWN_COMMAND = 10000;
inline constexpr std::uint32_t STATUS_MEMORY_RANGE_INVALID = 10200;
inline constexpr std::uint32_t STATUS_UNKNOWN_PROPERTY = 10300;

/// Text of a failed open while the bootloader is not attached.
inline constexpr const char* NOT_ATTACHED_TEXT =
    "hidapi error: No HID devices with requested VID/PID found in the system.";

struct BootloaderOptions {
    std::uint16_t vendor_id = 0x1fc9;
    std::uint16_t product_id = 0x0021;
    /// LPC55S66: 256 KiB of flash in 512-byte pages.
    std::size_t flash_size = 0x40000;
    std::size_t erase_alignment = 512;
    /// The maximum packet size the get-property query reports; none: status 0 without a value.
    std::optional<std::uint32_t> max_packet_size = 56;
    /// Time each HID report (either direction) occupies the link; 0: no delay.
    std::chrono::microseconds report_delay{0};
    /// Opening fails until this long after construction (or after `appear_in`).
    std::chrono::milliseconds appear_after{0};
};

class SimulatedBootloader final : public app_support::HidBackend {
  public:
    explicit SimulatedBootloader(BootloaderOptions options = {});
    ~SimulatedBootloader() override;
    SimulatedBootloader(const SimulatedBootloader&) = delete;
    SimulatedBootloader& operator=(const SimulatedBootloader&) = delete;

    kx40b::expected<std::vector<app_support::HidDeviceInfo>, std::string> enumerate(
        std::uint16_t vendor_id, std::uint16_t product_id) override;
    kx40b::expected<std::unique_ptr<app_support::HidDevice>, std::string> open(
        std::uint16_t vendor_id, std::uint16_t product_id) override;

    // Faults. Each stays in force until replaced.
    void set_fault(Step step, Fault fault);
    void clear_fault(Step step);
    /// Every output report fails with `text` once `packets` data packets have been accepted.
    void fail_writes_after_data_packets(std::size_t packets,
                                        std::string text = "hidapi error: Broken pipe");
    /// Every read fails with `text`.
    void fail_reads(std::string text);
    /// Listing devices fails with `text`.
    void fail_enumerate(std::string text);
    /// Detaches the bootloader now and attaches it `delay` from now.
    void appear_in(std::chrono::milliseconds delay);

    /// The pattern the flash holds before anything is erased.
    static std::uint8_t old_pattern_byte(std::size_t address);

    // What happened.
    std::vector<std::uint8_t> flash() const;
    /// Every output report as the host wrote it, in order.
    std::vector<std::vector<std::uint8_t>> reports_written() const;
    /// Sizes of the accepted data packets, in order.
    std::vector<std::size_t> data_packet_sizes() const;
    /// Anything the host did that the ROM would not accept; empty for a well-behaved host.
    std::vector<std::string> protocol_errors() const;
    int open_attempts() const;
    int opens() const;
    /// Handles currently open.
    int open_handles() const;
    int resets() const;
    /// Reports written plus responses read, each costing `report_delay`.
    std::size_t reports_transferred() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace kx40b::isp_sim
