/*
 * Tests the command dispatcher of Backend: exact-name lookup through find_command and invoke, the
 * command table against the product's list, and each row's run mode. AtOnce rows must answer
 * before invoke returns, and Task rows spawn exactly one task through the host. Other tests cover
 * the frames each tester request writes to a FakeLine, argument-decoding error texts, the session
 * check coming before range checks, firmware info and the KX40B_UPDATE_CHECK policy, and
 * responders answering once even when tasks throw or threads race. Most fixtures use no_ports and
 * no_system, so no hardware or system program is touched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "fake_port.hpp"
#include "kx40b/protocol.hpp"
#include "kx40b_factory/backend.hpp"
#include "recording_host.hpp"

namespace kx40b::factory {
namespace {

using testing::Answer;
using testing::Call;
using testing::RecordingHost;
using namespace std::string_view_literals;

// No tester and no ports: every device command fails before touching hardware.
ConnectionDeps no_ports() {
    // The empty listing makes connect report not_found, and since no session ever opens, device
    // commands report not connected.
    ConnectionDeps deps;
    deps.list_ports = [] { return kx40b::expected<std::vector<ListedPort>, DeviceError>{}; };
    deps.open_session = [](const std::string&,
                           EventSink) -> kx40b::expected<DeviceSession::Opened, DeviceError> {
        return kx40b::unexpected(DeviceError::serial("no such port"));
    };
    return deps;
}

BackendDeps no_system() {
    BackendDeps deps;
    deps.find_program = [](std::string_view) { return std::optional<std::string>{}; };
    // The update failure text is distinctive, so the table test can see that update_firmware
    // reached its own handler.
    deps.install_udev_rule = []() -> kx40b::expected<void, std::string> {
        return kx40b::unexpected(std::string("pkexec (polkit) is not installed"));
    };
    deps.update_firmware = []() -> kx40b::expected<FirmwareVersion, std::string> {
        return kx40b::unexpected(std::string("the update ran"));
    };
    return deps;
}

// Members are initialised in declaration order, so host and connection exist before backend is
// built from them.
class DispatcherTest : public ::testing::Test {
  protected:
    RecordingHost host;
    std::shared_ptr<TesterConnection> connection =
        std::make_shared<TesterConnection>(host, no_ports());
    Backend backend{host, connection, no_system()};
};

TEST_F(DispatcherTest, OnlyExactNamesAreHandled) {
    // Case changes, a hyphen, a trailing space, a prefix and an embedded NUL ("idle\0"sv keeps its
    // length of 5) are all refused; invoke returns false and the responder never answers.
    for (std::string_view name : {"Idle"sv, "idle "sv, "mes-static"sv, "MES_STATIC"sv, ""sv,
                                  "unknown"sv, "get_Connection"sv, "idle\0"sv, "idl"sv}) {
        Call c;
        EXPECT_FALSE(backend.invoke(name, Json::object(), c.responder())) << name;
        EXPECT_EQ(c.answers(), 0);
        EXPECT_EQ(find_command(name), nullptr) << name;
    }
    // Unknown names start no task and emit no event.
    EXPECT_EQ(host.spawned(), 0);
    EXPECT_TRUE(host.events().empty());
}

// The commands the UI may call, as the product defines them, with what each answers here
// (no tester, no ports): every one has its row, and the row reaches its own handler.
struct CommandCase {
    const char* name;
    // Runs::AtOnce rows answer inline during invoke; Runs::Task rows answer from a task the host
    // spawns.
    Runs runs;
    bool ok;
    const char* answer;  // compact JSON
};

// Order matters: it is compared element by element with command_table(). Each answer is what an
// empty-object call gives with no tester and no ports.
const CommandCase SPECIFIED_COMMANDS[] = {
    {"list_ports", Runs::Task, true, "[]"},
    {"connect", Runs::Task, false,
     R"J({"can_fix":false,"kind":"not_found","message":"no KX40B device found (no serial port with USB id 1FC9:82A3)"})J"},
    {"disconnect", Runs::Task, true, "null"},
    {"get_connection", Runs::AtOnce, true, "null"},
    {"ping", Runs::Task, false, R"("device is not connected")"},
    {"set_config", Runs::Task, false,
     R"("invalid args `sensitivity` for command `set_config`: command set_config missing required key sensitivity")"},
    {"detect_insert", Runs::Task, false, R"("device is not connected")"},
    {"detect_remove", Runs::Task, false, R"("device is not connected")"},
    {"mes_static", Runs::Task, false, R"("device is not connected")"},
    {"mes_button_mech", Runs::Task, false, R"("device is not connected")"},
    {"mes_button_cap", Runs::Task, false,
     R"("invalid args `pins` for command `mes_button_cap`: command mes_button_cap missing required key pins")"},
    {"buz_ok", Runs::Task, false, R"("device is not connected")"},
    {"buz_err", Runs::Task, false, R"("device is not connected")"},
    {"idle", Runs::Task, false, R"("device is not connected")"},
    {"save_text_file", Runs::Task, false,
     R"("invalid args `path` for command `save_text_file`: command save_text_file missing required key path")"},
    {"read_text_file", Runs::Task, false,
     R"("invalid args `path` for command `read_text_file`: command read_text_file missing required key path")"},
    {"append_text_file", Runs::Task, false,
     R"("invalid args `path` for command `append_text_file`: command append_text_file missing required key path")"},
    {"read_file_base64", Runs::Task, false,
     R"("invalid args `path` for command `read_file_base64`: command read_file_base64 missing required key path")"},
    {"firmware_info", Runs::AtOnce, true,
     R"({"bundled":{"major":1,"minor":2,"patch":0},"update_available":false,"can_self_update":false})"},
    {"update_firmware", Runs::Task, false, R"("the update ran")"},
    {"install_udev_rule", Runs::Task, false, R"("pkexec (polkit) is not installed")"},
    {"update_check_policy", Runs::AtOnce, true, R"("boot")"},
};

TEST_F(DispatcherTest, EveryCommandHasItsRowAndItsOwnHandler) {
    ::unsetenv("KX40B_UPDATE_CHECK");
    // The table holds these commands and no others.
    std::vector<std::string_view> specified, listed;
    for (const auto& c : SPECIFIED_COMMANDS) specified.push_back(c.name);
    for (const auto& row : command_table()) listed.push_back(row.name);
    EXPECT_EQ(listed, specified);

    for (const auto& c : SPECIFIED_COMMANDS) {
        SCOPED_TRACE(c.name);
        const Command* row = find_command(c.name);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->name, c.name);
        EXPECT_EQ(row->runs, c.runs);
        // Spawn count before the call, so a Task row must add exactly one and an AtOnce row none.
        const int spawned = host.spawned();
        Call call;
        // Empty-object arguments make commands with required keys fail decoding, while the others
        // run against the missing device.
        ASSERT_TRUE(backend.invoke(c.name, Json::object(), call.responder()));
        if (c.runs == Runs::AtOnce) {
            EXPECT_EQ(call.answers(), 1) << "must answer before invoke returns";
            EXPECT_EQ(host.spawned(), spawned);
        } else {
            EXPECT_EQ(host.spawned(), spawned + 1);
        }
        const auto answer = call.wait();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->ok, c.ok);
        EXPECT_EQ(answer->value, c.answer);
    }
}

// Acknowledges every request at once; identification with version 1.2.0.
std::shared_ptr<kx40b::test::FakeLine> acknowledging_line() {
    auto line = std::make_shared<kx40b::test::FakeLine>();
    // Frames whose command byte maps to no endpoint get no reply. Every other frame is
    // acknowledged on the same endpoint, with an ID reply for version 1.2.0 on Id and an empty
    // body otherwise.
    line->set_responder([](const Frame& f, kx40b::test::FakeLine& l) {
        const auto code = endpoint_from_byte(f.cmd);
        if (!code) return;
        l.reply(*code, *code == Endpoint::Id ? kx40b::test::id_reply({1, 2, 0})
                                             : std::vector<std::uint8_t>{});
    });
    return line;
}

TEST(CommandTable, EachTesterCommandSendsItsOwnRequest) {
    struct Row {
        const char* name;
        const char* args;
        Frame sent;
        const char* answer;
    };
    const std::vector<std::uint8_t> tag(MODEL_TAG.begin(), MODEL_TAG.end());
    // ping carries MODEL_TAG as its body; set_config sends 128 and 100 as 0x80 and 0x64; pins go
    // out as given, duplicates included.
    const Row rows[] = {
        {"ping", "{}", {0x00, ACK_REQUEST, tag}, R"({"major":1,"minor":2,"patch":0})"},
        {"set_config",
         R"({"sensitivity":128,"buzzer":100})",
         {0x01, ACK_REQUEST, {0x80, 0x64}},
         "null"},
        {"detect_insert", "{}", {0x02, ACK_REQUEST, {}}, "null"},
        {"detect_remove", "{}", {0x0A, ACK_REQUEST, {}}, "null"},
        {"mes_static", "{}", {0x04, ACK_REQUEST, {}}, "null"},
        {"mes_button_mech", "{}", {0x06, ACK_REQUEST, {}}, "null"},
        {"mes_button_cap", R"({"pins":[24,0,24]})", {0x08, ACK_REQUEST, {24, 0, 24}}, "null"},
        {"buz_ok", "{}", {0x0E, ACK_REQUEST, {}}, "null"},
        {"buz_err", "{}", {0x0D, ACK_REQUEST, {}}, "null"},
        {"idle", "{}", {0xFF, ACK_REQUEST, {}}, "null"},
    };
    // These, and only these, are rows of one tester request.
    std::vector<std::string_view> requests;
    for (const auto& row : command_table()) {
        // Rows whose handler holds a TesterRequest. Both lists are sorted because the table's
        // order differs from this one.
        if (std::holds_alternative<TesterRequest>(row.handler)) requests.push_back(row.name);
    }
    std::vector<std::string_view> expected;
    for (const auto& r : rows) expected.push_back(r.name);
    std::ranges::sort(requests);
    std::ranges::sort(expected);
    EXPECT_EQ(requests, expected);

    RecordingHost host;
    auto line = acknowledging_line();
    ConnectionDeps deps = no_ports();
    // Sessions open over the fake line, so the path only needs to be accepted as a string.
    deps.open_session = [line](const std::string& path, EventSink sink) {
        return DeviceSession::open_with(path, std::move(sink), line->opener());
    };
    Backend backend(host, std::make_shared<TesterConnection>(host, deps), no_system());
    ASSERT_TRUE(testing::call(backend, "connect", R"({"port":"/dev/ttyFAKE0"})")->ok);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Counting before each call checks that every command writes exactly one frame.
        const std::size_t before = line->written().size();
        const auto answer = testing::call(backend, r.name, r.args);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->ok) << answer->value;
        EXPECT_EQ(answer->value, r.answer);
        const auto written = line->written();
        ASSERT_EQ(written.size(), before + 1);
        EXPECT_EQ(written.back(), r.sent);
    }
    // Lets the backend wind down before the fake line and host go out of scope.
    backend.window_destroyed();
}

struct ArgCase {
    const char* command;
    const char* args;
    const char* error;
};

TEST_F(DispatcherTest, ArgumentDecodingTexts) {
    // Each text names the key that failed and why. Missing keys, u8 overflow (300), negatives,
    // floats, strings, null, a map for a sequence and a sequence for a string are all covered;
    // with only buzzer given, sensitivity is reported because it is missing.
    const ArgCase cases[] = {
        {"set_config", R"({"buzzer":1})",
         "invalid args `sensitivity` for command `set_config`: command set_config missing required "
         "key sensitivity"},
        {"set_config", R"({"sensitivity":300,"buzzer":1})",
         "invalid args `sensitivity` for command `set_config`: invalid value: integer `300`, "
         "expected u8"},
        {"set_config", R"({"sensitivity":-1,"buzzer":1})",
         "invalid args `sensitivity` for command `set_config`: invalid value: integer `-1`, "
         "expected u8"},
        {"set_config", R"({"sensitivity":1.5,"buzzer":1})",
         "invalid args `sensitivity` for command `set_config`: invalid type: floating point `1.5`, "
         "expected u8"},
        {"set_config", R"({"sensitivity":"1","buzzer":1})",
         "invalid args `sensitivity` for command `set_config`: invalid type: string \"1\", "
         "expected u8"},
        {"set_config", R"({"sensitivity":1,"buzzer":null})",
         "invalid args `buzzer` for command `set_config`: invalid type: null, expected u8"},
        {"mes_button_cap", R"({})",
         "invalid args `pins` for command `mes_button_cap`: command mes_button_cap missing "
         "required key pins"},
        {"mes_button_cap", R"({"pins":[1,300]})",
         "invalid args `pins` for command `mes_button_cap`: invalid value: integer `300`, expected "
         "u8"},
        {"mes_button_cap", R"({"pins":{"a":1}})",
         "invalid args `pins` for command `mes_button_cap`: invalid type: map, expected a "
         "sequence"},
        {"connect", R"({"port":5})",
         "invalid args `port` for command `connect`: invalid type: integer `5`, expected a string"},
        {"read_text_file", R"({"path":null})",
         "invalid args `path` for command `read_text_file`: invalid type: null, expected a string"},
        {"save_text_file", R"({"path":"/tmp/x"})",
         "invalid args `contents` for command `save_text_file`: command save_text_file missing "
         "required key contents"},
        {"append_text_file", R"({"path":["a"],"contents":""})",
         "invalid args `path` for command `append_text_file`: invalid type: sequence, expected a "
         "string"},
        {"read_file_base64", R"({"path":true})",
         "invalid args `path` for command `read_file_base64`: invalid type: boolean `true`, "
         "expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + std::string(" ") + c.args);
        auto a = testing::call(backend, c.command, c.args);
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->value, dump_json(Json(c.error)));
    }
    // A connect whose argument does not decode emits nothing.
    EXPECT_TRUE(host.events_named("connection-state").empty());
}

TEST_F(DispatcherTest, DeviceCommandsWithoutSessionSendNothing) {
    // The session check comes before the range checks.
    for (auto [cmd, args] : std::initializer_list<std::pair<const char*, const char*>>{
             {"idle", "{}"},
             {"ping", "{}"},
             {"mes_button_cap", R"({"pins":[]})"},
             {"set_config", R"({"sensitivity":200,"buzzer":150})"}}) {
        auto a = testing::call(backend, cmd, args);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->value, R"("device is not connected")") << cmd;
    }
}

TEST_F(DispatcherTest, FirmwareInfoAndUpdatePolicy) {
    EXPECT_EQ(
        dump_json(firmware_info_json(std::nullopt)),
        R"({"bundled":{"major":1,"minor":2,"patch":0},"update_available":false,"can_self_update":false})");

    struct Row {
        const char* value;  // nullptr: unset
        const char* policy;
    };
    // Only the exact values "0", "off" and "none" disable checks; "OFF", " off", empty and "1" all
    // fall back to "boot".
    const Row rows[] = {{nullptr, "boot"}, {"0", "none"},    {"off", "none"}, {"none", "none"},
                        {"OFF", "boot"},   {" off", "boot"}, {"", "boot"},    {"1", "boot"}};
    for (const auto& r : rows) {
        if (r.value) {
            ::setenv("KX40B_UPDATE_CHECK", r.value, 1);
        } else {
            ::unsetenv("KX40B_UPDATE_CHECK");
        }
        EXPECT_EQ(update_check_policy(), r.policy) << (r.value ? r.value : "(unset)");
    }
    ::unsetenv("KX40B_UPDATE_CHECK");
}

TEST(DispatcherFaults, ATaskThatThrowsStillAnswersOnce) {
    RecordingHost host;
    ConnectionDeps ports = no_ports();
    ports.list_ports = []() -> kx40b::expected<std::vector<ListedPort>, DeviceError> {
        // A thrown std::exception becomes "command task failed: " plus its message.
        throw std::runtime_error("listing exploded");
    };
    BackendDeps deps = no_system();
    // A throw that is not a std::exception gives the "unknown error" text.
    deps.install_udev_rule = []() -> kx40b::expected<void, std::string> { throw 42; };
    Backend backend(host, std::make_shared<TesterConnection>(host, ports), deps);

    Call a;
    ASSERT_TRUE(backend.invoke("list_ports", Json::object(), a.responder()));
    auto answer = a.wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, R"("command task failed: listing exploded")");

    Call b;
    ASSERT_TRUE(backend.invoke("install_udev_rule", Json::object(), b.responder()));
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(b.wait()->value, R"("command task failed: unknown error")");

    // The pause gives any late second answer time to arrive before the counts are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(a.answers(), 1);
    EXPECT_EQ(b.answers(), 1);
}

TEST(Responder, AnswersOnceAcrossThreads) {
    Call c;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Eight threads race to resolve or reject the same call through separate responders;
        // exactly one answer may count.
        threads.emplace_back([&, i] {
            if (i % 2) {
                c.responder().resolve(i);
            } else {
                c.responder().reject(i);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(c.answers(), 1);
}

}  // namespace
}  // namespace kx40b::factory
