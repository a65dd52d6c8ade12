// Port listing through libudev against fake sysfs trees. Runs under umockdev-wrapper: the
// preload library shows each test's testbed as /sys, so the machine's own devices never appear.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <umockdev.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx40b/port_discovery.hpp"
#include "kx40b/protocol.hpp"

namespace kx40b {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::map<std::string, std::string>;

std::vector<std::string> paths(const std::vector<PortEntry>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.path);
    return out;
}

PortEntry entry(std::string path, std::optional<std::uint16_t> vid = std::nullopt,
                std::optional<std::uint16_t> pid = std::nullopt,
                std::optional<std::uint8_t> interface = std::nullopt) {
    PortEntry e;
    e.path = std::move(path);
    e.vid = vid;
    e.pid = pid;
    e.interface = interface;
    e.is_kx40b = vid == TESTER_VID && pid == TESTER_PID;
    return e;
}

PortEntry with_strings(PortEntry e, std::optional<std::string> serial,
                       std::optional<std::string> manufacturer = std::nullopt,
                       std::optional<std::string> product = std::nullopt) {
    e.serial_number = std::move(serial);
    e.manufacturer = std::move(manufacturer);
    e.product = std::move(product);
    return e;
}

const Strings kTesterIds{{"idVendor", "1fc9"}, {"idProduct", "82a3"}};

class UdevListing : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* preload = std::getenv("LD_PRELOAD");
        ASSERT_TRUE(preload != nullptr &&
                    std::string_view(preload).find("libumockdev-preload") != std::string_view::npos)
            << "run under umockdev-wrapper, or the real /sys is listed";
        bed_ = umockdev_testbed_new();
    }

    void TearDown() override {
        if (bed_ != nullptr) g_object_unref(bed_);
    }

    void load(const std::string& fixture) {
        GError* error = nullptr;
        const std::string file = std::string(KX40B_UMOCKDEV_FIXTURES) + "/" + fixture;
        const bool ok = umockdev_testbed_add_from_file(bed_, file.c_str(), &error);
        EXPECT_TRUE(ok) << (error != nullptr ? error->message : file);
        if (error != nullptr) g_error_free(error);
        ASSERT_TRUE(ok);
    }

    std::string add(const char* subsystem, const std::string& name, const std::string& parent,
                    const Strings& attrs, const Strings& props) {
        auto flatten = [](const Strings& pairs) {
            std::vector<gchar*> out;
            for (const auto& [k, v] : pairs) {
                out.push_back(const_cast<gchar*>(k.c_str()));
                out.push_back(const_cast<gchar*>(v.c_str()));
            }
            out.push_back(nullptr);
            return out;
        };
        auto a = flatten(attrs);
        auto p = flatten(props);
        gchar* syspath = umockdev_testbed_add_devicev(bed_, subsystem, name.c_str(),
                                                      parent.empty() ? nullptr : parent.c_str(),
                                                      a.data(), p.data());
        EXPECT_NE(syspath, nullptr) << name;
        std::string out = syspath != nullptr ? syspath : "";
        g_free(syspath);
        return out;
    }

    /// One USB serial port: a usb_device with one usb_interface and its tty. The interface
    /// number is bInterfaceNumber as sysfs writes it.
    void add_usb_tty(const std::string& tty, std::optional<std::string> interface_number,
                     const Strings& tty_props = {}, const Strings& device_attrs = kTesterIds) {
        const std::string bus = fmt::format("1-{}", ++usb_count_);
        const std::string dev = add("usb", bus, "", device_attrs, {{"DEVTYPE", "usb_device"}});
        Strings itf_attrs;
        if (interface_number) itf_attrs["bInterfaceNumber"] = *interface_number;
        const std::string itf =
            add("usb", bus + ":1.0", dev, itf_attrs, {{"DEVTYPE", "usb_interface"}});
        // Through the record format, which also gives the tty a /dev node backed by a pty.
        std::string record =
            fmt::format("P: {}/{}\nN: {}\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/{}\n",
                        itf.substr(std::string_view("/sys").size()), tty, tty, tty);
        for (const auto& [k, v] : tty_props) record += fmt::format("E: {}={}\n", k, v);
        GError* error = nullptr;
        const bool ok = umockdev_testbed_add_from_string(bed_, record.c_str(), &error);
        EXPECT_TRUE(ok) << (error != nullptr ? error->message : record);
        if (error != nullptr) g_error_free(error);
    }

    UMockdevTestbed* bed_ = nullptr;
    int usb_count_ = 0;
};

