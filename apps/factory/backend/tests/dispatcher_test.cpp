#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "kx40b_factory/backend.hpp"
#include "recording_host.hpp"

namespace kx40b::factory {
namespace {

using testing::Answer;
using testing::Call;
using testing::RecordingHost;

// No tester and no ports: every device command fails before touching hardware.
BackendDeps no_hardware() {
    BackendDeps deps;
    deps.list_ports = [] { return kx40b::expected<std::vector<ListedPort>, DeviceError>{}; };
    deps.open_session = [](const std::string&,
                           EventSink) -> kx40b::expected<DeviceSession::Opened, DeviceError> {
        return kx40b::unexpected(DeviceError::serial("no such port"));
    };
    deps.find_program = [](std::string_view) { return std::optional<std::string>{}; };
    deps.install_udev_rule = []() -> kx40b::expected<void, std::string> {
        return kx40b::unexpected(std::string("pkexec (polkit) is not installed"));
    };
    return deps;
}

class DispatcherTest : public ::testing::Test {
  protected:
    RecordingHost host;
    Backend backend{host, no_hardware()};
};

TEST_F(DispatcherTest, OnlyExactNamesAreHandled) {
    for (const char* name :
         {"Idle", "idle ", "mes-static", "MES_STATIC", "", "unknown", "get_Connection"}) {
        Call c;
        EXPECT_FALSE(backend.invoke(name, Json::object(), c.responder())) << name;
        EXPECT_EQ(c.answers(), 0);
    }
    EXPECT_EQ(host.spawned(), 0);
    for (auto name : COMMAND_NAMES) {
        Call c;
        EXPECT_TRUE(backend.invoke(name, Json::object(), c.responder())) << name;
        EXPECT_TRUE(c.wait().has_value()) << name;
    }
}

TEST_F(DispatcherTest, QueriesAnswerAtOnceOthersRunAsTasks) {
    for (const char* name : {"get_connection", "firmware_info", "update_check_policy"}) {
        Call c;
        ASSERT_TRUE(backend.invoke(name, Json::object(), c.responder()));
        EXPECT_EQ(c.answers(), 1) << name << " must answer before invoke returns";
    }
    EXPECT_EQ(host.spawned(), 0);
    Call c;
    ASSERT_TRUE(backend.invoke("idle", Json::object(), c.responder()));
    EXPECT_EQ(host.spawned(), 1);
    auto a = c.wait();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, R"("device is not connected")");
}

struct ArgCase {
    const char* command;
    const char* args;
    const char* error;
};

TEST_F(DispatcherTest, ArgumentDecodingTexts) {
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
        dump_json(backend.firmware_info()),
        R"({"bundled":{"major":1,"minor":2,"patch":0},"update_available":false,"can_self_update":false})");

    struct Row {
        const char* value;  // nullptr: unset
        const char* policy;
    };
    const Row rows[] = {{nullptr, "boot"}, {"0", "none"},    {"off", "none"}, {"none", "none"},
                        {"OFF", "boot"},   {" off", "boot"}, {"", "boot"},    {"1", "boot"}};
    for (const auto& r : rows) {
        if (r.value) {
            ::setenv("KX40B_UPDATE_CHECK", r.value, 1);
        } else {
            ::unsetenv("KX40B_UPDATE_CHECK");
        }
        EXPECT_EQ(Backend::update_check_policy(), r.policy) << (r.value ? r.value : "(unset)");
    }
    ::unsetenv("KX40B_UPDATE_CHECK");
}

TEST(DispatcherFaults, ATaskThatThrowsStillAnswersOnce) {
    RecordingHost host;
    BackendDeps deps = no_hardware();
    deps.list_ports = []() -> kx40b::expected<std::vector<ListedPort>, DeviceError> {
        throw std::runtime_error("listing exploded");
    };
    deps.install_udev_rule = []() -> kx40b::expected<void, std::string> { throw 42; };
    Backend backend(host, deps);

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

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(a.answers(), 1);
    EXPECT_EQ(b.answers(), 1);
}

TEST(Responder, AnswersOnceAcrossThreads) {
    Call c;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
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
