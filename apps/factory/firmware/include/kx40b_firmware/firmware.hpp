#pragma once
// The tester firmware image built into the program.

#include <cstddef>
#include <cstdint>
#include <span>

#include "kx40b/device_event.hpp"

inline constexpr std::size_t KX40B_FIRMWARE_IMAGE_SIZE = 76'080;

/// The image to write to the tester's flash from address 0: always 76,080 bytes.
std::span<const std::uint8_t> kx40b_firmware_image();

/// True when no image was supplied to the build and a generated placeholder stands in for it.
/// The placeholder is not tester firmware and must never be flashed.
bool kx40b_firmware_is_stand_in();

/// The version of the built-in image.
kx40b::FirmwareVersion kx40b_bundled_firmware_version();
