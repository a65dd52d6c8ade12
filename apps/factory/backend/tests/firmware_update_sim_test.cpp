// The firmware update end to end: a simulated tester on a pty, a simulated ROM bootloader
// behind the HID interface, and a new simulated tester when the chip has been reset.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "kx40b/protocol.hpp"
#include "kx40b_factory/firmware_update.hpp"
#include "kx40b_isp_sim/simulated_bootloader.hpp"
#include "kx40b_sim/simulator.hpp"
#include "recording_host.hpp"

namespace kx40b::factory {
namespace {

using namespace std::chrono_literals;
using testing::RecordingHost;

// Sized against the bootloader's 56-byte packets in boot: 76080 = 1358 × 56 + 32, so flashing
// sends 1359 data packets, the last one 32 bytes long.
constexpr std::size_t IMAGE_SIZE = 76080;

// Each byte is (i*7+3) ^ (i>>8), truncated to 8 bits; the high term shifts the pattern every 256
// bytes, so a packet written at the wrong offset would not match. For example byte 0 is 3 and byte
// 256 is (1795 ^ 1) & 0xFF = 2.
std::vector<std::uint8_t> test_image() {
    std::vector<std::uint8_t> img(IMAGE_SIZE);
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<std::uint8_t>((i * 7 + 3) ^ (i >> 8));
    return img;
}

// Keeps every wait short so a stuck step fails within seconds; the reconnect window still has to
// outlast the empty listings that some tests inject.
FirmwareUpdateSettings fast_settings() {
    FirmwareUpdateSettings s;
    s.isp_open = {std::chrono::milliseconds(2000), std::chrono::milliseconds(10)};
    s.isp_response_timeout = 300ms;
    s.reconnect_timeout = 2000ms;
    s.reconnect_retry = 20ms;
    return s;
}

// Wires a TesterConnection to the pty simulator for the normal tester link, with boot as the
// bootloader the updater flashes; the reset tester is reached again only through the list_ports
// callback below.
class FirmwareUpdateTest : public ::testing::Test {
  protected:
    // Both callbacks capture this, so they read the fixture's fields when called, not when built.
    ConnectionDeps make_deps() {
        ConnectionDeps deps;
        // Records every session it opens, under opened_mutex, because opens can come from the
        // updater's thread while a test body reads the list.
        deps.open_session = [this](const std::string& path, EventSink sink) {
            auto result = DeviceSession::open(path, std::move(sink));
            if (result) {
                std::lock_guard lock(opened_mutex);
                opened.push_back(result->session);
            }
            return result;
        };
        // Stages the tester's reset and return; none of the branches below act before
        // boot.resets() is above zero, so earlier listings show the simulator as it is.
        deps.list_ports = [this]() -> kx40b::expected<std::vector<ListedPort>, DeviceError> {
            // exchange empties the hook before calling it, so it runs only on the first post-reset
            // listing.
            if (boot.resets() > 0 && before_reconnect) std::exchange(before_reconnect, nullptr)();
            // After the reset the tester may take a few listings to show up again.
            if (boot.resets() > 0 && listings_without_tester > 0) {
                --listings_without_tester;
                return std::vector<ListedPort>{};
            }
            // The tester comes back on a new port once the chip has been reset.
            if (tester_returns && boot.resets() > 0 && !replugged.exchange(true)) {
                sim.set_version(returning_version);
                sim.replug();
            }
            std::vector<ListedPort> out;
            // A hung-up simulator, as after ENTER_BOOT, is left out, so listings stay empty until
            // the replug.
            if (!sim.is_hung_up()) {
                ListedPort p;
                p.path = sim.slave_path();
                p.usb = true;
                p.vid = TESTER_VID;
                p.pid = TESTER_PID;
                p.serial_number = "SIM0001";
                p.interface = 2;
                out.push_back(p);
            }
            return out;
        };
        return deps;
    }

    // Clears the host afterwards, so every later check of emitted events sees only what followed
    // this connect.
    void connect() {
        auto a = testing::call(backend, "connect", dump_json(Json{{"port", sim.slave_path()}}));
        ASSERT_TRUE(a && a->ok) << (a ? a->value : "no answer");
        host.clear();
    }

