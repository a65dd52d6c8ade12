#pragma once
// Listing the machine's serial ports and connecting to the first tester that answers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kx40b/device_error.hpp"
#include "kx40b/device_session.hpp"
#include "kx40b/expected.hpp"

namespace kx40b {

struct PortEntry {
    std::string path;
    std::optional<std::uint16_t> vid;
    std::optional<std::uint16_t> pid;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::uint8_t> interface;
    bool is_kx40b = false;

    friend bool operator==(const PortEntry&, const PortEntry&) = default;
};

/// What the platform listing reports for one tty.
struct ListedPort {
    std::string path;
    bool usb = false;
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::optional<std::string> serial_number;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::uint8_t> interface;
};

using PortLister = std::function<kx40b::expected<std::vector<ListedPort>, DeviceError>()>;

/// The system's tty devices through libudev: every tty with a device node and a parent device
/// (virtual consoles, /dev/tty, /dev/console and ptmx have none and are not listed). USB data
/// comes from the parent usb_device and usb_interface; a tty without both USB ids is non-USB.
kx40b::expected<std::vector<ListedPort>, DeviceError> list_system_ports();

/// True when `a` sorts before `b`.
bool port_order(const PortEntry& a, const PortEntry& b);
/// Stable sort by `port_order`.
void sort_ports(std::vector<PortEntry>& ports);

/// Maps, filters (tester ports on interfaces other than 2 and 3 are dropped) and orders a listing.
std::vector<PortEntry> ports_from_listing(const std::vector<ListedPort>& listing);

kx40b::expected<std::vector<PortEntry>, DeviceError> scan_ports();
kx40b::expected<std::vector<PortEntry>, DeviceError> scan_ports_with(const PortLister& lister);

/// Builds the event sink for a session on the given port path.
using SinkFactory = std::function<EventSink(const std::string& path)>;
/// Opens a session on a port path with the given sink.
using SessionOpener = std::function<kx40b::expected<DeviceSession::Opened, DeviceError>(
    const std::string& path, EventSink sink)>;

kx40b::expected<DeviceSession::Opened, DeviceError> auto_connect(const SinkFactory& make_sink);
kx40b::expected<DeviceSession::Opened, DeviceError> auto_connect_with(const SinkFactory& make_sink,
                                                                      const PortLister& lister,
                                                                      const SessionOpener& opener);

}  // namespace kx40b
