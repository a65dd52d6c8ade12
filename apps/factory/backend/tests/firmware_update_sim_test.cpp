// The firmware update end to end: a simulated tester on a pty, a simulated ROM bootloader
// behind the HID interface, and a new simulated tester when the chip has been reset.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kx40b/protocol.hpp"
#include "kx40b_factory/firmware_update.hpp"
#include "kx40b_isp_sim/simulated_bootloader.hpp"
#include "kx40b_sim/simulator.hpp"
#include "recording_host.hpp"

namespace kx40b::factory {
namespace {

using namespace std::chrono_literals;
using testing::RecordingHost;

constexpr std::size_t IMAGE_SIZE = 76080;

std::vector<std::uint8_t> test_image() {
    std::vector<std::uint8_t> img(IMAGE_SIZE);
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<std::uint8_t>((i * 7 + 3) ^ (i >> 8));
    return img;
}

FirmwareUpdateSettings fast_settings() {
    FirmwareUpdateSettings s;
    s.isp_open = {std::chrono::milliseconds(2000), std::chrono::milliseconds(10)};
    s.isp_response_timeout = 300ms;
    s.reconnect_timeout = 2000ms;
    s.reconnect_retry = 20ms;
    return s;
}

class FirmwareUpdateTest : public ::testing::Test {
  protected:
    BackendDeps make_deps() {
        BackendDeps deps;
        deps.list_ports = [this]() -> kx40b::expected<std::vector<ListedPort>, DeviceError> {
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

    void connect() {
        auto a = testing::call(backend, "connect", dump_json(Json{{"port", sim.slave_path()}}));
        ASSERT_TRUE(a && a->ok) << (a ? a->value : "no answer");
        host.clear();
    }

    kx40b::expected<FirmwareVersion, std::string> update() {
        FirmwareUpdater updater(backend, boot, FirmwareImage{image, false}, fast_settings());
        return updater.run();
    }

    std::vector<Json> fw_events() const {
        std::vector<Json> out;
        for (const auto& e : host.events_named("fw-update")) out.push_back(Json::parse(e.payload));
        return out;
    }

    std::vector<std::uint8_t> image = test_image();
    // At 1.2.0, the simulator's own version: the first firmware that updates over USB.
    kx40b_sim::Simulator sim;
    isp_sim::SimulatedBootloader boot{{.max_packet_size = 56, .appear_after = 100ms}};
    bool tester_returns = true;
    FirmwareVersion returning_version{1, 2, 0};
    std::atomic<int> listings_without_tester{0};
    std::atomic<bool> replugged{false};
    RecordingHost host;
    Backend backend{host, make_deps()};
};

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
    ASSERT_GE(flash.size(), FLASH_ERASE_LENGTH + 16);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    for (std::size_t a = IMAGE_SIZE; a < FLASH_ERASE_LENGTH; ++a) {
        ASSERT_EQ(flash[a], 0xFF) << "address " << a;
    }
    EXPECT_EQ(flash[FLASH_ERASE_LENGTH],
              isp_sim::SimulatedBootloader::old_pattern_byte(FLASH_ERASE_LENGTH));
    EXPECT_TRUE(boot.protocol_errors().empty());
    EXPECT_EQ(boot.open_handles(), 0);
    for (auto size : boot.data_packet_sizes()) EXPECT_LE(size, 56u);

    // Events: entering, flashing 0.0, progress..., 1.0, verifying, connected, done.
    const auto fw = fw_events();
    ASSERT_GE(fw.size(), 5u);
    EXPECT_EQ(fw[0], (Json{{"phase", "entering"}, {"message", "Rebooting into update mode…"}}));
    EXPECT_EQ(fw[1],
              (Json{{"phase", "flashing"}, {"progress", 0.0}, {"message", "Writing firmware…"}}));
    EXPECT_EQ(fw.size(), 2 + (IMAGE_SIZE + 55) / 56 + 2);
    EXPECT_EQ(fw[fw.size() - 3], (Json{{"phase", "flashing"}, {"progress", 1.0}}));
    EXPECT_EQ(fw[fw.size() - 2],
              (Json{{"phase", "verifying"}, {"message", "Waiting for the device to restart…"}}));
    EXPECT_EQ(fw.back(), (Json{{"phase", "done"}, {"message", "Updated to firmware V1.3.0."}}));
    const auto all = host.events();
    std::vector<std::string> order;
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
    const auto info = backend.state().connection();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, sim.slave_path());
    EXPECT_FALSE(info->serial_number.has_value());
    EXPECT_EQ(info->firmware, (FirmwareVersion{1, 3, 0}));
    EXPECT_TRUE(testing::call(backend, "buz_ok")->ok);
    backend.window_destroyed();
}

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
        FirmwareUpdater stand_in(backend, boot, FirmwareImage{image, true}, fast_settings());
        sim.set_version({1, 2, 0});
        ASSERT_TRUE(testing::call(backend, "disconnect")->ok);
        connect();
        auto s = stand_in.run();
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().find("carries no tester firmware image"), std::string::npos);
    }
    EXPECT_TRUE(host.events_named("fw-update").empty());
    EXPECT_TRUE(host.events_named("connection-state").empty());
    EXPECT_TRUE(backend.state().connection().has_value());
    for (const auto& f : sim.received_frames()) EXPECT_NE(f.cmd, 0x0F);
    backend.window_destroyed();
}

