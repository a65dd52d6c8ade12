/*
 * Builds the generated image: the banner's bytes first, then each later byte is the low byte of a
 * xorshift32 state stepped once per byte from a fixed seed. As a result, every call with the same
 * size returns identical bytes.
 */
#pragma once
// The stand-in firmware: a readable banner, then deterministic noise, 76,080 bytes in all.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kx40b_firmware_stand_in {

inline constexpr std::string_view BANNER =
    "KX40B STAND-IN FIRMWARE: no tester image was supplied to this build. Not for flashing.";

inline std::vector<std::uint8_t> image(std::size_t size = 76'080) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = 0x4B583430u;  // xorshift32
    // The generator only steps after the banner, so the noise depends on the banner's length. A
    // size shorter than the banner yields a cut-off banner.
    for (std::size_t i = 0; i < size; ++i) {
        if (i < BANNER.size()) {
            out[i] = static_cast<std::uint8_t>(BANNER[i]);
            continue;
        }
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<std::uint8_t>(x);
    }
    return out;
}

}  // namespace kx40b_firmware_stand_in
