// The tester around a restart of the program, over a pseudo-terminal served by the simulated
// tester: let go so that another program can open its port, and taken back on the same port.
#include <gtest/gtest.h>

#include <future>

#include "kx40b_factory/backend.hpp"
#include "kx40b_factory/tester_handover.hpp"
#include "kx40b_sim/simulator.hpp"
#include "recording_host.hpp"

namespace kx40b::factory {
namespace {

using testing::RecordingHost;
using namespace std::chrono_literals;

class TesterHandoverTest : public ::testing::Test {
  protected:
    TesterHandoverTest() {
        deps.find_program = [](std::string_view) { return std::optional<std::string>{}; };
    }
    void TearDown() override { backend.window_destroyed(); }

    // Lets go and waits until the hand-over says it is done.
    void let_go() {
        std::promise<void> done;
        handover.let_go([&done] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    }
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const auto& e : host.events_named("connection-state")) {
            out.push_back(e.payload);
        }
        return out;
    }
    kx40b_sim::Simulator sim{{.version = {1, 2, 0}, .static_pairs = {}}};
    RecordingHost host;
    BackendDeps deps;
    std::shared_ptr<TesterConnection> connection = std::make_shared<TesterConnection>(host);
    Backend backend{host, connection, deps};
    TesterHandover handover{host, backend, connection};
};

TEST_F(TesterHandoverTest, LetGoFreesThePortAndTakeBackConnectsToItAgain) {
    const auto connected =
        testing::call(backend, "connect", dump_json(Json{{"port", sim.slave_path()}}));
    ASSERT_TRUE(connected && connected->ok) << (connected ? connected->value : "no answer");
    const auto held = connection->device();
    ASSERT_TRUE(held);
    host.clear();

    let_go();
    // Closed, so that the program started again can take the port.
    EXPECT_TRUE(held->is_closed());
    EXPECT_FALSE(connection->info());
    EXPECT_EQ(states(), std::vector<std::string>{R"({"state":"disconnected"})"});

    host.clear();
    handover.take_back();
    ASSERT_TRUE(host.wait_for_events([](const auto& events) {
        return std::ranges::any_of(events, [](const testing::Emitted& e) {
            return e.payload.starts_with(R"({"state":"connected")");
        });
    }));
    const auto info = connection->info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->port, sim.slave_path());
    EXPECT_EQ(states().front(),
              dump_json(Json{{"state", "connecting"}, {"port", sim.slave_path()}}));
    EXPECT_FALSE(connection->device()->is_closed());
}

TEST_F(TesterHandoverTest, WithoutATesterNothingIsLetGoOrTakenBack) {
    let_go();
    handover.take_back();
    EXPECT_EQ(host.spawned(), 1) << "only the hand-over's own task ran";
    EXPECT_TRUE(states().empty());
    EXPECT_FALSE(connection->info());
}

}  // namespace
}  // namespace kx40b::factory
