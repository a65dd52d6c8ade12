/*
 * Checks that the embedded image has the declared size and matches the file at
 * KX40B_FIRMWARE_BLOB_PATH byte for byte. When the build reports the generated image, it also
 * checks that the image equals the pattern and begins with the banner.
 */
#include "kx40b_firmware/firmware.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "stand_in_pattern.hpp"

namespace {

TEST(FirmwareImage, EmbedsTheBuildsImageByteForByte) {
    const auto image = kx40b_firmware_image();
    ASSERT_EQ(image.size(), KX40B_FIRMWARE_IMAGE_SIZE);
    std::ifstream in{KX40B_FIRMWARE_BLOB_PATH, std::ios::binary};
    ASSERT_TRUE(in);
    const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>{in}, {}};
    // The four-iterator std::equal also fails when the file's length differs from the image's.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin(), file.end()));
}

TEST(FirmwareImage, StandInIsFlaggedAndRecognisable) {
    // The flag must agree with KX40B_EXPECT_STAND_IN from the build. The pattern checks only apply
    // when the flag is set.
    EXPECT_EQ(kx40b_firmware_is_stand_in(), KX40B_EXPECT_STAND_IN != 0);
    if (!kx40b_firmware_is_stand_in()) GTEST_SKIP() << "built with a real image";
    const auto image = kx40b_firmware_image();
    const auto pattern = kx40b_firmware_stand_in::image();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), pattern.begin(), pattern.end()));
    const std::string_view head{reinterpret_cast<const char*>(image.data()),
                                kx40b_firmware_stand_in::BANNER.size()};
    EXPECT_EQ(head, kx40b_firmware_stand_in::BANNER);
}

}  // namespace
