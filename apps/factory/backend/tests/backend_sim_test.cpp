// The backend end to end over real pseudo-terminals served by the simulated tester.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>
#include <filesystem>
#include <fstream>
#include <latch>

#include "kx40b/protocol.hpp"
#include "kx40b_factory/backend.hpp"
#include "kx40b_sim/simulator.hpp"
#include "kx40b_test_support/temp_dir.hpp"
#include "recording_host.hpp"
#include "session_test_support.hpp"

namespace kx40b::factory {
namespace {

using testing::RecordingHost;
using namespace std::chrono_literals;

// Lists the given simulators as tester ports; the first on interface 3, so it is tried first.
PortLister sim_lister(std::vector<const kx40b_sim::Simulator*> sims,
                      std::string serial = "SIM0001") {
    // Captures copies of the pointers and the serial and lists anew on each call, so every
    // simulator must outlive the lister.
    return [sims, serial]() -> kx40b::expected<std::vector<ListedPort>, DeviceError> {
        std::vector<ListedPort> out;
        for (const auto* sim : sims) {
            // Every entry carries the same tester ids and serial, so only the path and the
            // interface tell the entries apart.
            ListedPort p;
            p.path = sim->slave_path();
            p.usb = true;
            p.vid = TESTER_VID;
            p.pid = TESTER_PID;
            p.serial_number = serial;
            p.interface = out.empty() ? 3 : 2;
            out.push_back(p);
        }
        return out;
    };
}

// Matches the exact event name but only a substring of the payload, so tests can look for a
// fragment of a JSON payload or a frame description.
bool has_event(const std::vector<testing::Emitted>& evs, std::string_view name,
               std::string_view needle) {
    for (const auto& e : evs) {
        if (e.event == name && e.payload.find(needle) != std::string::npos) return true;
    }
    return false;
}

// The backend is built lazily, so a test may replace ports.list_ports or ports.open_session before
// its first call to backend().
class BackendSimTest : public ::testing::Test {
  protected:
    BackendSimTest() {
        ports.list_ports = sim_lister({&sim});
        // The lookup always reports nothing, so the backend never finds a helper program in these
        // tests.
        deps.find_program = [](std::string_view) { return std::optional<std::string>{}; };
    }
    // The connection is created first because the Backend takes it, and the fixture keeps both so
    // tests can inspect the connection's stored session and info.
    Backend& backend() {
        if (!backend_) {
            connection_ = std::make_shared<TesterConnection>(host, ports);
            backend_ = std::make_unique<Backend>(host, connection_, deps);
        }
        return *backend_;
    }
    // Calls backend() only to make sure connection_ exists.
    TesterConnection& connection() {
        backend();
        return *connection_;
    }
    // Clears the simulator's received frames and the host's records after connecting, so later
    // assertions see only what the test itself caused.
    void connect() {
        auto a = testing::call(backend(), "connect", dump_json(Json{{"port", sim.slave_path()}}));
        ASSERT_TRUE(a);
        ASSERT_TRUE(a->ok) << a->value;
        sim.clear_received();
        host.clear();
    }
    // A backend exists only if the test used one.
    void TearDown() override {
        if (backend_) backend_->window_destroyed();
    }

