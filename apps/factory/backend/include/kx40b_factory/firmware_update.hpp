#pragma once
// Replacing the connected tester's firmware through its ROM bootloader and bringing it back as
// the current connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kx40b/expected.hpp"
#include "kx40b_app_support/hid.hpp"
#include "kx40b_app_support/isp.hpp"
#include "kx40b_factory/host.hpp"
#include "kx40b_factory/json.hpp"
#include "kx40b_factory/tester_connection.hpp"

namespace kx40b::factory {

inline constexpr std::uint32_t FLASH_ERASE_LENGTH = 0x18000;

struct FirmwareImage {
    std::span<const std::uint8_t> bytes;
    /// A placeholder built in when no real image was supplied: never flashed.
    bool stand_in = false;
};

/// Every wait of the update; tests shorten them.
struct FirmwareUpdateSettings {
    app_support::IspOpenSettings isp_open{};
    std::chrono::milliseconds isp_response_timeout = app_support::ISP_RESPONSE_TIMEOUT;
    std::chrono::milliseconds reconnect_timeout{15000};
    std::chrono::milliseconds reconnect_retry{300};
};

/// Payload of "fw-update". The progress is single precision; it is written with the shortest
/// decimal form that reads back as the same single-precision number.
Json fw_update_json(std::string_view phase, std::optional<float> progress,
                    std::optional<std::string> message);

class FirmwareUpdater {
  public:
    /// Reports its course to the UI through `host`; works on the tester through `connection`.
    FirmwareUpdater(Host& host, std::shared_ptr<TesterConnection> connection,
                    app_support::HidBackend& hid, FirmwareImage image,
                    FirmwareUpdateSettings settings = {});

    /// The body of the `update_firmware` command: the new firmware version, or the failure text.
    kx40b::expected<FirmwareVersion, std::string> run();

    bool running() const { return running_.load(); }

  private:
    kx40b::expected<void, std::string> flash(DeviceSession session);
    kx40b::expected<TesterConnection::Opened, std::string> wait_for_reconnect();
    void emit(std::string_view phase, std::optional<float> progress,
              std::optional<std::string> message);

    Host& host_;
    std::shared_ptr<TesterConnection> connection_;
    app_support::HidBackend& hid_;
    FirmwareImage image_;
    FirmwareUpdateSettings settings_;
    std::atomic<bool> running_{false};
};

}  // namespace kx40b::factory