TEST_F(UdevListing, StationIsListedFilteredAndOrdered) {
    ASSERT_NO_FATAL_FAILURE(load("testers.umockdev"));
    const auto ports = scan_ports();
    ASSERT_TRUE(ports) << ports.error().message();
    const auto tester = [](std::string path, std::optional<std::uint8_t> itf) {
        return entry(std::move(path), TESTER_VID, TESTER_PID, itf);
    };
    EXPECT_THAT(
        *ports,
        ElementsAre(
            // interface 3 before 2 (KXB), then interface 2 by path bytes: ACM1 < ACM10 < ACM2;
            // KXA's port on interface 0 is gone
            with_strings(tester("/dev/ttyACM3", 3), "KXB", "NXP", "KX40B Tester"),
            with_strings(tester("/dev/ttyACM1", 2), "KXC"),
            with_strings(tester("/dev/ttyACM10", 2), "KXA", "NXP", "KX40B Tester"),
            with_strings(tester("/dev/ttyACM2", 2), "KXB", "NXP", "KX40B Tester"),
            // no interface number: after the numbered tester ports
            with_strings(tester("/dev/ttyACM4", std::nullopt), "KXD"),
            // another vendor's port with a known interface, before the port that is not on USB
            with_strings(entry("/dev/ttyUSB0", 0x0403, 0x6001, 0), "A600XYZ", "FTDI",
                         "FT232R USB UART"),
            entry("/dev/ttyS0")));
}

TEST_F(UdevListing, ListsOnlyTtysBackedByADevice) {
    ASSERT_NO_FATAL_FAILURE(load("testers.umockdev"));
    const auto listing = list_system_ports();
    ASSERT_TRUE(listing) << listing.error().message();
    std::vector<std::string> listed;
    for (const ListedPort& p : *listing) listed.push_back(p.path);
    // The interface filter is not the lister's business: ttyACM0 (interface 0) is listed.
    // tty1, console and ptmx have no parent device and are not serial ports.
    EXPECT_THAT(listed, ::testing::UnorderedElementsAre(
                            "/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM10", "/dev/ttyACM2",
                            "/dev/ttyACM3", "/dev/ttyACM4", "/dev/ttyUSB0", "/dev/ttyS0"));
    for (const ListedPort& p : *listing) {
        if (p.path != "/dev/ttyS0") continue;
        EXPECT_FALSE(p.usb);
        EXPECT_FALSE(p.serial_number || p.manufacturer || p.product || p.interface);
    }
}

TEST_F(UdevListing, InterfaceNumberIsReadAsHexadecimal) {
    const Strings cp210x{{"idVendor", "10c4"}, {"idProduct", "ea60"}};
    add_usb_tty("ttyUSB0", "0a", {}, cp210x);
    add_usb_tty("ttyUSB1", "12", {}, cp210x);
    // A tester port on interface 0x0a is not its serial port and must be dropped, not kept
    // as "unknown interface".
    add_usb_tty("ttyACM0", "0a");
    const auto ports = scan_ports();
    ASSERT_TRUE(ports) << ports.error().message();
    EXPECT_THAT(*ports, ElementsAre(entry("/dev/ttyUSB1", 0x10c4, 0xea60, 0x12),
                                    entry("/dev/ttyUSB0", 0x10c4, 0xea60, 0x0a)));
}

TEST_F(UdevListing, InterfaceNumberFallsBackToTheUdevProperty) {
    add_usb_tty("ttyACM0", std::nullopt, {{"ID_USB_INTERFACE_NUM", "03"}});
    add_usb_tty("ttyACM1", "02", {{"ID_USB_INTERFACE_NUM", "00"}});
    add_usb_tty("ttyACM2", std::nullopt, {{"ID_USB_INTERFACE_NUM", "00"}});
    const auto ports = scan_ports();
    ASSERT_TRUE(ports) << ports.error().message();
    // The sysfs attribute wins over the property; ttyACM2 sits on interface 0 and is dropped.
    EXPECT_THAT(paths(*ports), ElementsAre("/dev/ttyACM0", "/dev/ttyACM1"));
    EXPECT_EQ((*ports)[0].interface, 3);
    EXPECT_EQ((*ports)[1].interface, 2);
}

