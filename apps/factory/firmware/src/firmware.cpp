/*
 * Returns the firmware bytes linked between two hidden symbols, along with the flag and version
 * taken from build-defined macros.
 */
#include "kx40b_firmware/firmware.hpp"

extern "C" {
__attribute__((visibility("hidden"))) extern const std::uint8_t kx40b_firmware_image_begin[];
__attribute__((visibility("hidden"))) extern const std::uint8_t kx40b_firmware_image_end[];
}

std::span<const std::uint8_t> kx40b_firmware_image() {
    // The span's size is end minus begin, fixed by how the build links the image.
    return {kx40b_firmware_image_begin, kx40b_firmware_image_end};
}

bool kx40b_firmware_is_stand_in() {
    return KX40B_FIRMWARE_STAND_IN != 0;
}

kx40b::FirmwareVersion kx40b_bundled_firmware_version() {
    return {KX40B_FIRMWARE_MAJOR, KX40B_FIRMWARE_MINOR, KX40B_FIRMWARE_PATCH};
}
