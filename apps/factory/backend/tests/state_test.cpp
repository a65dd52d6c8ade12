/*
 * Tests AppState and TesterConnection over in-memory lines. The stored connection may be cleared
 * only by the loss of that very session, matched by exact path and sink id. Nothing is kept once
 * the window is gone, the firmware flags follow the version, and storing a session closes the one
 * it replaces and sends a connection-state event. Loopback gives one fake line per object, and
 * Lines gives one per path, created on first open and reused.
 */
#include <gtest/gtest.h>

#include <map>
#include "fake_port.hpp"
#include "kx40b/protocol.hpp"

#include "kx40b_factory/command_table.hpp"
#include "kx40b_factory/events.hpp"
#include "kx40b_factory/state.hpp"
#include "kx40b_factory/tester_connection.hpp"
#include "recording_host.hpp"

namespace kx40b::factory {
namespace {

using testing::RecordingHost;

// A session over an in-memory line whose tester answers identification at once.
struct Loopback {
    std::shared_ptr<kx40b::test::FakeLine> line = std::make_shared<kx40b::test::FakeLine>();

    // The responder is set before any open, because open_with needs the identification answer to
    // succeed.
    Loopback() { line->set_responder(kx40b::test::answer_id()); }

    DeviceSession::Opened open(const std::string& path, EventSink sink) {
        auto opened = DeviceSession::open_with(path, std::move(sink), line->opener());
        EXPECT_TRUE(opened.has_value());
        return std::move(*opened);
    }
    // Hanging up makes the session report a disconnect through the sink it was opened with.
    void hang_up() { line->hang_up(); }
};

TEST(AppStateTest, ClearOnEmptyAndClearIfLostMatching) {
    RecordingHost host;
    AppState state;
    EXPECT_FALSE(state.clear().has_value());
    EXPECT_FALSE(state.connection().has_value());

    Loopback port;
    // The same sink id goes to build_event_sink and set_connection; clear_if_lost matches on both.
    const SinkId sink = next_sink_id();
    auto opened = port.open("/dev/ttyFAKE0", build_event_sink(host, state, "/dev/ttyFAKE0", sink));
    state.set_connection(opened.session, sink, {"/dev/ttyFAKE0", opened.version, std::nullopt});

    // Another path, another case, a trailing slash or another sink change nothing.
    EXPECT_FALSE(state.clear_if_lost("/dev/ttyfake0", sink));
    EXPECT_FALSE(state.clear_if_lost("/dev/ttyFAKE0/", sink));
    EXPECT_FALSE(state.clear_if_lost("/dev/ttyFAKE0", sink + 1000));
    EXPECT_TRUE(state.device().has_value());
    EXPECT_TRUE(state.connection().has_value());

    EXPECT_TRUE(state.clear_if_lost("/dev/ttyFAKE0", sink));
    EXPECT_FALSE(state.device().has_value());
    EXPECT_FALSE(state.connection().has_value());
    opened.session.close();
}

TEST(AppStateTest, LossOfAnEarlierSessionOnTheSamePathKeepsTheNewOne) {
    RecordingHost host;
    AppState state;
    Loopback first_port, second_port;
    const SinkId first_sink = next_sink_id();
    auto first =
        first_port.open("/dev/ttyX", build_event_sink(host, state, "/dev/ttyX", first_sink));
    const SinkId second_sink = next_sink_id();
    auto second =
        second_port.open("/dev/ttyX", build_event_sink(host, state, "/dev/ttyX", second_sink));
    state.set_connection(second.session, second_sink, {"/dev/ttyX", second.version, std::nullopt});

    // The first session's link goes: the UI hears of it, the stored session stays.
    first_port.hang_up();
    ASSERT_TRUE(host.wait_for_events([](const auto& evs) {
        for (const auto& e : evs) {
            if (e.event == "connection-state" &&
                e.payload.find("disconnected") != std::string::npos)
                return true;
        }
        return false;
    }));
    EXPECT_TRUE(state.device().has_value());
    EXPECT_EQ(*state.device(), second.session);
    const auto logs = host.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().target, "kx40b_factory_lib::events");
    // rfind with position 0 tests whether the message starts with the path prefix.
    EXPECT_EQ(logs.back().message.rfind("[/dev/ttyX] disconnected: ", 0), 0u)
        << logs.back().message;