    // The version 1.2.0 and this single static pair (pins 0 and 1, drops 90 and -3) reappear in
    // the expected ID frame, the info JSON and the static_measure payload below.
    kx40b_sim::Simulator sim{
        {.version = {1, 2, 0}, .static_pairs = {{0, PinState::LedA, 1, PinState::LedC, 90, -3}}}};
    RecordingHost host;
    ConnectionDeps ports;
    BackendDeps deps;
    std::shared_ptr<TesterConnection> connection_;
    std::unique_ptr<Backend> backend_;
};

TEST_F(BackendSimTest, ConnectByPathReportsConnectingThenConnected) {
    // Connecting by explicit path should reply with the info object and emit exactly two
    // connection-state events.
    auto a = testing::call(backend(), "connect", dump_json(Json{{"port", sim.slave_path()}}));
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->ok) << a->value;
    const std::string info =
        dump_json(Json{{"port", sim.slave_path()},
                       {"firmware", {{"major", 1}, {"minor", 2}, {"patch", 0}}},
                       {"serial_number", "SIM0001"}});
    EXPECT_EQ(a->value, info);
    const auto states = host.events_named("connection-state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].payload,
              dump_json(Json{{"state", "connecting"}, {"port", sim.slave_path()}}));
    // The connected event embeds the same info text, so both must serialize the object in the same
    // key order.
    EXPECT_EQ(states[1].payload, R"({"state":"connected","info":)" + info + "}");
    // Identification went over the wire and was forwarded as frames.
    EXPECT_TRUE(has_event(host.events(), "raw-frame", "ID (ACK_REQUEST) ping"));
    EXPECT_TRUE(has_event(host.events(), "raw-frame", "ID (ACK_CONFIRMATION) KX40B V1.2.0"));
    EXPECT_EQ(testing::call(backend(), "get_connection")->value, info);
}

TEST_F(BackendSimTest, MeasurementRepliesNullThenTheEventFollows) {
    connect();
    // The command answers "null" at once, and its result arrives later as a device-event, hence
    // the wait.
    auto a = testing::call(backend(), "mes_static");
    ASSERT_TRUE(a && a->ok) << (a ? a->value : "no answer");
    EXPECT_EQ(a->value, "null");
    ASSERT_TRUE(host.wait_for_events(
        [](const auto& evs) { return has_event(evs, "device-event", "static_measure"); }));
    const auto events = host.events_named("device-event");
    EXPECT_TRUE(has_event(
        events, "device-event",
        R"({"kind":"static_measure","payload":{"pairs":[{"pin_a":0,"state_a":"LED_A","pin_b":1,"state_b":"LED_C","vdrop_ab":90,"vdrop_ba":-3}]}})"));
    // The notification's raw frame comes before its event.
    const auto all = host.events();
    // Both indexes start at all.size(), meaning not found. raw keeps the first ON_STATIC_MES frame
    // and dev ends at the last static_measure event, so a missing frame leaves raw at the end and
    // fails the comparison.
    std::size_t raw = all.size(), dev = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].event == "raw-frame" &&
            all[i].payload.find("ON_STATIC_MES") != std::string::npos && raw == all.size())
            raw = i;
        if (all[i].event == "device-event" &&
            all[i].payload.find("static_measure") != std::string::npos)
            dev = i;
    }
    EXPECT_LT(raw, dev);

    // A ping afterwards shows the session is still usable and returns the version as JSON.
    auto ping = testing::call(backend(), "ping");
    ASSERT_TRUE(ping && ping->ok);
    EXPECT_EQ(ping->value, R"({"major":1,"minor":2,"patch":0})");
}

TEST_F(BackendSimTest, FramesAreDescribedOnlyWhileSomethingListens) {
    // Listening is switched off before connecting, so not even the identification frames get
    // described.
    host.set_listening("raw-frame", false);
    auto a = testing::call(backend(), "connect", dump_json(Json{{"port", sim.slave_path()}}));
    ASSERT_TRUE(a && a->ok);
    ASSERT_TRUE(testing::call(backend(), "mes_static")->ok);
    ASSERT_TRUE(host.wait_for_events(
        [](const auto& evs) { return has_event(evs, "device-event", "static_measure"); }));
    // The tester's events still arrive; no frame was described.
    EXPECT_TRUE(
        has_event(host.events(), "device-event", R"({"kind":"ack","payload":{"endpoint":"ID"}})"));
    EXPECT_TRUE(host.events_named("raw-frame").empty());

    // Turning listening back on takes effect for later frames without reconnecting.
    host.set_listening("raw-frame", true);
    ASSERT_TRUE(testing::call(backend(), "buz_ok")->ok);
    ASSERT_TRUE(host.wait_for_events([](const auto& evs) {
        return has_event(evs, "raw-frame", "BUZ_OK (ACK_CONFIRMATION) ack");
    }));
    EXPECT_TRUE(has_event(host.events(), "raw-frame", "BUZ_OK (ACK_REQUEST)"));
}

