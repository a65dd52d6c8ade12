/*
 * Lists the system's serial ports through libudev and turns the list into ranked port entries.
 * list_system_ports keeps only tty devices that have a device node and a parent device. For
 * USB-backed ports it adds the vendor and product ids, descriptor strings and interface number.
 * ports_from_listing marks the ports whose ids match the tester, drops the tester's other
 * interfaces, and sorts the result so the tester's ports come first. auto_connect_with opens the
 * tester's ports in that order and stops at the first success. The lister and opener are passed
 * in, so tests can supply their own.
 */
#include "kx40b/port_discovery.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kx40b/protocol.hpp"

namespace kx40b {
namespace {

// A single deleter for all three handle types: overload resolution picks the matching unref call,
// so each unique_ptr alias below releases its handle the right way.
struct UdevUnref {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using UdevPtr = std::unique_ptr<udev, UdevUnref>;
using EnumeratePtr = std::unique_ptr<udev_enumerate, UdevUnref>;
using DevicePtr = std::unique_ptr<udev_device, UdevUnref>;

// A null value and an empty string both give nullopt, so an attribute that exists but is blank
// counts as absent.
std::optional<std::string> non_empty(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

/// sysfs writes USB ids and interface numbers as bare hexadecimal ("1fc9", "0a").
template <class T>
std::optional<T> parse_hex(const char* text) {
    // The whole string must be consumed: "0a" gives 10, while "0a " or "" gives nullopt. A value
    // that is too large for T, such as "1ff" for uint8_t, fails in from_chars and also gives
    // nullopt.
    if (text == nullptr) return std::nullopt;
    const std::string_view s(text);
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> sysattr(udev_device* dev, const char* name) {
    return non_empty(udev_device_get_sysattr_value(dev, name));
}

std::optional<std::string> property(udev_device* dev, const char* name) {
    return non_empty(udev_device_get_property_value(dev, name));
}

/// The device's own descriptor string, else what udev recorded for the tty.
std::optional<std::string> usb_text(udev_device* usb_dev, const char* attr, udev_device* tty,
                                    std::initializer_list<const char*> fallbacks) {
    // The USB device's own attribute wins. Otherwise the tty's udev properties are tried in the
    // order given, and the first non-empty one is used.
    if (auto v = sysattr(usb_dev, attr)) return v;
    for (const char* name : fallbacks) {
        if (auto v = property(tty, name)) return v;
    }
    return std::nullopt;
}

void fill_usb_data(ListedPort& port, udev_device* tty) {
    // The parent is looked up, not created, so it is not wrapped in DevicePtr and is not released
    // here.
    udev_device* usb_dev = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    // A tty with no USB ancestor leaves the port as it was built: usb false and every optional
    // field empty.
    if (usb_dev == nullptr) return;
    const auto vid = parse_hex<std::uint16_t>(udev_device_get_sysattr_value(usb_dev, "idVendor"));
    const auto pid = parse_hex<std::uint16_t>(udev_device_get_sysattr_value(usb_dev, "idProduct"));
    // Without both ids the port cannot be told apart from any other; list it as non-USB.
    if (!vid || !pid) return;
    port.usb = true;
    port.vid = *vid;
    port.pid = *pid;
    // Only the hwdb names are taken as fallbacks: ID_VENDOR / ID_MODEL repeat the hexadecimal
    // ids when the device has no strings, which would read as a manufacturer named "1fc9".
    port.serial_number =
        usb_text(usb_dev, "serial", tty, {"ID_USB_SERIAL_SHORT", "ID_SERIAL_SHORT"});
    port.manufacturer = usb_text(usb_dev, "manufacturer", tty, {"ID_VENDOR_FROM_DATABASE"});
    port.product = usb_text(usb_dev, "product", tty, {"ID_MODEL_FROM_DATABASE"});

    // The interface number comes from the usb_interface ancestor first, so "02" gives 2. The udev
    // property is only a fallback when that ancestor or its attribute is missing.
    if (udev_device* itf =
            udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface")) {
        port.interface =
            parse_hex<std::uint8_t>(udev_device_get_sysattr_value(itf, "bInterfaceNumber"));
    }
    if (!port.interface) {
        port.interface =
            parse_hex<std::uint8_t>(udev_device_get_property_value(tty, "ID_USB_INTERFACE_NUM"));
    }
}

// Plain byte order, not numeric order: "/dev/ttyS10" sorts before "/dev/ttyS2", because '1' < '2'
// at the first byte where they differ.
bool path_before(const std::string& a, const std::string& b) {
    // Byte order with unsigned bytes; a proper prefix sorts first.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

// Ports that are not the tester, and tester ports with no known interface, are always kept. A
// tester port with a known interface is kept only when that interface is 2 or 3.
bool listed_tester_interface(const PortEntry& entry) {
    if (!entry.is_kx40b || !entry.interface) return true;
    return *entry.interface == 2 || *entry.interface == 3;
}

}  // namespace

kx40b::expected<std::vector<ListedPort>, DeviceError> list_system_ports() {
    // errno is cleared first, so a udev_new failure that sets no errno is reported as ENOMEM
    // rather than as a leftover value.
    errno = 0;
    UdevPtr ctx(udev_new());
    if (!ctx) {
        const int err = errno != 0 ? errno : ENOMEM;
        return kx40b::unexpected(DeviceError::serial(
            fmt::format("cannot create udev context: {}", os_error_text(err)), err));
    }
    EnumeratePtr en(udev_enumerate_new(ctx.get()));
    if (!en) {
        const int err = errno != 0 ? errno : ENOMEM;
        return kx40b::unexpected(DeviceError::serial(
            fmt::format("cannot enumerate tty devices: {}", os_error_text(err)), err));
    }
    // Both calls return a negative errno on failure. The scan only runs if the match was added,
    // and -rc turns the code positive for the message and the error.
    int rc = udev_enumerate_add_match_subsystem(en.get(), "tty");
    if (rc >= 0) rc = udev_enumerate_scan_devices(en.get());
    if (rc < 0) {
        return kx40b::unexpected(DeviceError::serial(
            fmt::format("cannot enumerate tty devices: {}", os_error_text(-rc)), -rc));
    }

    std::vector<ListedPort> ports;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
        // A device may vanish between the scan and this lookup; it is simply not listed.
        DevicePtr dev(udev_device_new_from_syspath(ctx.get(), udev_list_entry_get_name(entry)));
        if (!dev) continue;
        // A device with no /dev node cannot be opened, so it is skipped.
        const char* node = udev_device_get_devnode(dev.get());
        if (node == nullptr) continue;
        // Only ttys backed by a device are serial ports; virtual consoles, /dev/tty, /dev/console
        // and ptmx live under /sys/devices/virtual without a parent.
        if (udev_device_get_parent(dev.get()) == nullptr) continue;
        ListedPort port;
        port.path = node;
        fill_usb_data(port, dev.get());
        ports.push_back(std::move(port));
    }
    return ports;
}

// A strict weak ordering. Tester ports come first. Within each group, ports with a known interface
// come before those without. Higher interfaces come first, so interface 3 precedes 2. Path order
// breaks the remaining ties.
bool port_order(const PortEntry& a, const PortEntry& b) {
    if (a.is_kx40b != b.is_kx40b) return a.is_kx40b;
    if (a.interface.has_value() != b.interface.has_value()) return a.interface.has_value();
    if (a.interface && *a.interface != *b.interface) return *a.interface > *b.interface;
    return path_before(a.path, b.path);
}

void sort_ports(std::vector<PortEntry>& ports) {
    // A stable sort keeps entries that compare equal, such as two with the same path, in listing
    // order.
    std::stable_sort(ports.begin(), ports.end(), port_order);
}

// A non-USB port gets no ids or strings and is never marked as the tester. A USB port is marked
// only when both its vendor id and product id match.
std::vector<PortEntry> ports_from_listing(const std::vector<ListedPort>& listing) {
    std::vector<PortEntry> ports;
    ports.reserve(listing.size());
    for (const ListedPort& listed : listing) {
        PortEntry entry = listed.usb
                              ? PortEntry{listed.path,
                                          listed.vid,
                                          listed.pid,
                                          listed.serial_number,
                                          listed.manufacturer,
                                          listed.product,
                                          listed.interface,
                                          listed.vid == TESTER_VID && listed.pid == TESTER_PID}
                              : PortEntry{listed.path,  std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt, std::nullopt, false};
        // The tester's other USB interfaces are not its serial port.
        if (listed_tester_interface(entry)) ports.push_back(std::move(entry));
    }
    sort_ports(ports);
    return ports;
}

kx40b::expected<std::vector<PortEntry>, DeviceError> scan_ports_with(const PortLister& lister) {
    auto listing = lister();
    // The lister's error is passed on unchanged; nothing is sorted or filtered in that case.
    if (!listing) return kx40b::unexpected(std::move(listing).error());
    return ports_from_listing(*listing);
}

kx40b::expected<std::vector<PortEntry>, DeviceError> scan_ports() {
    return scan_ports_with(list_system_ports);
}

// Only tester ports are tried, in scan order. make_sink is called once for each port attempted,
// and the first session that opens is returned at once, so later ports are never touched.
kx40b::expected<DeviceSession::Opened, DeviceError> auto_connect_with(const SinkFactory& make_sink,
                                                                      const PortLister& lister,
                                                                      const SessionOpener& opener) {
    auto ports = scan_ports_with(lister);
    if (!ports) return kx40b::unexpected(std::move(ports).error());

    // Permission refusals are kept apart from other failures, because they are reported
    // differently at the end.
    std::optional<DeviceError> permission_error;
    std::vector<std::string> failures;
    bool any_candidate = false;
    for (const PortEntry& port : *ports) {
        if (!port.is_kx40b) continue;
        any_candidate = true;
        auto opened = opener(port.path, make_sink(port.path));
        if (opened) return opened;
        DeviceError err = std::move(opened).error();
        if (err.kind == DeviceError::Kind::PermissionDenied) {
            // The first refusal is the one reported; it points the operator at the access rules.
            if (!permission_error) permission_error = std::move(err);
        } else {
            failures.push_back(fmt::format("{}: {}", port.path, err.message()));
        }
    }
    // No tester port at all is reported as not found, naming the expected ids.
    if (!any_candidate) {
        return kx40b::unexpected(DeviceError::not_found(
            fmt::format("no serial port with USB id {:04X}:{:04X}", TESTER_VID, TESTER_PID)));
    }
    // A permission refusal is reported in preference to any other failure, even when other ports
    // failed for other reasons.
    if (permission_error) return kx40b::unexpected(std::move(*permission_error));
    // Here every tester port failed for a reason other than permission, so failures has one "path:
    // message" entry per port, joined with "; ".
    return kx40b::unexpected(DeviceError::not_found(fmt::format("{}", fmt::join(failures, "; "))));
}

kx40b::expected<DeviceSession::Opened, DeviceError> auto_connect(const SinkFactory& make_sink) {
    // Wires the real udev lister and DeviceSession::open into auto_connect_with.
    return auto_connect_with(make_sink, list_system_ports, DeviceSession::open);
}

}  // namespace kx40b