    first.session.close();
    // Destroying the window closes the stored session itself and empties the state.
    on_window_destroyed(state);
    EXPECT_FALSE(state.device().has_value());
    EXPECT_TRUE(second.session.is_closed());
}

TEST(AppStateTest, NothingIsStoredAfterTheWindowIsGone) {
    RecordingHost host;
    AppState state;
    Loopback first_port, late_port;
    auto first = first_port.open("/dev/ttyA", make_event_sink([](SessionEvent) {}));
    state.set_connection(first.session, 1, {"/dev/ttyA", first.version, std::nullopt});
    on_window_destroyed(state);
    EXPECT_TRUE(first.session.is_closed());

    // A session opened late is handed back to be closed, and no information is kept.
    auto late = late_port.open("/dev/ttyB", make_event_sink([](SessionEvent) {}));
    // After the window is gone, set_connection hands the session back for the caller to close
    // instead of storing it.
    auto to_close = state.set_connection(late.session, 2, {"/dev/ttyB", late.version, {}});
    ASSERT_TRUE(to_close);
    EXPECT_EQ(*to_close, late.session);
    EXPECT_FALSE(state.device().has_value());
    EXPECT_FALSE(state.connection().has_value());
    late.session.close();
}

TEST(AppStateTest, FirmwareInfoFlagsFollowTheConnectedVersion) {
    struct Row {
        FirmwareVersion v;
        bool update_available;
        bool can_self_update;
    };
    // In every row the two flags are opposite: below 1.2.0 an update is offered, and from 1.2.0 on
    // the tester can update itself. 1.0.255 shows that a high patch number does not lift a 1.0
    // version past 1.2.0.
    const Row rows[] = {{{1, 1, 9}, true, false},
                        {{1, 2, 0}, false, true},
                        {{2, 0, 0}, false, true},
                        {{0, 9, 9}, true, false},
                        {{1, 0, 255}, true, false}};
    for (const auto& r : rows) {
        const auto info = firmware_info_json(ConnectionInfo{"/dev/ttyV", r.v, std::nullopt});
        EXPECT_EQ(info["current"], firmware_version_json(r.v));
        EXPECT_EQ(info["update_available"], r.update_available) << r.v.to_string();
        EXPECT_EQ(info["can_self_update"], r.can_self_update) << r.v.to_string();
    }
}

// Sessions over in-memory lines, one line a path.
struct Lines {
    // Keeping each line by path lets a test hang up the line behind a session it opened through
    // TesterConnection.
    std::map<std::string, std::shared_ptr<kx40b::test::FakeLine>> by_path;

