/*
 * Tests serial port discovery in three layers. port_order and sort_ports rank ports: the tester's
 * USB id first, then ports with a known interface, higher interface numbers first, then paths in
 * unsigned byte order, with ties kept in listing order. ports_from_listing turns ListedPort
 * records into PortEntry values, marks testers, drops tester ports on interfaces other than 2, 3
 * or unknown, and returns the result sorted. auto_connect_with is exercised with a scripted opener
 * to pin down attempt order and error precedence, then over ptys served by simulated testers
 * through DeviceSession::open, including one case that runs in an unprivileged child process.
 */
#include "kx40b/port_discovery.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kx40b/protocol.hpp"
#include "kx40b_sim/simulator.hpp"
#include "session_test_support.hpp"

namespace kx40b {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A port with the tester's vendor and product id, already marked as a tester, in the form
// ports_from_listing is expected to produce.
PortEntry tester(std::string path, std::optional<std::uint8_t> interface) {
    PortEntry e;
    e.path = std::move(path);
    e.vid = TESTER_VID;
    e.pid = TESTER_PID;
    e.interface = interface;
    e.is_kx40b = true;
    return e;
}

// A USB port of another vendor; is_kx40b is left at its default.
PortEntry other_usb(std::string path, std::optional<std::uint8_t> interface) {
    PortEntry e;
    e.path = std::move(path);
    e.vid = 0x0403;
    e.pid = 0x6001;
    e.interface = interface;
    return e;
}

// A port with only a path, standing for a port that is not on USB.
PortEntry plain(std::string path) {
    PortEntry e;
    e.path = std::move(path);
    return e;
}

std::vector<std::string> paths(const std::vector<PortEntry>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.path);
    return out;
}

struct OrderCase {
    const char* name;
    PortEntry first;  // must sort strictly before `second`
    PortEntry second;
};

// Lets gtest print a case by its name.
void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class PortOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PortOrder, FirstSortsStrictlyBeforeSecond) {
    const auto& c = GetParam();
    EXPECT_TRUE(port_order(c.first, c.second));
    // Both directions are checked so that the order is strict and never true both ways.
    EXPECT_FALSE(port_order(c.second, c.first));
}

