#pragma once
// What the host relies on from the KX40B tester: USB identity, timing and fixed values.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#ifndef KX40B_MODEL_TAG
#define KX40B_MODEL_TAG "KX40B"
#endif
#ifndef KX40B_ENTER_BOOT_GUARD
#define KX40B_ENTER_BOOT_GUARD "BOOT"
#endif

namespace kx40b {

inline constexpr std::uint16_t TESTER_VID = 0x1fc9;
inline constexpr std::uint16_t TESTER_PID = 0x82a3;

inline constexpr std::chrono::milliseconds REPLY_TIMEOUT{500};
inline constexpr std::chrono::milliseconds PORT_TIMEOUT{50};
/// How long the line may stay quiet inside a frame before the frame is given up as noise.
/// The tester writes each frame at once: at 115200 baud (10 bits a byte with start and stop
/// bit) a byte takes 87 us, so even the largest frame, 1027 bytes, is on the line within 90 ms
/// with no pause between its bytes, and over USB its bytes come in packets at most a few
/// milliseconds apart. 50 ms is some 575 byte times, far longer than any pause inside a real
/// frame, yet short enough that noise before a reply costs the request about 100 ms of its
/// 500 ms (the gap, plus up to one port timeout until the reader's empty read notices it).
inline constexpr std::chrono::milliseconds FRAME_GAP{50};
inline constexpr int IDENTIFY_ATTEMPTS = 3;
inline constexpr std::size_t READ_BUFFER_SIZE = 512;
inline constexpr unsigned BAUD_RATE = 115200;

namespace detail {
template <std::size_t N>
constexpr std::array<std::uint8_t, N - 1> literal_bytes(const char (&s)[N]) {
    std::array<std::uint8_t, N - 1> out{};
    for (std::size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<std::uint8_t>(s[i]);
    return out;
}
}  // namespace detail

/// Sent with every identification request and echoed by the tester.
inline constexpr auto MODEL_TAG = detail::literal_bytes(KX40B_MODEL_TAG);
static_assert(MODEL_TAG.size() == 5, "the model tag is 5 bytes");

/// Payload of the reboot-to-bootloader command.
inline constexpr auto ENTER_BOOT_GUARD = detail::literal_bytes(KX40B_ENTER_BOOT_GUARD);
static_assert(ENTER_BOOT_GUARD.size() == 4, "the reboot guard is 4 bytes");

}  // namespace kx40b
