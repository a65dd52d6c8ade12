// hidapi (hidraw) behind the HID interface.

#include <hidapi.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "kx40b_app_support/hid.hpp"
#include "text.hpp"

namespace kx40b::app_support {
namespace {

// hid_init is not thread-safe and hidapi keeps the last global error in one shared slot, so
// initialisation, listing and opening (whose errors are global) share one lock.
std::mutex& library_mutex() {
    static std::mutex m;
    return m;
}

std::string hid_error_text(hid_device* dev) {
    const wchar_t* msg = hid_error(dev);
    if (msg == nullptr) return "hidapi error: (could not get error message)";
    return fmt::format("hidapi error: {}", detail::wide_to_utf8(msg));
}

// Caller holds library_mutex().
kx40b::expected<void, std::string> ensure_initialised() {
    static bool initialised = false;
    if (initialised) return {};
    if (hid_init() != 0) return kx40b::unexpected(std::string{"Failed to initialize hidapi"});
    initialised = true;
    return {};
}

class HidapiDevice final : public HidDevice {
  public:
    explicit HidapiDevice(hid_device* dev) : dev_(dev) {}
    ~HidapiDevice() override { hid_close(dev_); }
    HidapiDevice(const HidapiDevice&) = delete;
    HidapiDevice& operator=(const HidapiDevice&) = delete;

    kx40b::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report) override {
        const int n = hid_write(dev_, report.data(), report.size());
        if (n < 0) return kx40b::unexpected(hid_error_text(dev_));
        return static_cast<std::size_t>(n);
    }

    kx40b::expected<std::size_t, std::string> read_timeout(
        std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
        const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
        const int n = hid_read_timeout(dev_, buffer.data(), buffer.size(), static_cast<int>(ms));
        if (n < 0) return kx40b::unexpected(hid_error_text(dev_));
        return static_cast<std::size_t>(n);
    }

  private:
    hid_device* dev_;
};

class HidapiBackend final : public HidBackend {
  public:
    kx40b::expected<std::vector<HidDeviceInfo>, std::string> enumerate(
        std::uint16_t vendor_id, std::uint16_t product_id) override {
        std::lock_guard lock{library_mutex()};
        if (auto init = ensure_initialised(); !init) return kx40b::unexpected(init.error());
        // A null list means no matching device as often as failure; hidapi does not tell them
        // apart reliably, and an empty system is not an error.
        hid_device_info* list = hid_enumerate(vendor_id, product_id);
        std::vector<HidDeviceInfo> out;
        for (const hid_device_info* d = list; d != nullptr; d = d->next) {
            out.push_back({d->path != nullptr ? d->path : "", d->vendor_id, d->product_id});
        }
        hid_free_enumeration(list);
        return out;
    }

    kx40b::expected<std::unique_ptr<HidDevice>, std::string> open(
        std::uint16_t vendor_id, std::uint16_t product_id) override {
        std::lock_guard lock{library_mutex()};
        if (auto init = ensure_initialised(); !init) return kx40b::unexpected(init.error());
        hid_device* dev = hid_open(vendor_id, product_id, nullptr);
        if (dev == nullptr) return kx40b::unexpected(hid_error_text(nullptr));
        return std::unique_ptr<HidDevice>(std::make_unique<HidapiDevice>(dev));
    }
};

}  // namespace

HidBackend& hidapi_backend() {
    static HidapiBackend backend;
    return backend;
}

}  // namespace kx40b::app_support