    ConnectionDeps deps(FirmwareVersion version = {1, 2, 0}) {
        ConnectionDeps d;
        // A value-initialised expected holds an empty vector, so by default no ports are listed.
        d.list_ports = [] { return kx40b::expected<std::vector<ListedPort>, DeviceError>{}; };
        d.open_session = [this, version](const std::string& path, EventSink sink) {
            auto& line = by_path[path];
            if (!line) line = std::make_shared<kx40b::test::FakeLine>();
            // The responder is set on every open, so a reused line answers with this deps'
            // version.
            line->set_responder(kx40b::test::answer_id(version));
            return DeviceSession::open_with(path, std::move(sink), line->opener());
        };
        return d;
    }
};

TEST(TesterConnectionTest, StoreClosesWhatItReplacesAndTellsTheUi) {
    RecordingHost host;
    Lines lines;
    TesterConnection connection(host, lines.deps({1, 3, 0}));
    auto first = connection.open("/dev/ttyA");
    ASSERT_TRUE(first);
    const ConnectionInfo first_info{"/dev/ttyA", {1, 3, 0}, "SN1"};
    // store builds the info from the session's path, its version and the serial given.
    EXPECT_EQ(connection.store(*first, "SN1"), first_info);
    EXPECT_EQ(connection.info(), first_info);
    EXPECT_EQ(connection.device(), first->session);

    auto second = connection.open("/dev/ttyB");
    ASSERT_TRUE(second);
    const ConnectionInfo second_info{"/dev/ttyB", {1, 3, 0}, std::nullopt};
    // Storing the second session closes the first, with no explicit close by the test.
    EXPECT_EQ(connection.store(*second, std::nullopt), second_info);
    EXPECT_TRUE(first->session.is_closed());
    EXPECT_FALSE(second->session.is_closed());
    EXPECT_EQ(connection.device(), second->session);

    // Each store sends exactly one connection-state event, whose payload matches the Connected
    // JSON of the stored info.
    const auto states = host.events_named("connection-state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].payload,
              dump_json(connection_state_json(connection_state::Connected{first_info})));
    EXPECT_EQ(states[1].payload,
              dump_json(connection_state_json(connection_state::Connected{second_info})));

    // The window goes: the stored session is closed, and one stored later is closed at once.
    connection.shut();
    EXPECT_TRUE(second->session.is_closed());
    auto late = connection.open("/dev/ttyC");
    ASSERT_TRUE(late);
    // After shut, store closes the session at once and keeps neither the device nor the info.
    connection.store(*late, std::nullopt);
    EXPECT_TRUE(late->session.is_closed());
    EXPECT_FALSE(connection.device().has_value());
    EXPECT_FALSE(connection.info().has_value());
}

TEST(TesterConnectionTest, TheLossOfTheStoredSessionEmptiesTheConnection) {
    // Two testers listed; the first refuses, so the second is opened with a sink of its own,
    // and the stored session must carry that sink's identity for its loss to be recognised.
    RecordingHost host;
    Lines lines;
    ConnectionDeps deps = lines.deps();
    deps.list_ports = []() -> kx40b::expected<std::vector<ListedPort>, DeviceError> {
        std::vector<ListedPort> out;
        for (const char* path : {"/dev/ttyA", "/dev/ttyB"}) {
            ListedPort p;
            p.path = path;
            p.usb = true;
            p.vid = TESTER_VID;
            p.pid = TESTER_PID;
            out.push_back(p);
        }
        return out;
    };
    // The wrapper refuses /dev/ttyA with a serial error, so opening without a path must go on to
    // /dev/ttyB.
    deps.open_session = [open = deps.open_session](
                            const std::string& path,
                            EventSink sink) -> kx40b::expected<DeviceSession::Opened, DeviceError> {
        if (path == "/dev/ttyA") return kx40b::unexpected(DeviceError::serial("busy"));
        return open(path, std::move(sink));
    };
    TesterConnection connection(host, deps);
    // A nullopt path makes the connection choose from list_ports, here trying the tester entries
    // in turn.
    auto opened = connection.open(std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->session.path(), "/dev/ttyB");
    connection.store(*opened, std::nullopt);

    lines.by_path["/dev/ttyB"]->hang_up();
    ASSERT_TRUE(host.wait_for_events([](const auto& evs) {
        for (const auto& e : evs) {
            // The disconnect is recognised only with its reason field, so other connection-state
            // payloads do not count.
            if (e.payload.find(R"("state":"disconnected","reason")") != std::string::npos)
                return true;
        }
        return false;
    }));
    // The loss matched the stored session's sink, so the connection is now empty.
    EXPECT_FALSE(connection.device().has_value());
    EXPECT_FALSE(connection.info().has_value());
    connection.shut();
}

}  // namespace
}  // namespace kx40b::factory