TEST_F(FirmwareUpdateTest, WriteFailureMidImageEndsWithItsTextAndReleasesEverything) {
    connect();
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
    EXPECT_FALSE(backend.state().device().has_value());
    EXPECT_FALSE(backend.state().connection().has_value());
}

TEST_F(FirmwareUpdateTest, TesterNotComingBackPrefixesTheEventButNotTheRejection) {
    connect();
    tester_returns = false;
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
    boot.appear_in(400ms);
    FirmwareUpdater updater(backend, boot, FirmwareImage{image, false}, fast_settings());
    EXPECT_FALSE(updater.running());
    std::thread first([&] { EXPECT_TRUE(updater.run()); });
    ASSERT_TRUE(sim.wait_hung_up(2s));
    // The window's close guard asks this while the update runs.
    EXPECT_TRUE(updater.running());
    auto second = updater.run();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a firmware update is already running");
    first.join();
    EXPECT_FALSE(updater.running());
    EXPECT_EQ(boot.opens(), 1);
    backend.window_destroyed();
}

TEST_F(FirmwareUpdateTest, RebootRequestWithoutAcknowledgementEndsTheUpdate) {
    connect();
    const auto session = backend.state().device();
    ASSERT_TRUE(session);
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
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].payload, R"({"state":"disconnected"})");
    // The request went out, the session is closed, and the bootloader was never looked for.
    const auto frames = sim.received_frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().cmd, 0x0F);
    EXPECT_TRUE(session->is_closed());
    EXPECT_FALSE(backend.state().device().has_value());
    EXPECT_FALSE(backend.state().connection().has_value());
    EXPECT_EQ(boot.opens(), 0);
}

TEST_F(FirmwareUpdateTest, ReconnectSucceedsAfterFailedAttempts) {
    connect();
    listings_without_tester = 3;
    auto r = update();
    ASSERT_TRUE(r) << r.error();
    // Every attempt was used up before the tester was found.
    EXPECT_EQ(listings_without_tester, 0);
    for (const auto& e : fw_events()) EXPECT_NE(e["phase"], "error") << e;
    EXPECT_EQ(fw_events().back()["phase"], "done");
    const auto info = backend.state().connection();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, sim.slave_path());
    EXPECT_TRUE(testing::call(backend, "idle")->ok);
    backend.window_destroyed();
}

struct GateCase {
    FirmwareVersion version;
    bool accepted;
};

class FirmwareVersionGate : public FirmwareUpdateTest,
                            public ::testing::WithParamInterface<GateCase> {};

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
        EXPECT_TRUE(backend.state().connection().has_value());
        EXPECT_EQ(boot.opens(), 0);
    }
    backend.window_destroyed();
}

INSTANTIATE_TEST_SUITE_P(Versions, FirmwareVersionGate,
                         ::testing::Values(GateCase{{0, 9, 9}, false}, GateCase{{1, 2, 0}, true},
                                           GateCase{{1, 3, 0}, true}, GateCase{{2, 0, 0}, true}));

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
