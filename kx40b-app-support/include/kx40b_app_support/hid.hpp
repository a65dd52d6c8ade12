#pragma once
// The small slice of USB HID that the bootloader transport needs, behind an interface so the
// transport can run against a simulated device.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kx40b/expected.hpp"

namespace kx40b::app_support {

/// An open HID device. Destroying it closes the device. One thread uses it at a time.
/// Error texts are ready to show ("hidapi error: ...").
class HidDevice {
  public:
    virtual ~HidDevice() = default;

    /// Sends one output report; byte 0 is the report id. Returns the count the library reports.
    virtual kx40b::expected<std::size_t, std::string> write(
        std::span<const std::uint8_t> report) = 0;

    /// Reads one input report into `buffer`, waiting at most `timeout`. 0 bytes: nothing came.
    virtual kx40b::expected<std::size_t, std::string> read_timeout(
        std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) = 0;
};

struct HidDeviceInfo {
    std::string path;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
};

/// The HID library: listing and opening devices.
class HidBackend {
  public:
    virtual ~HidBackend() = default;

    /// Attached devices matching the ids (0 matches any). No device is an empty list.
    /// Errors: the HID error text, "Failed to initialize hidapi" when the library cannot start.
    virtual kx40b::expected<std::vector<HidDeviceInfo>, std::string> enumerate(
        std::uint16_t vendor_id, std::uint16_t product_id) = 0;

    /// Opens the first device with these ids. Errors: the HID error text.
    virtual kx40b::expected<std::unique_ptr<HidDevice>, std::string> open(
        std::uint16_t vendor_id, std::uint16_t product_id) = 0;
};

/// The process-wide hidapi (hidraw) back end. Initialised on first use, never shut down.
HidBackend& hidapi_backend();

}  // namespace kx40b::app_support