// Each case isolates one rule. The two entries agree on every earlier rule and differ on the rule
// under test, and their paths point the opposite way wherever a later rule could otherwise decide.
INSTANTIATE_TEST_SUITE_P(
    Rules, PortOrder,
    ::testing::Values(
        // Rule 1 outranks everything below it.
        OrderCase{"TesterBeforeOtherUsb", tester("/dev/ttyACM9", std::nullopt),
                  other_usb("/dev/ttyACM0", 3)},
        OrderCase{"TesterBeforeNonUsb", tester("/dev/ttyACM9", 2), plain("/dev/ttyACM0")},
        // Rule 2, for testers and for other ports alike.
        OrderCase{"KnownInterfaceBeforeUnknown", tester("/dev/ttyACM9", 2),
                  tester("/dev/ttyACM0", std::nullopt)},
        OrderCase{"OtherUsbWithInterfaceBeforeNonUsb", other_usb("/dev/ttyUSB9", 0),
                  plain("/dev/ttyS0")},
        // Rule 3: the higher interface number first.
        OrderCase{"Interface3Before2", tester("/dev/ttyACM9", 3), tester("/dev/ttyACM0", 2)},
        OrderCase{"HigherInterfaceFirstForAnyVendor", other_usb("/dev/ttyUSB9", 1),
                  other_usb("/dev/ttyUSB0", 0)},
        // Rule 4: byte order of the paths, a proper prefix first.
        OrderCase{"PrefixFirst", tester("/dev/ttyACM1", 2), tester("/dev/ttyACM10", 2)},
        OrderCase{"ByteOrderNotNumeric", tester("/dev/ttyACM10", 2), tester("/dev/ttyACM2", 2)},
        OrderCase{"UpperCaseBeforeLowerCase", plain("/dev/ttyS0"), plain("/dev/ttyf0")},
        // Bytes from 0x80 up compare as unsigned, after every ASCII byte.
        OrderCase{"HighBytesAfterAscii", plain("/dev/tty~"), plain("/dev/tty\xC3\xA9")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortOrderTest, EntriesNoRuleTellsApartAreNotOrdered) {
    PortEntry a = tester("/dev/ttyACM0", 2);
    PortEntry b = a;
    b.serial_number = "other";
    // serial_number is not one of the rules, so the two entries are equivalent and neither comes
    // first; an entry never comes before itself.
    EXPECT_FALSE(port_order(a, b));
    EXPECT_FALSE(port_order(b, a));
    EXPECT_FALSE(port_order(a, a));
}

TEST(SortPortsTest, OrdersByAllRulesAndKeepsListingOrderOfTies) {
    PortEntry dup_first = plain("/dev/ttyS0");
    dup_first.product = "first";
    PortEntry dup_second = plain("/dev/ttyS0");
    dup_second.product = "second";
    std::vector<PortEntry> ports{
        dup_first,
        plain("/dev/ttyACM5"),
        other_usb("/dev/ttyUSB0", 0),
        tester("/dev/ttyACM2", 2),
        tester("/dev/ttyACM7", std::nullopt),
        dup_second,
        tester("/dev/ttyACM10", 2),
        tester("/dev/ttyACM3", 3),
        tester("/dev/ttyACM1", 2),
    };
    sort_ports(ports);
    // Expected order: the interface-3 tester, then the interface-2 testers in byte order ("1" <
    // "10" < "2"), then the tester with no interface, then the other vendor's port, then the
    // non-USB ports by path.
    EXPECT_THAT(paths(ports), ElementsAre("/dev/ttyACM3", "/dev/ttyACM1", "/dev/ttyACM10",
                                          "/dev/ttyACM2", "/dev/ttyACM7", "/dev/ttyUSB0",
                                          "/dev/ttyACM5", "/dev/ttyS0", "/dev/ttyS0"));
    // The two equal /dev/ttyS0 entries keep their listing order, so sort_ports must be stable.
    EXPECT_EQ(ports[7].product, "first");
    EXPECT_EQ(ports[8].product, "second");
}

ListedPort listed_usb(std::string path, std::uint16_t vid, std::uint16_t pid,
                      std::optional<std::uint8_t> interface) {
    ListedPort p;
    p.path = std::move(path);
    p.usb = true;
    p.vid = vid;
    p.pid = pid;
    p.interface = interface;
    return p;
}

ListedPort listed_plain(std::string path) {
    ListedPort p;
    p.path = std::move(path);
    return p;
}

TEST(PortsFromListingTest, MapsUsbIdentityAndMarksOnlyTheTesterId) {
    // Only the exact tester vendor and product pair sets is_kx40b; a matching vendor or product
    // alone does not.
    ListedPort full = listed_usb("/dev/ttyACM0", TESTER_VID, TESTER_PID, 2);
    full.serial_number = "KX-0001";
    full.manufacturer = "NXP";
    full.product = "KX40B Tester";
    const std::vector<ListedPort> listing{
        full,
        listed_usb("/dev/ttyACM1", TESTER_VID, 0x0021, 2),  // the bootloader's product id
        listed_usb("/dev/ttyACM2", 0x1fca, TESTER_PID, 2),
    };
    const auto ports = ports_from_listing(listing);
    ASSERT_EQ(ports.size(), 3u);
    PortEntry expected = tester("/dev/ttyACM0", 2);
    expected.serial_number = "KX-0001";
    expected.manufacturer = "NXP";
    expected.product = "KX40B Tester";
    // The entry is compared as a whole, so every copied USB field must match.
    EXPECT_EQ(ports[0], expected);
    EXPECT_FALSE(ports[1].is_kx40b);
    EXPECT_EQ(ports[1].pid, 0x0021);
    EXPECT_FALSE(ports[2].is_kx40b);
    EXPECT_EQ(ports[2].vid, 0x1fca);
}

TEST(PortsFromListingTest, NonUsbPortHasEveryOptionalFieldAbsent) {
    ListedPort p = listed_plain("/dev/ttyS0");
    // Stray values on a port that is not on USB must not leak into the entry.
    p.vid = TESTER_VID;
    p.pid = TESTER_PID;
    p.serial_number = "stray";
    p.interface = 2;
    const auto ports = ports_from_listing({p});
    ASSERT_EQ(ports.size(), 1u);
    // Without the usb flag, the entry keeps only its path.
    EXPECT_EQ(ports[0], plain("/dev/ttyS0"));
    EXPECT_FALSE(ports[0].is_kx40b);
}

TEST(PortsFromListingTest, KeepsTesterPortsOnlyOnInterfaces2And3OrUnknown) {
    std::vector<ListedPort> listing;
    // For the tester id, only interfaces 2 and 3 survive: 0, 1, 4, 10 and 255 are dropped, while a
    // port with no interface number is kept.
    for (int itf : {0, 1, 2, 3, 4, 10, 255}) {
        listing.push_back(listed_usb(fmt::format("/dev/ttyACM{}", itf), TESTER_VID, TESTER_PID,
                                     static_cast<std::uint8_t>(itf)));
    }
    listing.push_back(listed_usb("/dev/ttyACMx", TESTER_VID, TESTER_PID, std::nullopt));
    // Other vendors' ports are never dropped, whatever their interface.
    listing.push_back(listed_usb("/dev/ttyUSB0", 0x0403, 0x6001, 0));
    // The result comes out sorted: interface 3, then interface 2, then unknown, then the other
    // vendor's port.
    EXPECT_THAT(paths(ports_from_listing(listing)),
                ElementsAre("/dev/ttyACM3", "/dev/ttyACM2", "/dev/ttyACMx", "/dev/ttyUSB0"));
}

TEST(ScanPortsTest, ListingErrorIsReturnedUnchanged) {
    const DeviceError err = DeviceError::serial("cannot create udev context: boom", 12);
    const auto result =
        scan_ports_with([&]() -> kx40b::expected<std::vector<ListedPort>, DeviceError> {
            return kx40b::unexpected(err);
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), err);
}

TEST(ScanPortsTest, NoSerialPortsGiveAnEmptyList) {
    const auto result = scan_ports_with([] { return std::vector<ListedPort>{}; });
    ASSERT_TRUE(result);
    EXPECT_THAT(*result, IsEmpty());
}

// auto_connect over a scripted opener: each path either opens with a version or fails.

using Outcome = kx40b::expected<FirmwareVersion, DeviceError>;

struct ConnectCase {
    const char* name;
    std::vector<ListedPort> listing;
    std::map<std::string, Outcome> outcomes;
    std::vector<std::string> expected_attempts;
    kx40b::expected<FirmwareVersion, DeviceError> expected;
};

// A failure that is not a permission error, carrying errno 16.
const DeviceError kBusy = DeviceError::serial("Device or resource busy (os error 16)", 16);

// Attempts follow the sorted candidate list and stop at the first success. A permission error is
// reported in preference to other failures, and if there are several, the first one is reported; a
// later success discards it. Other failures are joined as "path: message" in attempt order,
// separated by "; ", inside a NotFound error. When there is no tester candidate at all, the
// NotFound detail names the missing USB id instead.
std::vector<ConnectCase> connect_cases() {
    const auto t = [](std::string path, std::optional<std::uint8_t> itf) {
        return listed_usb(std::move(path), TESTER_VID, TESTER_PID, itf);
    };
    const std::string no_tester = "no serial port with USB id 1FC9:82A3";
    return {
        {"NoPortsAtAll", {}, {}, {}, kx40b::unexpected(DeviceError::not_found(no_tester))},
        {"OnlyOtherPorts",
         {listed_usb("/dev/ttyUSB0", 0x0403, 0x6001, 0), listed_plain("/dev/ttyS0")},
         {},
         {},
         kx40b::unexpected(DeviceError::not_found(no_tester))},
        {"TesterOnlyOnFilteredInterface",
         {t("/dev/ttyACM0", 0)},
         {},
         {},
         kx40b::unexpected(DeviceError::not_found(no_tester))},
        {"FirstBusySecondAnswersThirdUntried",
         {t("/dev/ttyACM0", 2), t("/dev/ttyACM1", 2), t("/dev/ttyACM2", 2)},
         {{"/dev/ttyACM0", kx40b::unexpected(kBusy)},
          {"/dev/ttyACM1", FirmwareVersion{1, 2, 0}},
          {"/dev/ttyACM2", FirmwareVersion{9, 9, 9}}},
         {"/dev/ttyACM0", "/dev/ttyACM1"},
         FirmwareVersion{1, 2, 0}},
        {"TriesInterface3First",
         {t("/dev/ttyACM0", 2), t("/dev/ttyACM1", 3)},
         {{"/dev/ttyACM0", FirmwareVersion{1, 0, 0}}, {"/dev/ttyACM1", FirmwareVersion{1, 3, 0}}},
         {"/dev/ttyACM1"},
         FirmwareVersion{1, 3, 0}},
        {"PermissionErrorsFirstOneWins",
         {t("/dev/ttyACM0", 2), t("/dev/ttyACM1", 2)},
         {{"/dev/ttyACM0", kx40b::unexpected(DeviceError::permission_denied("/dev/ttyACM0"))},
          {"/dev/ttyACM1", kx40b::unexpected(DeviceError::permission_denied("/dev/ttyACM1"))}},
         {"/dev/ttyACM0", "/dev/ttyACM1"},
         kx40b::unexpected(DeviceError::permission_denied("/dev/ttyACM0"))},
        {"PermissionErrorOutranksEarlierOtherFailure",
         {t("/dev/ttyACM0", 2), t("/dev/ttyACM1", 2)},
         {{"/dev/ttyACM0", kx40b::unexpected(DeviceError::no_ack(Endpoint::Id))},
          {"/dev/ttyACM1", kx40b::unexpected(DeviceError::permission_denied("/dev/ttyACM1"))}},
         {"/dev/ttyACM0", "/dev/ttyACM1"},
         kx40b::unexpected(DeviceError::permission_denied("/dev/ttyACM1"))},
        {"SuccessForgetsEarlierPermissionError",
         {t("/dev/ttyACM0", 2), t("/dev/ttyACM1", 2)},
         {{"/dev/ttyACM0", kx40b::unexpected(DeviceError::permission_denied("/dev/ttyACM0"))},
          {"/dev/ttyACM1", FirmwareVersion{1, 2, 3}}},
         {"/dev/ttyACM0", "/dev/ttyACM1"},
         FirmwareVersion{1, 2, 3}},
        {"OtherFailuresJoinedInCandidateOrder",
         {t("/dev/ttyACM0", 2), t("/dev/ttyACM1", 3)},
         {{"/dev/ttyACM0", kx40b::unexpected(kBusy)},
          {"/dev/ttyACM1", kx40b::unexpected(DeviceError::no_ack(Endpoint::Id))}},
         {"/dev/ttyACM1", "/dev/ttyACM0"},
         kx40b::unexpected(DeviceError::not_found(
             "/dev/ttyACM1: no acknowledge for Id within timeout (device busy? send IDLE); "
             "/dev/ttyACM0: serial port error: Device or resource busy (os error 16)"))},
    };
}

void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.name;
}

class AutoConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(AutoConnect, TriesTestersInListOrder) {
    const ConnectCase& c = GetParam();
    std::vector<std::string> sink_paths;
    std::vector<std::string> attempts;
    std::map<std::string, EventSink> sinks;
    // Records each path a sink is built for and keeps that sink, so the opener can check it
    // received the same one.
    const SinkFactory make_sink = [&](const std::string& path) {
        sink_paths.push_back(path);
        auto sink = make_event_sink([](SessionEvent) {});
        sinks[path] = sink;
        return sink;
    };
    const SessionOpener opener =
        [&](const std::string& path,
            EventSink sink) -> kx40b::expected<DeviceSession::Opened, DeviceError> {
        attempts.push_back(path);
        // Each attempt gets the sink built for its own path.
        EXPECT_EQ(sink, sinks.at(path));
        const Outcome& outcome = c.outcomes.at(path);
        if (!outcome) return kx40b::unexpected(outcome.error());
        // Only the version of a success is checked, so the session is built from nullptr.
        return DeviceSession::Opened{DeviceSession(nullptr), *outcome};
    };
    const auto result = auto_connect_with(
        make_sink, [&] { return c.listing; }, opener);

    EXPECT_EQ(attempts, c.expected_attempts);
    // A sink is built exactly for the paths that are opened, in the same order.
    EXPECT_EQ(sink_paths, c.expected_attempts);
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
        EXPECT_EQ(result->version, *c.expected);
    } else {
        EXPECT_EQ(result.error(), c.expected.error()) << result.error().message();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoConnect, ::testing::ValuesIn(connect_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

kx40b::expected<DeviceSession::Opened, DeviceError> never_open(const std::string& path, EventSink) {
    // Fails the test if auto_connect_with tries to open anything.
    ADD_FAILURE() << "unexpected open of " << path;
    return kx40b::unexpected(DeviceError::not_connected());
}

EventSink no_sink(const std::string&) {
    // A null sink, for runs where no events are examined.
    return nullptr;
}

TEST(AutoConnectTest, NoTesterMessageReadsAsTheOperatorSeesIt) {
    const auto result = auto_connect_with(
        no_sink, [] { return std::vector<ListedPort>{listed_plain("/dev/ttyS0")}; }, never_open);
    ASSERT_FALSE(result);
    // NotFound wraps its detail in "no KX40B device found (...)".
    EXPECT_EQ(result.error().message(),
              "no KX40B device found (no serial port with USB id 1FC9:82A3)");
}

TEST(AutoConnectTest, ListingErrorIsReturnedWithoutOpening) {
    const DeviceError err = DeviceError::serial("cannot enumerate tty devices: boom", 5);
    const auto result = auto_connect_with(
        no_sink,
        [&]() -> kx40b::expected<std::vector<ListedPort>, DeviceError> {
            return kx40b::unexpected(err);
        },
        never_open);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), err);
}

// auto_connect over real ptys served by simulated testers, through DeviceSession::open.

/// Lists the given paths as tester ports on descending interface numbers, so that they are
/// tried in the order given whatever their pty numbers.
PortLister testers_in_order(std::vector<std::string> paths) {
    // With three paths a, b and c, a is on interface 3 and comes first, while b and c share
    // interface 2 and are ordered by their paths.
    return [paths = std::move(paths)] {
        std::vector<ListedPort> listing;
        std::uint8_t itf = 3;
        for (const auto& path : paths) {
            listing.push_back(listed_usb(path, TESTER_VID, TESTER_PID, itf));
            itf = 2;  // one on interface 3, the rest on 2 ordered by path
        }
        return listing;
    };
}

class AutoConnectOverPtys : public ::testing::Test {
  protected:
    static kx40b_sim::Options version(FirmwareVersion v) {
        kx40b_sim::Options o;
        o.version = v;
        return o;
    }

    // operator[] creates a Recorder for each path on first use, so each candidate gets its own.
    SinkFactory make_sink = [this](const std::string& path) { return recorders_[path].sink(); };
    SessionOpener opener = [this](const std::string& path, EventSink sink) {
        attempts_.push_back(path);
        return DeviceSession::open(path, std::move(sink));
    };
    std::map<std::string, test::Recorder> recorders_;
    std::vector<std::string> attempts_;
};

// Counts frames with command 0x00, which is the Id endpoint code.
std::size_t id_requests(const kx40b_sim::Simulator& sim) {
    std::size_t n = 0;
    for (const Frame& f : sim.received_frames()) n += f.cmd == 0x00 ? 1 : 0;
    return n;
}

TEST_F(AutoConnectOverPtys, SilentFirstPortIsPassedOverForTheAnsweringOne) {
    kx40b_sim::Simulator silent;
    silent.set_fault(kx40b_sim::Fault::Silence);
    kx40b_sim::Simulator answering(version({1, 4, 2}));
    // The simulator keeps its own handle on the slave side.
    const std::size_t held_by_sim = test::fds_on(silent.slave_path());
    const auto result = auto_connect_with(
        make_sink, testers_in_order({silent.slave_path(), answering.slave_path()}), opener);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->session.path(), answering.slave_path());
    EXPECT_EQ(result->version, (FirmwareVersion{1, 4, 2}));
    EXPECT_EQ(attempts_, (std::vector<std::string>{silent.slave_path(), answering.slave_path()}));
    // A silent port receives three Id requests before the open gives up on it.
    EXPECT_EQ(id_requests(silent), 3u);
    // The failed candidate is released; the session reports to the sink built for its port.
    EXPECT_EQ(test::fds_on(silent.slave_path()), held_by_sim);
    EXPECT_GE(recorders_[answering.slave_path()].all<session_event::Frame>().size(), 2u);
    // The winning session stays open until it is closed here.
    result->session.close();
}

