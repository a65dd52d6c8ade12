#include "kx40b_factory/firmware_update.hpp"

#include <fmt/format.h>
#include <charconv>
#include <thread>

#include "kx40b/protocol.hpp"

namespace kx40b::factory {

Json fw_update_json(std::string_view phase, std::optional<float> progress,
                    std::optional<std::string> message) {
    Json j{{"phase", phase}};
    if (progress) {
        // fmt writes the shortest text that reads back as this float; as a double it keeps that
        // text, so 0.1f is written 0.1 rather than 0.10000000149011612. Both directions ignore
        // the locale, which GTK sets from the environment (a comma would end std::stod's number).
        const std::string text = fmt::format("{}", *progress);
        double value = 0.0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        j["progress"] = value;
    }
    if (message) j["message"] = *message;
    return j;
}

FirmwareUpdater::FirmwareUpdater(Host& host, std::shared_ptr<TesterConnection> connection,
                                 app_support::HidBackend& hid, FirmwareImage image,
                                 FirmwareUpdateSettings settings)
    : host_(host),
      connection_(std::move(connection)),
      hid_(hid),
      image_(image),
      settings_(settings) {}

void FirmwareUpdater::emit(std::string_view phase, std::optional<float> progress,
                           std::optional<std::string> message) {
    host_.emit("fw-update", fw_update_json(phase, progress, std::move(message)));
}

kx40b::expected<FirmwareVersion, std::string> FirmwareUpdater::run() {
    // Only one update at a time; a second request is refused rather than queued, so a tester
    // is never flashed twice by accident.
    if (running_.exchange(true)) {
        return kx40b::unexpected(std::string("a firmware update is already running"));
    }
    struct Reset {
        std::atomic<bool>& flag;
        ~Reset() { flag = false; }
    } reset{running_};
    TesterConnection& connection = *connection_;
    const auto turn = connection.take_turn();

    const auto info = connection.info();
    if (!info) return kx40b::unexpected(DeviceError::not_connected().message());
    if (info->firmware < FIRMWARE_MIN_USB_UPDATE) {
        return kx40b::unexpected(fmt::format(
            "This device (firmware {}) is too old to update over USB. Contact Norvelix for a free "
            "update.",
            info->firmware.to_string()));
    }
    if (image_.stand_in) {
        return kx40b::unexpected(std::string(
            "This build of KX40B Factory carries no tester firmware image, so it cannot update "
            "the tester."));
    }
    auto session = connection.take();
    if (!session) return kx40b::unexpected(DeviceError::not_connected().message());

    if (auto flashed = flash(std::move(*session)); !flashed) {
        emit("error", std::nullopt, flashed.error());
        connection.report(connection_state::Disconnected{});
        return kx40b::unexpected(flashed.error());
    }

    emit("verifying", std::nullopt, "Waiting for the device to restart…");
    auto back = wait_for_reconnect();
    if (!back) {
        emit("error", std::nullopt, "Flashed, but the device did not come back: " + back.error());
        connection.report(connection_state::Disconnected{});
        return kx40b::unexpected(back.error());
    }
    // Stored without a serial number: it is not looked up after an update.
    connection.store(*back, std::nullopt);
    emit("done", std::nullopt, fmt::format("Updated to firmware {}.", back->version.to_string()));
    return back->version;
}

kx40b::expected<void, std::string> FirmwareUpdater::flash(DeviceSession session) {
    emit("entering", std::nullopt, "Rebooting into update mode…");
    auto boot = session.request(Endpoint::EnterBoot, ENTER_BOOT_GUARD);
    session.close();
    {
        // The session is done with; let go of it before the long wait.
        DeviceSession released = std::move(session);
    }
    if (!boot && boot.error().kind != DeviceError::Kind::NotConnected) {
        return kx40b::unexpected(boot.error().message());
    }

    emit("flashing", 0.0f, "Writing firmware…");
    auto device = app_support::open_isp_device(hid_, settings_.isp_open);
    if (!device) return kx40b::unexpected(std::move(device.error()));

    const std::size_t total = image_.bytes.size();
    auto flashed = app_support::isp_flash_image(
        **device, image_.bytes, FLASH_ERASE_LENGTH,
        [this, total](std::size_t written) {
            emit("flashing", static_cast<float>(written) / static_cast<float>(total), std::nullopt);
        },
        settings_.isp_response_timeout);
    device->reset();  // closes the HID device
    return flashed;
}

kx40b::expected<TesterConnection::Opened, std::string> FirmwareUpdater::wait_for_reconnect() {
    const auto deadline = std::chrono::steady_clock::now() + settings_.reconnect_timeout;
    while (true) {
        auto opened = connection_->open(std::nullopt);
        if (opened) return std::move(*opened);
        if (std::chrono::steady_clock::now() >= deadline) {
            return kx40b::unexpected(opened.error().message());
        }
        std::this_thread::sleep_for(settings_.reconnect_retry);
    }
}

}  // namespace kx40b::factory