    // FirmwareImage{image, false} is the flashable case; with true the updater refuses it as
    // carrying no tester firmware image.
    kx40b::expected<FirmwareVersion, std::string> update() {
        FirmwareUpdater updater(host, connection, boot, FirmwareImage{image, false},
                                fast_settings());
        return updater.run();
    }

    // Parses each "fw-update" payload so tests compare whole JSON objects in emission order.
    std::vector<Json> fw_events() const {
        std::vector<Json> out;
        for (const auto& e : host.events_named("fw-update")) out.push_back(Json::parse(e.payload));
        return out;
    }

    std::vector<std::uint8_t> image = test_image();
    // At 1.2.0, the simulator's own version: the first firmware that updates over USB.
    kx40b_sim::Simulator sim;
    // max_packet_size 56 sets the packet count that the event checks derive from IMAGE_SIZE.
    isp_sim::SimulatedBootloader boot{{.max_packet_size = 56, .appear_after = 100ms}};
    bool tester_returns = true;
    FirmwareVersion returning_version{1, 2, 0};
    // Atomic because list_ports may run on the updater's thread while test bodies set or read
    // these.
    std::atomic<int> listings_without_tester{0};
    std::atomic<bool> replugged{false};
    // Runs once, when the update first looks for the tester after the reset.
    std::function<void()> before_reconnect;
    // Members initialize in declaration order: host and every field make_deps uses come before
    // connection, and connection before backend, which are built from them.
    std::mutex opened_mutex;
    std::vector<DeviceSession> opened;
    RecordingHost host;
    std::shared_ptr<TesterConnection> connection =
        std::make_shared<TesterConnection>(host, make_deps());
    Backend backend{host, connection};
};

// returning_version 1.3.0 makes the returning tester differ from the connected one, so the version
// in the result and in info can only come from reading it again after the reset.
TEST_F(FirmwareUpdateTest, FullUpdateFlashesAndReconnects) {
    connect();
    returning_version = {1, 3, 0};
    auto result = update();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (FirmwareVersion{1, 3, 0}));

    // ENTER_BOOT went out with the guard.
    bool saw_enter_boot = false;
    for (const auto& f : sim.received_frames()) {
        if (f.cmd == 0x0F) {
            saw_enter_boot = true;
            EXPECT_EQ(f.payload,
                      std::vector<std::uint8_t>(ENTER_BOOT_GUARD.begin(), ENTER_BOOT_GUARD.end()));
        }
    }
    EXPECT_TRUE(saw_enter_boot);

    // Flash: the image, then erased bytes up to the erased length, then the old contents.
    const auto flash = boot.flash();
    // The extra 16 bytes make index FLASH_ERASE_LENGTH readable below; that byte must still hold
    // the bootloader's old pattern, showing the erase stopped at the erased length.
    ASSERT_GE(flash.size(), FLASH_ERASE_LENGTH + 16);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    for (std::size_t a = IMAGE_SIZE; a < FLASH_ERASE_LENGTH; ++a) {
        ASSERT_EQ(flash[a], 0xFF) << "address " << a;
    }
    EXPECT_EQ(flash[FLASH_ERASE_LENGTH],
              isp_sim::SimulatedBootloader::old_pattern_byte(FLASH_ERASE_LENGTH));
    EXPECT_TRUE(boot.protocol_errors().empty());
    EXPECT_EQ(boot.open_handles(), 0);
    // Each data packet must fit within the bootloader's 56-byte limit.
    for (auto size : boot.data_packet_sizes()) EXPECT_LE(size, 56u);