TEST_F(AutoConnectOverPtys, OtherFailuresAreJoinedInCandidateOrder) {
    kx40b_sim::Simulator no_echo;
    no_echo.set_fault(kx40b_sim::Fault::WrongEcho);
    kx40b_sim::Simulator no_version;
    no_version.set_fault(kx40b_sim::Fault::ShortReply);
    const auto result = auto_connect_with(
        make_sink, testers_in_order({no_echo.slave_path(), no_version.slave_path()}), opener);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DeviceError::Kind::NotFound);
    // Neither failure is a permission error, so both are joined in attempt order under NotFound.
    EXPECT_EQ(result.error().message(),
              fmt::format("no KX40B device found ({}: unexpected reply to Id: missing KX40B echo; "
                          "{}: unexpected reply to Id: missing version bytes)",
                          no_echo.slave_path(), no_version.slave_path()));
    EXPECT_EQ(id_requests(no_echo), 3u);
    // Faulty replies are retried as often as silence: three Id requests each.
    EXPECT_EQ(id_requests(no_version), 3u);
}

TEST_F(AutoConnectOverPtys, PortsOfOtherDevicesAreNeverOpened) {
    kx40b_sim::Simulator sim;
    const std::string path = sim.slave_path();
    const auto result = auto_connect_with(
        make_sink, [&] { return std::vector<ListedPort>{listed_usb(path, 0x0403, 0x6001, 2)}; },
        opener);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "no KX40B device found (no serial port with USB id 1FC9:82A3)");
    EXPECT_THAT(attempts_, IsEmpty());
    // Nothing reaches the simulator within 50 ms.
    EXPECT_FALSE(sim.wait_received(1, std::chrono::milliseconds(50)));
}