TEST_F(BackendSimTest, ChecksRefuseBeforeAnythingIsSent) {
    connect();
    struct Row {
        const char* cmd;
        const char* args;
        const char* error;
    };
    // The limits exercised are sensitivity 128, buzzer 100 and pins 0..24; each error comes back
    // as a JSON string.
    const Row rows[] = {
        {"set_config", R"({"sensitivity":200,"buzzer":150})",
         "invalid argument: sensitivity 200 > 128"},
        {"set_config", R"({"sensitivity":128,"buzzer":101})", "invalid argument: buzzer 101 > 100"},
        {"mes_button_cap", R"({"pins":[]})", "invalid argument: pin list is empty"},
        {"mes_button_cap", R"({"pins":[3,30,40]})", "invalid argument: pin 30 out of range 0..25"},
        {"mes_button_cap", R"({"pins":[25]})", "invalid argument: pin 25 out of range 0..25"},
    };
    for (const auto& r : rows) {
        auto a = testing::call(backend(), r.cmd, r.args);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->value, dump_json(Json(r.error))) << r.cmd << r.args;
    }
    // Too many pins for one frame is refused instead of sending a malformed frame.
    Json many{{"pins", std::vector<int>(MAX_PAYLOAD + 1, 1)}};
    auto a = testing::call(backend(), "mes_button_cap", dump_json(many));
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_NE(a->value.find("invalid argument: pin list has 1021 entries"), std::string::npos)
        << a->value;
    // None of the refused calls reached the simulator; this relies on connect() having cleared
    // what identification sent.
    EXPECT_TRUE(sim.received_frames().empty());

    // Accepted edge values go out as they are.
    ASSERT_TRUE(testing::call(backend(), "set_config", R"({"sensitivity":128,"buzzer":100})")->ok);
    ASSERT_TRUE(testing::call(backend(), "mes_button_cap", R"({"pins":[24,0,24]})")->ok);
    const auto frames = sim.received_frames();
    ASSERT_EQ(frames.size(), 2u);
    // Values go out unchanged: 128 and 100 as 0x80 and 0x64, and pins 24, 0, 24 as 0x18, 0x00,
    // 0x18, with order and the duplicate kept.
    EXPECT_EQ(frames[0], (Frame{0x01, ACK_REQUEST, {0x80, 0x64}}));
    EXPECT_EQ(frames[1], (Frame{0x08, ACK_REQUEST, {0x18, 0x00, 0x18}}));
}

TEST_F(BackendSimTest, OverlappingRequestsGetTheBusyText) {
    connect();
    // The 200 ms delay keeps the first request pending; waiting for its frame guarantees it is on
    // the wire before the second invoke.
    sim.set_fault(kx40b_sim::Fault::Delay, 200ms);
    testing::Call first, second;
    ASSERT_TRUE(backend().invoke("mes_static", Json::object(), first.responder()));
    ASSERT_TRUE(sim.wait_received(1, 2s));
    ASSERT_TRUE(backend().invoke("buz_ok", Json::object(), second.responder()));
    auto b = second.wait();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->value, R"("another request (MesStatic) is still pending")");
    auto a = first.wait();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok) << a->value;
    // The refused request sent nothing, so only the measurement's frame arrived.
    EXPECT_EQ(sim.received_frames().size(), 1u);
}

TEST_F(BackendSimTest, BadCrcBecomesAWarningAndADeviceError) {
    connect();
    // The fault corrupts the frame the simulator sends next, so it is dropped before any raw-frame
    // description.
    sim.set_fault(kx40b_sim::Fault::BadCrc);
    sim.send_frame({0x03, NO_ACK, {}});
    ASSERT_TRUE(host.wait_for_events(
        [](const auto& evs) { return has_event(evs, "device-error", "CRC mismatch"); }));
    EXPECT_TRUE(host.events_named("raw-frame").empty());
    const auto logs = host.logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, LogLevel::Warn);
    EXPECT_EQ(logs[0].target, "kx40b_factory_lib::events");
    // rfind with start position 0 is a starts-with check; the expected checksum value that follows
    // is not pinned.
    EXPECT_EQ(logs[0].message.rfind("[" + sim.slave_path() + "] CRC mismatch (expected 0x", 0), 0u)
        << logs[0].message;
}