    // Events: entering, flashing 0.0, progress..., 1.0, verifying, connected, done.
    const auto fw = fw_events();
    ASSERT_GE(fw.size(), 5u);
    EXPECT_EQ(fw[0], (Json{{"phase", "entering"}, {"message", "Rebooting into update mode…"}}));
    EXPECT_EQ(fw[1],
              (Json{{"phase", "flashing"}, {"progress", 0.0}, {"message", "Writing firmware…"}}));
    // Two leading events, one progress event per data packet, then verifying and done: 2 + (76080
    // + 55) / 56 + 2 = 2 + 1359 + 2 = 1363, with the last progress event, 1.0, third from the end.
    EXPECT_EQ(fw.size(), 2 + (IMAGE_SIZE + 55) / 56 + 2);
    EXPECT_EQ(fw[fw.size() - 3], (Json{{"phase", "flashing"}, {"progress", 1.0}}));
    EXPECT_EQ(fw[fw.size() - 2],
              (Json{{"phase", "verifying"}, {"message", "Waiting for the device to restart…"}}));
    EXPECT_EQ(fw.back(), (Json{{"phase", "done"}, {"message", "Updated to firmware V1.3.0."}}));
    const auto all = host.events();
    std::vector<std::string> order;
    // Merges fw-update phases with connection-state changes into one sequence, collapsing runs of
    // one phase so the 1359 flashing events count once.
    for (const auto& e : all) {
        if (e.event == "fw-update") {
            const auto phase = Json::parse(e.payload)["phase"].get<std::string>();
            if (order.empty() || order.back() != phase) order.push_back(phase);
        } else if (e.event == "connection-state") {
            order.push_back(Json::parse(e.payload)["state"].get<std::string>());
        }
    }
    // The old session's link loss may report "disconnected" while rebooting.
    std::erase(order, "disconnected");
    EXPECT_EQ(order,
              (std::vector<std::string>{"entering", "flashing", "verifying", "connected", "done"}));

    // The new connection is stored: new port, no serial number, the version read back.
    const auto info = connection->info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, sim.slave_path());
    EXPECT_FALSE(info->serial_number.has_value());
    EXPECT_EQ(info->firmware, (FirmwareVersion{1, 3, 0}));
    EXPECT_TRUE(testing::call(backend, "buz_ok")->ok);
    backend.window_destroyed();
}

// Three refusals in turn: no connection, firmware below 1.2.0, and an image flagged as carrying no
// tester firmware.
TEST_F(FirmwareUpdateTest, RefusalsEmitNothingAndKeepTheConnection) {
    {
        auto r = update();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "device is not connected");
    }
    sim.set_version({1, 1, 9});
    connect();
    auto r = update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "This device (firmware V1.1.9) is too old to update over USB. Contact Norvelix for a "
              "free update.");
    {
        FirmwareUpdater stand_in(host, connection, boot, FirmwareImage{image, true},
                                 fast_settings());
        // The version is read at connect, so the tester is disconnected and connected again for
        // 1.2.0 to count; connect() also clears the host, so the empty-event checks below cover
        // only the last refusal, while the frame check covers the whole test.
        sim.set_version({1, 2, 0});
        ASSERT_TRUE(testing::call(backend, "disconnect")->ok);
        connect();
        auto s = stand_in.run();
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().find("carries no tester firmware image"), std::string::npos);
    }
    EXPECT_TRUE(host.events_named("fw-update").empty());
    EXPECT_TRUE(host.events_named("connection-state").empty());
    EXPECT_TRUE(connection->info().has_value());
    // No ENTER_BOOT frame went out in any of the three cases.
    for (const auto& f : sim.received_frames()) EXPECT_NE(f.cmd, 0x0F);
    backend.window_destroyed();
}

