// The tester link over a simulated tester while its warnings go to a log file whose lock
// another copy of the program holds (one stopped in the middle of a write, say).
#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "kx40b/protocol.hpp"
#include "kx40b/unique_fd.hpp"
#include "kx40b_factory/backend.hpp"
#include "kx40b_factory/logging.hpp"
#include "kx40b_sim/simulator.hpp"
#include "kx40b_test_support/temp_dir.hpp"
#include "recording_host.hpp"

namespace kx40b::factory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what the backend emits; its log records go to a real log.
class LoggingHost : public testing::RecordingHost {
  public:
    explicit LoggingHost(Logger& logger) : logger_(logger) {}
    void log(LogLevel level, std::string_view target, std::string_view message) override {
        logger_.log(level, target, message);
    }

  private:
    Logger& logger_;
};

bool has_event(const std::vector<testing::Emitted>& events, std::string_view name,
               std::string_view needle) {
    return std::ranges::any_of(events, [&](const testing::Emitted& e) {
        return e.event == name && e.payload.find(needle) != std::string::npos;
    });
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class LogHeldSimTest : public ::testing::Test {
  protected:
    LogHeldSimTest() {
        ports.list_ports = []() -> kx40b::expected<std::vector<ListedPort>, DeviceError> {
            return std::vector<ListedPort>{};
        };
    }
    void TearDown() override { backend.window_destroyed(); }

    kx40b::test::TempDir tmp;
    const fs::path file = tmp.path() / "app.log";
    Logger logger{{.console = nullptr, .file = file}};
    kx40b_sim::Simulator sim;
    LoggingHost host{logger};
    ConnectionDeps ports;
    std::shared_ptr<TesterConnection> connection = std::make_shared<TesterConnection>(host, ports);
    Backend backend{host, connection, BackendDeps{}};
};

// A damaged frame's warning waits for the file; the key event behind it and a ping do not.
TEST_F(LogHeldSimTest, ADamagedFrameWarningHoldsUpNeitherTheNextEventNorAPing) {
    logger.log(LogLevel::Info, "t", "before");
    ASSERT_TRUE(logger.flush(5s));
    auto connected = testing::call(backend, "connect", dump_json(Json{{"port", sim.slave_path()}}));
    ASSERT_TRUE(connected && connected->ok) << (connected ? connected->value : "no answer");
    host.clear();

    const kx40b::UniqueFd holder(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(holder);
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    sim.set_fault(kx40b_sim::Fault::BadCrc);
    sim.send_frame({0x03, NO_ACK, {}});
    sim.send_frame(kx40b_sim::key_burst_frame(7));
    EXPECT_TRUE(host.wait_for_events([](const auto& events) {
        return has_event(events, "device-event", "button_mech");
    })) << "the key event waited for the log";
    const auto ping = testing::call(backend, "ping");
    ASSERT_TRUE(ping);
    EXPECT_TRUE(ping->ok) << ping->value;
    EXPECT_TRUE(has_event(host.events(), "device-error", "CRC mismatch"));
    logger.log(LogLevel::Info, "t", "after");
    // All of it while the lock is still held: the warning is not in the file yet.
    EXPECT_EQ(slurp(file).find("CRC"), std::string::npos);

    ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
    ASSERT_TRUE(logger.flush(5s));
    const std::string stamp = R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])";
    const std::string port = std::regex_replace(sim.slave_path(), std::regex(R"(\W)"), R"(\$&)");
    const std::regex lines(stamp + R"(\[t\]\[INFO\] before\n)" + stamp +
                           R"(\[kx40b_factory_lib::events\]\[WARN\] \[)" + port +
                           R"(\] CRC mismatch[^\n]*\n)" + stamp + R"(\[t\]\[INFO\] after\n)");
    const std::string text = slurp(file);
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

}  // namespace
}  // namespace kx40b::factory