TEST_F(BackendSimTest, HangUpEmptiesTheStateAndTellsTheUi) {
    connect();
    // Hanging up the simulator's side should reach the backend on its own; only one state event
    // appears because connect() cleared the earlier ones.
    sim.hang_up();
    ASSERT_TRUE(host.wait_for_events(
        [](const auto& evs) { return has_event(evs, "connection-state", "disconnected"); }));
    const auto states = host.events_named("connection-state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_NE(states[0].payload.find(R"({"state":"disconnected","reason":")"), std::string::npos);
    EXPECT_FALSE(connection().device().has_value());
    EXPECT_FALSE(connection().info().has_value());
    // Once the state is emptied, device commands answer with the not-connected text instead of a
    // device error.
    EXPECT_EQ(testing::call(backend(), "idle")->value, R"("device is not connected")");
}

TEST_F(BackendSimTest, DisconnectEmitsOneEventEvenWhenIdle) {
    connect();
    // Disconnecting twice emits two identical events, so the second call, with no session left,
    // still reports the state.
    auto a = testing::call(backend(), "disconnect");
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->value, "null");
    auto b = testing::call(backend(), "disconnect");
    ASSERT_TRUE(b && b->ok);
    const auto states = host.events_named("connection-state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].payload, R"({"state":"disconnected"})");
    EXPECT_EQ(states[1].payload, R"({"state":"disconnected"})");
    EXPECT_EQ(testing::call(backend(), "mes_static")->value, R"("device is not connected")");
}

TEST_F(BackendSimTest, ReconnectToTheSamePortClosesTheEarlierSessionFirst) {
    connect();
    // Keeps its own handle to the first session so its closed state can be checked after it is
    // replaced.
    auto earlier = connection().device();
    ASSERT_TRUE(earlier);
    connect();
    EXPECT_TRUE(earlier->is_closed());
    EXPECT_TRUE(testing::call(backend(), "buz_ok")->ok);
}

TEST_F(BackendSimTest, OverlappingConnectsTakeTurnsAndCloseWhatTheyReplace) {
    kx40b_sim::Simulator other;
    testing::Call a, b;
    // Both connects are started before either is awaited, so they overlap.
    ASSERT_TRUE(backend().invoke("connect", Json{{"port", sim.slave_path()}}, a.responder()));
    ASSERT_TRUE(backend().invoke("connect", Json{{"port", other.slave_path()}}, b.responder()));
    ASSERT_TRUE(a.wait() && a.wait()->ok);
    ASSERT_TRUE(b.wait() && b.wait()->ok);
    // Whichever came last is stored, with its own information, and only one session is open.
    const auto info = connection().info();
    const auto session = connection().device();
    ASSERT_TRUE(info && session);
    EXPECT_EQ(session->path(), info->port);
    // The simulator whose path was not stored must receive nothing from the next command.
    auto& loser = info->port == sim.slave_path() ? other : sim;
    loser.clear_received();
    EXPECT_TRUE(testing::call(backend(), "buz_ok")->ok);
    EXPECT_TRUE(loser.received_frames().empty());
    const auto states = host.events_named("connection-state");
    ASSERT_EQ(states.size(), 4u);
    // Each connect's pair of events stays together.
    EXPECT_NE(states[0].payload.find("connecting"), std::string::npos);
    EXPECT_NE(states[1].payload.find("connected"), std::string::npos);
    EXPECT_NE(states[2].payload.find("connecting"), std::string::npos);
    EXPECT_NE(states[3].payload.find("connected"), std::string::npos);
}

TEST_F(BackendSimTest, AConnectEndingAfterTheWindowIsGoneClosesWhatItOpened) {
    // opening signals that the connect reached open_session; window_gone holds the open until
    // window_destroyed has run, so the session opens after the window is gone.
    std::latch opening(1), window_gone(1);
    std::optional<DeviceSession> opened;
    ports.open_session = [&](const std::string& path, EventSink sink) {
        opening.count_down();
        window_gone.wait();
        auto result = DeviceSession::open(path, std::move(sink));
        // Keeps a copy of the opened session so the test can check it was closed afterwards.
        if (result) opened = result->session;
        return result;
    };
    testing::Call call;
    ASSERT_TRUE(backend().invoke("connect", Json{{"port", sim.slave_path()}}, call.responder()));
    opening.wait();
    backend().window_destroyed();
    window_gone.count_down();
    ASSERT_TRUE(call.wait());
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->is_closed());
    EXPECT_FALSE(connection().device().has_value());
    EXPECT_FALSE(connection().info().has_value());
}

TEST_F(BackendSimTest, AutoConnectSkipsASilentTester) {
    kx40b_sim::Simulator silent;
    silent.set_fault(kx40b_sim::Fault::Silence);
    // The silent simulator is listed first (interface 3), so auto-connect tries it before moving
    // on to sim.
    ports.list_ports = sim_lister({&silent, &sim});
    auto a = testing::call(backend(), "connect", R"({"port":null})");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->ok) << a->value;
    EXPECT_EQ(Json::parse(a->value)["port"], sim.slave_path());
    const auto states = host.events_named("connection-state");
    ASSERT_EQ(states.size(), 2u);
    // With a null port the connecting event carries no port field.
    EXPECT_EQ(states[0].payload, R"({"state":"connecting"})");
}

