// Key bursts and direct writes, as the event-path benchmark and the `burst` command use them.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "kx40b/unique_fd.hpp"
#include "kx40b_sim/simulator.hpp"

namespace {

using kx40b::PinState;

// One index and the row, column and state that key_burst_frame must give it.
struct BurstCase {
    std::uint32_t index;
    std::int8_t row;
    std::int8_t column;
    PinState state;
};

class KeyBurst : public testing::TestWithParam<BurstCase> {};

// Decodes the frame the way the host does, so it checks what the host would see rather than the
// raw bytes.
TEST_P(KeyBurst, PressesThenReleasesEachKeyAndCarriesItsIndex) {
    const auto& c = GetParam();
    const auto decoded = kx40b::decode_device_event(kx40b_sim::key_burst_frame(c.index));
    ASSERT_TRUE(decoded.has_value());
    const auto* mech = std::get_if<kx40b::ev::ButtonMech>(&*decoded);
    ASSERT_NE(mech, nullptr);
    ASSERT_EQ(mech->pairs.size(), 1u);
    const auto& pair = mech->pairs[0];
    EXPECT_EQ(pair.pin_a, c.row);
    EXPECT_EQ(pair.pin_b, c.column);
    EXPECT_EQ(pair.state_a, c.state);
    EXPECT_EQ(pair.state_b, c.state);
    // Only the low 16 bits of the index travel in the frame.
    EXPECT_EQ(kx40b_sim::key_burst_index(pair.vdrop_ab, pair.vdrop_ba), c.index & 0xFFFF);
}

// Index 32 wraps back to the first key. Index 0x10003 gives key 0x8001 % 16 = 1, so row 0, column
// 5, and it is odd, so a release.
INSTANTIATE_TEST_SUITE_P(
    Indexes, KeyBurst,
    testing::Values(BurstCase{0, 0, 4, PinState::But1}, BurstCase{1, 0, 4, PinState::But0},
                    BurstCase{2, 0, 5, PinState::But1}, BurstCase{31, 3, 7, PinState::But0},
                    BurstCase{32, 0, 4, PinState::But1},
                    // Voltage-drop bytes from 0x80 up are negative numbers on the wire.
                    BurstCase{0x80FF, 3, 7, PinState::But0},
                    BurstCase{0x10000 + 3, 0, 5, PinState::But0}));

// Gives up after 5 s and returns whatever arrived. The 100 ms poll lets the deadline be checked,
// so a missing byte fails the comparison instead of hanging the test.
std::vector<std::uint8_t> read_some(int fd, std::size_t want) {
    std::vector<std::uint8_t> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        std::uint8_t buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.insert(got.end(), buf, buf + n);
    }
    return got;
}

TEST(SendFrameNow, WritesAtOnceAndTellsWhen) {
    kx40b_sim::Simulator sim;
    // Opens the slave as the host would, and sets raw mode so the line discipline passes bytes
    // through unchanged.
    kx40b::UniqueFd port(::open(sim.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(port.get(), 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(port.get(), &tio), 0);
    ::cfmakeraw(&tio);
    ASSERT_EQ(::tcsetattr(port.get(), TCSANOW, &tio), 0);

    const auto before = std::chrono::system_clock::now();
    // Two direct writes in a row must both finish, with timestamps that are ordered and inside the
    // test's own bracket.
    const auto first = sim.send_frame_now(kx40b_sim::key_burst_frame(7));
    const auto second = sim.send_frame_now(kx40b_sim::key_burst_frame(8));
    ASSERT_TRUE(first && second);
    EXPECT_LE(before, *first);
    EXPECT_LE(*first, *second);
    EXPECT_LE(*second, std::chrono::system_clock::now());

    auto expected = kx40b::encode_frame(kx40b_sim::key_burst_frame(7));
    const auto next = kx40b::encode_frame(kx40b_sim::key_burst_frame(8));
    expected.insert(expected.end(), next.begin(), next.end());
    // With no fault set, both encoded frames arrive back to back and in order.
    EXPECT_EQ(read_some(port.get(), expected.size()), expected);

    sim.hang_up();
    // After hang_up() the line is down, so a direct write is refused.
    EXPECT_FALSE(sim.send_frame_now(kx40b_sim::key_burst_frame(9)).has_value());
}

}  // namespace