TEST_F(FirmwareUpdateTest, WriteFailureMidImageEndsWithItsTextAndReleasesEverything) {
    connect();
    // Writes fail after 100 data packets, well inside the 1359 the image needs.
    boot.fail_writes_after_data_packets(100, "hidapi error: Broken pipe");
    auto r = update();
    ASSERT_FALSE(r);
    const auto fw = fw_events();
    ASSERT_FALSE(fw.empty());
    EXPECT_EQ(fw.back()["phase"], "error");
    EXPECT_EQ(fw.back()["message"], r.error());
    EXPECT_NE(r.error().find("Broken pipe"), std::string::npos) << r.error();
    const auto states = host.events_named("connection-state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().payload, R"({"state":"disconnected"})");
    EXPECT_EQ(boot.open_handles(), 0);
    EXPECT_FALSE(connection->device().has_value());
    EXPECT_FALSE(connection->info().has_value());
}

TEST_F(FirmwareUpdateTest, TesterNotComingBackPrefixesTheEventButNotTheRejection) {
    connect();
    tester_returns = false;
    // The returned error is the plain reconnection failure; only the fw-update error event adds
    // the "Flashed, but" prefix.
    auto r = update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no KX40B device found (no serial port with USB id 1FC9:82A3)");
    const auto fw = fw_events();
    ASSERT_FALSE(fw.empty());
    EXPECT_EQ(fw.back(),
              (Json{{"phase", "error"},
                    {"message", "Flashed, but the device did not come back: " + r.error()}}));
    EXPECT_EQ(host.events_named("connection-state").back().payload, R"({"state":"disconnected"})");
}

TEST_F(FirmwareUpdateTest, ASecondUpdateWhileOneRunsIsRefused) {
    connect();
    // Delays the bootloader so the first run is still waiting for it when the second run() is
    // called.
    boot.appear_in(400ms);
    FirmwareUpdater updater(host, connection, boot, FirmwareImage{image, false}, fast_settings());
    EXPECT_FALSE(updater.running());
    std::thread first([&] { EXPECT_TRUE(updater.run()); });
    // The simulator hangs up once ENTER_BOOT is handled, which shows the first run has started.
    ASSERT_TRUE(sim.wait_hung_up(2s));
    // The window's close guard asks this while the update runs.
    EXPECT_TRUE(updater.running());
    auto second = updater.run();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a firmware update is already running");
    first.join();
    EXPECT_FALSE(updater.running());
    // A single open shows the refused call never reached the bootloader.
    EXPECT_EQ(boot.opens(), 1);
    backend.window_destroyed();
}

TEST_F(FirmwareUpdateTest, RebootRequestWithoutAcknowledgementEndsTheUpdate) {
    connect();
    const auto session = connection->device();
    ASSERT_TRUE(session);
    // The simulator then acknowledges nothing, so the ENTER_BOOT request times out with the text
    // below.
    sim.set_fault(kx40b_sim::Fault::Silence);
    auto r = update();
    ASSERT_FALSE(r);
    const std::string text = "no acknowledge for EnterBoot within timeout (device busy? send IDLE)";
    EXPECT_EQ(r.error(), text);
    EXPECT_EQ(
        fw_events(),
        (std::vector<Json>{Json{{"phase", "entering"}, {"message", "Rebooting into update mode…"}},
                           Json{{"phase", "error"}, {"message", text}}}));
    const auto states = host.events_named("connection-state");
    // Exactly one state change: the session is dropped and no reconnect is attempted.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].payload, R"({"state":"disconnected"})");
    // The request went out, the session is closed, and the bootloader was never looked for.
    const auto frames = sim.received_frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().cmd, 0x0F);
    EXPECT_TRUE(session->is_closed());
    EXPECT_FALSE(connection->device().has_value());
    EXPECT_FALSE(connection->info().has_value());
    EXPECT_EQ(boot.opens(), 0);
}

TEST_F(FirmwareUpdateTest, ReconnectSucceedsAfterFailedAttempts) {
    connect();
    // The first three post-reset listings come back empty.
    listings_without_tester = 3;
    auto r = update();
    ASSERT_TRUE(r) << r.error();
    // Every attempt was used up before the tester was found.
    EXPECT_EQ(listings_without_tester, 0);
    for (const auto& e : fw_events()) EXPECT_NE(e["phase"], "error") << e;
    EXPECT_EQ(fw_events().back()["phase"], "done");
    const auto info = connection->info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, sim.slave_path());
    EXPECT_TRUE(testing::call(backend, "idle")->ok);
    backend.window_destroyed();
}

