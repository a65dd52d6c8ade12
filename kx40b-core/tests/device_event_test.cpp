/*
 * Tests frame decoding and message text in the device layer. A table of cases drives
 * decode_device_event: each case builds a Frame and must match either the expected event or the
 * exact error text. Further tests check pin-state codes and names across all 256 bytes, hex_dump
 * and encode_frame output, FirmwareVersion text and ordering, and the message of each FrameError
 * and DeviceError factory.
 */
#include "kx40b/device_event.hpp"

#include <gtest/gtest.h>

#include <set>

#include "kx40b/device_error.hpp"

namespace kx40b {
namespace {

using Bytes = std::vector<std::uint8_t>;

// expected holds either the decoded event or the exact error message that decoding must give.
struct EventCase {
    const char* name;
    std::uint8_t cmd;
    std::uint8_t ack;
    Bytes payload;
    kx40b::expected<DeviceEvent, std::string> expected;
};

std::vector<EventCase> event_cases() {
    using E = DeviceEvent;
    // This is what the record C8 01 03 02 FF 7F decodes to in the cases below. The signed bytes C8
    // and FF read as -56 and -1, and 7F reads as 127.
    const MeasurePair pair{-56, PinState::LedA, 3, PinState::LedC, -1, 127};
    // A measure record is six bytes after the count byte and a capacitive one is two. So count 2
    // implies 12 or 4 bytes, and a list with one bad record is refused as a whole.
    return {
        {"insert ignores payload", 0x03, NO_ACK, {9, 9}, E{ev::Insert{}}},
        {"remove", 0x0B, NO_ACK, {}, E{ev::Remove{}}},
        {"calib done", 0x0C, NO_ACK, {}, E{ev::CalibDone{}}},
        {"static empty list", 0x05, NO_ACK, {0}, E{ev::StaticMeasure{}}},
        {"static signed bytes",
         0x05,
         NO_ACK,
         {1, 0xC8, 0x01, 3, 0x02, 0xFF, 0x7F},
         E{ev::StaticMeasure{{pair}}}},
        {"mech pair",
         0x07,
         NO_ACK,
         {1, 0xC8, 0x01, 3, 0x02, 0xFF, 0x7F},
         E{ev::ButtonMech{{pair}}}},
        {"static empty payload",
         0x05,
         NO_ACK,
         {},
         kx40b::unexpected(std::string("invalid payload for OnStaticMes: empty payload"))},
        {"mech count mismatch",
         0x07,
         NO_ACK,
         {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         kx40b::unexpected(
             std::string("invalid payload for OnButtonMech: count 2 implies 12 bytes, got 11"))},
        {"state_a checked before state_b",
         0x05,
         NO_ACK,
         {1, 0, 0x07, 1, 0x08, 0, 0},
         kx40b::unexpected(std::string("invalid payload for OnStaticMes: unknown pin state 0x07"))},
        {"bad second record refuses the list",
         0x05,
         NO_ACK,
         {2, 0, 0x01, 1, 0x02, 0, 0, 2, 0x05, 3, 0x22, 0, 0},
         kx40b::unexpected(std::string("invalid payload for OnStaticMes: unknown pin state 0x22"))},
        {"cap empty list", 0x09, NO_ACK, {0}, E{ev::ButtonCap{}}},
        {"cap entries",
         0x09,
         NO_ACK,
         {2, 4, 0x20, 0xFF, 0x21},
         E{ev::ButtonCap{{{4, PinState::Tch0}, {-1, PinState::Tch1}}}}},
        {"cap bad state",
         0x09,
         NO_ACK,
         {1, 5, 0x12},
         kx40b::unexpected(std::string("invalid payload for OnButtonCap: unknown pin state 0x12"))},
        {"cap empty payload",
         0x09,
         NO_ACK,
         {},
         kx40b::unexpected(std::string("invalid payload for OnButtonCap: empty payload"))},
        {"cap count mismatch",
         0x09,
         NO_ACK,
         {2, 1, 0x20},
         kx40b::unexpected(
             std::string("invalid payload for OnButtonCap: count 2 implies 4 bytes, got 2"))},
        {"unknown 0x10", 0x10, NO_ACK, {1, 2}, E{ev::Unknown{0x10, {1, 2}}}},
        {"unknown 0xFE", 0xFE, ACK_CONFIRMATION, {}, E{ev::Unknown{0xFE, {}}}},
        {"0xFF is Idle ack", 0xFF, NO_ACK, {}, E{ev::Ack{Endpoint::Idle}}},
        {"reply to BuzOk whatever its payload",
         0x0E,
         ACK_CONFIRMATION,
         {1, 2, 3},
         E{ev::Ack{Endpoint::BuzOk}}},
        {"reply to Id", 0x00, ACK_CONFIRMATION, {'K'}, E{ev::Ack{Endpoint::Id}}},
    };
}

// SCOPED_TRACE names the failing case. A has_value mismatch stops the loop, so the cases after it
// do not run.
TEST(DecodeDeviceEvent, Table) {
    for (const auto& c : event_cases()) {
        SCOPED_TRACE(c.name);
        const Frame f{c.cmd, c.ack, c.payload};
        const auto got = decode_device_event(f);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.expected);
        } else {
            EXPECT_EQ(got.error(), c.expected.error());
        }
    }
}

// Every byte value is tried; exactly the ten listed codes may decode.
TEST(PinState, OnlyTheTenCodesAreValid) {
    const std::set<unsigned> valid{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10, 0x11, 0x20, 0x21};
    for (unsigned b = 0; b < 256; ++b) {
        EXPECT_EQ(pin_state_from_byte(static_cast<std::uint8_t>(b)).has_value(), valid.contains(b))
            << b;
    }
    EXPECT_EQ(pin_state_name(PinState::LedAc), "LED_AC");
    EXPECT_EQ(pin_state_name(PinState::NotConnected), "NOT_CONNECTED");
    EXPECT_EQ(pin_state_name(PinState::Tch1), "TCH1");
}

TEST(HexDumpAndVersion, TextForms) {
    EXPECT_EQ(hex_dump(Bytes{0x0A, 0xFF}), "0A FF");
    EXPECT_EQ(hex_dump(Bytes{}), "");
    // The last two bytes, 2E 21, are the CRC that the crc_mismatch row below uses as its expected
    // value.
    EXPECT_EQ(hex_dump(encode_frame({0x0E, ACK_REQUEST, {}})), "55 00 04 0E 01 2E 21");
    EXPECT_EQ((FirmwareVersion{1, 2, 0}.to_string()), "V1.2.0");
    EXPECT_EQ((FirmwareVersion{255, 0, 17}.to_string()), "V255.0.17");
    // Fields are compared in order, major first, so a higher minor or patch never outranks a lower
    // major.
    EXPECT_LT((FirmwareVersion{1, 1, 9}), (FirmwareVersion{1, 2, 0}));
    EXPECT_LT((FirmwareVersion{0, 255, 255}), (FirmwareVersion{1, 0, 0}));
}

TEST(Messages, EveryErrorText) {
    struct Row {
        std::string got;
        std::string expected;
    };
    // Each row pairs a factory's message with its literal text. CRCs are printed as lowercase
    // four-digit hex, and an incomplete frame whose length is not yet known reads "at least 7
    // bytes".
    const Row rows[] = {
        {FrameError::crc_mismatch(0x2E21, 0).message(),
         "CRC mismatch (expected 0x2e21, got 0x0000)"},
        {FrameError::invalid_ack(3).message(), "invalid ACK byte 0x03"},
        {FrameError::invalid_ack(0xAB).message(), "invalid ACK byte 0xab"},
        {FrameError::incomplete(1026, 10).message(), "incomplete frame (got 10 of 1026 bytes)"},
        {FrameError::incomplete(0, 2).message(), "incomplete frame (got 2 of at least 7 bytes)"},
        {DeviceError::serial("Device or resource busy (os error 16)").message(),
         "serial port error: Device or resource busy (os error 16)"},
        {io_error_from_errno(EPIPE).message(), "I/O error: Broken pipe (os error 32)"},
        {DeviceError::no_ack(Endpoint::Id).message(),
         "no acknowledge for Id within timeout (device busy? send IDLE)"},
        {DeviceError::busy(Endpoint::MesStatic).message(),
         "another request (MesStatic) is still pending"},
        {DeviceError::not_connected().message(), "device is not connected"},
        {DeviceError::unexpected_reply(Endpoint::Id, "missing KX40B echo").message(),
         "unexpected reply to Id: missing KX40B echo"},
        {DeviceError::invalid_payload(Endpoint::OnStaticMes, "empty payload").message(),
         "invalid payload for OnStaticMes: empty payload"},
        {DeviceError::invalid_argument("sensitivity must be 0..=128").message(),
         "invalid argument: sensitivity must be 0..=128"},
        {DeviceError::not_found("no serial port with USB id 1FC9:82A3").message(),
         "no KX40B device found (no serial port with USB id 1FC9:82A3)"},
        {DeviceError::permission_denied("/dev/ttyACM0").message(),
         "permission denied opening /dev/ttyACM0 (Linux: install the KX40B udev rule or add your "
         "user to the dialout group)"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.expected);
    // The path stays available on its own, apart from the message.
    EXPECT_EQ(DeviceError::permission_denied("ttyX").path(), "ttyX");
}

}  // namespace
}  // namespace kx40b