// Runs only inside `run_unprivileged`: auto_connect over the ports in KX40B_TEST_PORTS
// (separated by ';', in candidate order) must fail with KX40B_TEST_EXPECT.
TEST(AutoConnectUnprivileged, FailsAsExpected) {
    const char* ports = std::getenv("KX40B_TEST_PORTS");
    const char* expect = std::getenv("KX40B_TEST_EXPECT");
    ASSERT_NE(ports, nullptr);
    ASSERT_NE(expect, nullptr);
    // Running as root would bypass the file mode set by the calling test, so the expected
    // permission error needs a non-root user.
    ASSERT_NE(::geteuid(), 0u);
    std::vector<std::string> paths;
    std::string rest = ports;
    // Splits on ';': for "a;b" the loop takes "a", and the leftover "b" is added after the loop,
    // so an empty value yields one empty path.
    for (auto pos = rest.find(';'); pos != std::string::npos; pos = rest.find(';')) {
        paths.push_back(rest.substr(0, pos));
        rest.erase(0, pos + 1);
    }
    paths.push_back(rest);
    // Uses the real DeviceSession::open, so the error comes from opening the device file.
    const auto result = auto_connect_with(no_sink, testers_in_order(paths), DeviceSession::open);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, DeviceError::Kind::PermissionDenied);
    EXPECT_EQ(result.error().message(), expect);
}

TEST(AutoConnectOverPtysTest, AllRefusingAccessGiveTheFirstPermissionError) {
    kx40b_sim::Simulator first;
    kx40b_sim::Simulator second;
    for (const auto* sim : {&first, &second}) {
        // Mode 0600 leaves read and write access to the file owner only.
        ASSERT_EQ(::chmod(sim->slave_path().c_str(), 0600), 0);
    }
    const std::string expect =
        "permission denied opening " + first.slave_path() +
        " (Linux: install the KX40B udev rule or add your user to the dialout group)";
    // Runs the test above in a child through run_unprivileged and expects it to return 0. The
    // environment passes the paths in candidate order and the exact message, which names the first
    // port.
    EXPECT_EQ(test::run_unprivileged(
                  "AutoConnectUnprivileged.FailsAsExpected",
                  {{"KX40B_TEST_PORTS", first.slave_path() + ";" + second.slave_path()},
                   {"KX40B_TEST_EXPECT", expect}}),
              0);
    // Opening failed, so no frame was written to either simulator.
    EXPECT_THAT(first.received_frames(), IsEmpty());
    EXPECT_THAT(second.received_frames(), IsEmpty());
}

}  // namespace
}  // namespace kx40b
