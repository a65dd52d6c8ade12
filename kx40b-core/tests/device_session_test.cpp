#include "kx40b/device_session.hpp"

#include <gtest/gtest.h>

#include "kx40b/protocol.hpp"
#include "kx40b_sim/simulator.hpp"
#include "session_test_support.hpp"

namespace kx40b {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Recorder;

TEST(DeviceSessionOverPty, OpenIdentifiesTheTester) {
    kx40b_sim::Simulator sim({.version = {1, 3, 7}});
    Recorder rec;
    auto opened = DeviceSession::open(sim.slave_path(), rec.sink());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->version, (FirmwareVersion{1, 3, 7}));
    EXPECT_EQ(opened->session.path(), sim.slave_path());
    const auto frames = sim.received_frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Frame{0x00, ACK_REQUEST, Bytes(MODEL_TAG.begin(), MODEL_TAG.end())}));
    opened->session.close();
}

}  // namespace
}  // namespace kx40b