TEST(BackendConnectErrors, NoTesterIsNotFound) {
    RecordingHost host;
    ConnectionDeps ports;
    // The empty list makes auto-connect fail with not_found.
    ports.list_ports = [] { return kx40b::expected<std::vector<ListedPort>, DeviceError>{}; };
    BackendDeps deps;
    // Even with pkexec found, a not_found error has can_fix false.
    deps.find_program = [](std::string_view) {
        return std::optional<std::string>{"/usr/bin/pkexec"};
    };
    Backend backend(host, std::make_shared<TesterConnection>(host, ports), deps);
    auto a = testing::call(backend, "connect");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    const std::string message = "no KX40B device found (no serial port with USB id 1FC9:82A3)";
    EXPECT_EQ(a->value,
              dump_json(Json{{"can_fix", false}, {"kind", "not_found"}, {"message", message}}));
    const auto states = host.events_named("connection-state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].payload, R"({"state":"connecting"})");
    EXPECT_EQ(states[1].payload, dump_json(Json{{"state", "disconnected"}, {"reason", message}}));

    // An explicit empty port gives kind "other", and its event is index 2 because the first
    // connect already emitted two.
    auto empty = testing::call(backend, "connect", R"({"port":""})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(Json::parse(empty->value)["kind"], "other");
    EXPECT_EQ(host.events_named("connection-state")[2].payload,
              R"({"state":"connecting","port":""})");
}

// Runs only in the child that the test below starts without privileges (run_unprivileged):
// connects to KX40B_TEST_PORT with PATH set to KX40B_TEST_PATH and expects the failure JSON in
// KX40B_TEST_EXPECT.
TEST(BackendUnprivileged, ConnectIsRefused) {
    const char* port = std::getenv("KX40B_TEST_PORT");
    const char* path = std::getenv("KX40B_TEST_PATH");
    const char* expect = std::getenv("KX40B_TEST_EXPECT");
    ASSERT_NE(port, nullptr);
    ASSERT_NE(path, nullptr);
    ASSERT_NE(expect, nullptr);
    // The child must not be root, or it could open the root-only port.
    ASSERT_NE(::geteuid(), 0u);
    ::setenv("PATH", path, 1);
    RecordingHost host;
    ConnectionDeps ports;
    ports.list_ports = [] { return kx40b::expected<std::vector<ListedPort>, DeviceError>{}; };
    // `find_program` stays the real PATH lookup.
    Backend backend(host, std::make_shared<TesterConnection>(host, ports));
    auto a = testing::call(backend, "connect", dump_json(Json{{"port", port}}));
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, expect);
}

TEST(BackendConnectErrors, PermissionRefusedCarriesPathAndCanFix) {
    // Root is needed to make the port root-owned with mode 0600, which the unprivileged child
    // cannot open.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a check as another user";
    kx40b_sim::Simulator sim;
    const std::string port = sim.slave_path();
    ASSERT_EQ(::chmod(port.c_str(), 0600), 0);
    ASSERT_EQ(::chown(port.c_str(), 0, 0), 0);
    const std::string message =
        "permission denied opening " + port +
        " (Linux: install the KX40B udev rule or add your user to the dialout group)";

    // A directory the unprivileged user can search, holding a fake pkexec.
    const kx40b::test::TempDir tmp;
    const std::string dir = tmp.path().string();
    const std::string fake = dir + "/pkexec";
    // Only the script's presence on PATH matters to the child's lookup; its exit status is never
    // observed here.
    std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);

    // Runs the child twice: with the fake pkexec on PATH it expects can_fix true, and with
    // /nonexistent it expects false; both cases carry the path and the same message.
    for (bool pkexec : {true, false}) {
        const std::string expect = dump_json(Json{
            {"can_fix", pkexec}, {"kind", "permission"}, {"message", message}, {"path", port}});
        // An exit status of 0 means every expectation in the child test held.
        EXPECT_EQ(kx40b::test::run_unprivileged(
                      "BackendUnprivileged.ConnectIsRefused",
                      {{"KX40B_TEST_PORT", port},
                       {"KX40B_TEST_PATH", pkexec ? std::string(dir) : std::string("/nonexistent")},
                       {"KX40B_TEST_EXPECT", expect}}),
                  0)
            << "pkexec on PATH: " << pkexec;
    }
}

}  // namespace
}  // namespace kx40b::factory