TEST_F(UdevListing, DescriptorStringsFallBackToUdevProperties) {
    const Strings recorded{{"ID_USB_SERIAL_SHORT", "PROP-SERIAL"},
                           {"ID_SERIAL_SHORT", "OLD-SERIAL"},
                           {"ID_VENDOR", "1fc9"},
                           {"ID_MODEL", "82a3"},
                           {"ID_VENDOR_FROM_DATABASE", "NXP Semiconductors"},
                           {"ID_MODEL_FROM_DATABASE", "KX40B"}};
    // No descriptor strings on the device: udev's record is used.
    add_usb_tty("ttyACM0", "02", recorded);
    // Strings on the device win.
    add_usb_tty("ttyACM1", "02", recorded,
                {{"idVendor", "1fc9"},
                 {"idProduct", "82a3"},
                 {"serial", "DEV-SERIAL"},
                 {"manufacturer", "NXP"},
                 {"product", "KX40B Tester"}});
    // Only the older property name.
    add_usb_tty("ttyACM2", "02", {{"ID_SERIAL_SHORT", "OLD-SERIAL"}, {"ID_VENDOR", "1fc9"}});
    const auto ports = scan_ports();
    ASSERT_TRUE(ports) << ports.error().message();
    const auto tester = [](std::string path) {
        return entry(std::move(path), TESTER_VID, TESTER_PID, 2);
    };
    EXPECT_THAT(
        *ports,
        ElementsAre(
            with_strings(tester("/dev/ttyACM0"), "PROP-SERIAL", "NXP Semiconductors", "KX40B"),
            with_strings(tester("/dev/ttyACM1"), "DEV-SERIAL", "NXP", "KX40B Tester"),
            with_strings(tester("/dev/ttyACM2"), "OLD-SERIAL")));
}

TEST_F(UdevListing, UsbParentWithoutIdsIsNotAUsbPort) {
    add_usb_tty("ttyACM0", "02", {}, {{"idProduct", "82a3"}});
    add_usb_tty("ttyACM1", "02", {}, {{"idVendor", "zz"}, {"idProduct", "82a3"}});
    const auto ports = scan_ports();
    ASSERT_TRUE(ports) << ports.error().message();
    EXPECT_THAT(*ports, ElementsAre(entry("/dev/ttyACM0"), entry("/dev/ttyACM1")));
}

TEST_F(UdevListing, MachineWithoutSerialPorts) {
    add("tty", "tty1", "", {}, {{"DEVNAME", "/dev/tty1"}});
    const auto ports = scan_ports();
    ASSERT_TRUE(ports) << ports.error().message();
    EXPECT_THAT(*ports, IsEmpty());

    const auto session = auto_connect([](const std::string&) { return EventSink{}; });
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, DeviceError::Kind::NotFound);
    EXPECT_EQ(session.error().message(),
              "no KX40B device found (no serial port with USB id 1FC9:82A3)");
}

TEST_F(UdevListing, AutoConnectOpensThePortsUdevLists) {
    // Only the tester's port on interface 2 is a candidate. umockdev backs /dev/ttyACM0 with a
    // pty that nobody answers, and its emulation refuses some tty ioctls, so the open fails
    // either way; what matters is that it is the real open of the path udev gave.
    add_usb_tty("ttyACM1", "00");
    add_usb_tty("ttyACM0", "02");
    std::vector<std::string> sink_paths;
    const auto session = auto_connect([&](const std::string& path) {
        sink_paths.push_back(path);
        return make_event_sink([](SessionEvent) {});
    });
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, DeviceError::Kind::NotFound);
    EXPECT_THAT(session.error().message(),
                ::testing::StartsWith("no KX40B device found (/dev/ttyACM0: "));
    EXPECT_THAT(session.error().message(), ::testing::Not(::testing::HasSubstr("ttyACM1")));
    EXPECT_THAT(sink_paths, ElementsAre("/dev/ttyACM0"));
}

}  // namespace
}  // namespace kx40b