TEST_F(FirmwareUpdateTest, AnUpdateEndingAfterTheWindowIsGoneClosesWhatItOpened) {
    connect();
    // Destroys the window at the first post-reset listing, so the update still opens the returning
    // tester; its result is ignored, and only that second session being closed and the connection
    // holding nothing are checked.
    before_reconnect = [this] { backend.window_destroyed(); };
    update();
    std::lock_guard lock(opened_mutex);
    ASSERT_EQ(opened.size(), 2u);  // the connect's and the reconnection's
    EXPECT_TRUE(opened.back().is_closed());
    EXPECT_FALSE(connection->device().has_value());
    EXPECT_FALSE(connection->info().has_value());
}

TEST_F(FirmwareUpdateTest, ConnectionCommandsWaitForARunningUpdate) {
    connect();
    // Same delay as above, so the disconnect is issued while the update still holds the
    // connection.
    boot.appear_in(400ms);
    FirmwareUpdater updater(host, connection, boot, FirmwareImage{image, false}, fast_settings());
    std::thread first([&] { EXPECT_TRUE(updater.run()); });
    // ENTER_BOOT has gone out: the update holds the connection.
    ASSERT_TRUE(sim.wait_hung_up(2s));
    testing::Call disconnect;
    ASSERT_TRUE(backend.invoke("disconnect", Json::object(), disconnect.responder()));
    // The disconnect is answered only after the update finishes; the 10 s wait covers the delayed
    // bootloader and the whole flash.
    const auto answer = disconnect.wait(10s);
    first.join();
    ASSERT_TRUE(answer && answer->ok);

    // The disconnect came after the update had stored the tester it brought back, and ended it.
    const auto all = host.events();
    std::optional<std::size_t> done, disconnected;
    // Keeps the last index of each, so the check is that the final disconnected state follows
    // done.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].event == "fw-update" && Json::parse(all[i].payload)["phase"] == "done") done = i;
        if (all[i].payload == R"({"state":"disconnected"})") disconnected = i;
    }
    ASSERT_TRUE(done && disconnected);
    EXPECT_LT(*done, *disconnected);
    EXPECT_FALSE(connection->info().has_value());
    std::lock_guard lock(opened_mutex);
    EXPECT_TRUE(opened.back().is_closed());
}

// One firmware version and whether the updater is expected to accept it.
struct GateCase {
    FirmwareVersion version;
    bool accepted;
};

class FirmwareVersionGate : public FirmwareUpdateTest,
                            public ::testing::WithParamInterface<GateCase> {};

// Accepted versions flash and open the bootloader once; refused ones emit nothing, keep the
// connection and never open it.
TEST_P(FirmwareVersionGate, AcceptsFrom120) {
    const auto [version, accepted] = GetParam();
    sim.set_version(version);
    connect();
    auto r = update();
    if (accepted) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(fw_events().front()["phase"], "entering");
        EXPECT_EQ(boot.opens(), 1);
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "This device (firmware " + version.to_string() +
                                 ") is too old to update over USB. Contact Norvelix for a free "
                                 "update.");
        EXPECT_TRUE(host.events().empty());
        EXPECT_TRUE(connection->info().has_value());
        EXPECT_EQ(boot.opens(), 0);
    }
    backend.window_destroyed();
}

// 1.2.0 is the boundary and is accepted; 0.9.9 lies below it.
INSTANTIATE_TEST_SUITE_P(Versions, FirmwareVersionGate,
                         ::testing::Values(GateCase{{0, 9, 9}, false}, GateCase{{1, 2, 0}, true},
                                           GateCase{{1, 3, 0}, true}, GateCase{{2, 0, 0}, true}));

// Progress is a float written with the shortest digits that read back as the same float, not the
// longer digits of its double widening; whole values keep ".0", and a missing progress or message
// leaves its key out.
TEST(FwUpdateJson, ProgressIsSinglePrecisionShortest) {
    EXPECT_EQ(dump_json(fw_update_json("flashing", 32.0f / 76080.0f, std::nullopt)),
              R"({"phase":"flashing","progress":0.0004206099})");
    EXPECT_EQ(dump_json(fw_update_json("flashing", 1.0f, std::nullopt)),
              R"({"phase":"flashing","progress":1.0})");
    EXPECT_EQ(dump_json(fw_update_json("done", std::nullopt, "x")),
              R"({"phase":"done","message":"x"})");
}

}  // namespace
}  // namespace kx40b::factory
