/*
 * Checks the frame codec: the CRC-16 helper, the layout written by encode_frame, and how
 * decode_frames and decode_after_gap resynchronise over noise, split reads and bad frames, plus
 * the endpoint name tables. The cases show the wire layout: a 0x55 start byte, a two-byte
 * big-endian LEN equal to the payload size plus 4, the command, the acknowledge, the payload, and
 * a big-endian CRC, so a whole frame is LEN + 3 bytes. decode_frames consumes what it can and
 * leaves an unfinished candidate in the buffer. decode_after_gap always empties the buffer.
 */
#include "kx40b/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

namespace kx40b {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame_bytes(std::uint8_t cmd, std::uint8_t ack, Bytes payload = {}) {
    return encode_frame(Frame{cmd, ack, std::move(payload)});
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(Crc16, CheckValueAndEmptyInput) {
    constexpr std::string_view check = "123456789";
    const Bytes data(check.begin(), check.end());
    EXPECT_EQ(crc16_ccitt(data), 0x29B1);
    // An empty input returns the initial value 0xFFFF unchanged.
    EXPECT_EQ(crc16_ccitt({}), 0xFFFF);
    // Incremental updates give the same result as one pass.
    const auto half = crc16_ccitt_update(0xFFFF, std::span(data).first(4));
    EXPECT_EQ(crc16_ccitt_update(half, std::span(data).subspan(4)), 0x29B1);
}

TEST(EncodeFrame, BuzOkWorkedExampleRoundTrips) {
    const Bytes wire = frame_bytes(0x0E, ACK_REQUEST);
    // Start byte 0x55, LEN 0x0004 for an empty payload, the command, the acknowledge, then the two
    // CRC bytes.
    EXPECT_EQ(wire, (Bytes{0x55, 0x00, 0x04, 0x0E, 0x01, 0x2E, 0x21}));
    Bytes buf = wire;
    const auto results = decode_frames(buf);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(std::get<Frame>(results[0]), (Frame{0x0E, ACK_REQUEST, {}}));
    // A whole frame is removed from the buffer once it is decoded.
    EXPECT_TRUE(buf.empty());
}

TEST(EncodeFrame, LengthFieldCoversPayloadPlusFour) {
    const Bytes payload(MAX_PAYLOAD, 0xAB);
    const Bytes wire = frame_bytes(0x05, NO_ACK, payload);
    ASSERT_EQ(wire.size(), MAX_FRAME);
    // MAX_PAYLOAD + 4 gives LEN 1024, so MAX_PAYLOAD is 1020 and the frame on the wire is 1 + 2 +
    // 1024 = 1027 bytes.
    EXPECT_EQ(wire[1], 0x04);  // 1024 = 0x0400
    EXPECT_EQ(wire[2], 0x00);
}

struct DecodeCase {
    const char* name;
    std::vector<Bytes> reads;  // appended one after another, decoding after each
    std::vector<DecodeResult> expected;
    // The bytes decode_frames has left unconsumed after the last read.
    std::size_t left_in_buffer;
};

Bytes with_crc(Bytes wire, std::uint16_t crc) {
    // Overwrites the last two bytes with crc, high byte first.
    wire[wire.size() - 2] = static_cast<std::uint8_t>(crc >> 8);
    wire[wire.size() - 1] = static_cast<std::uint8_t>(crc & 0xFF);
    return wire;
}

// A frame with a correct CRC over an out-of-range acknowledge byte.
Bytes bad_ack_frame(std::uint8_t ack, const Bytes& payload = {}) {
    Bytes wire = frame_bytes(0x0E, 0, payload);
    wire[wire.size() - 3] = ack;
    // The CRC covers the command, the acknowledge and the payload, which are the bytes from index
    // 3 on, so it is recomputed after the edit.
    const auto crc = crc16_ccitt(std::span(wire).subspan(3, payload.size() + 2));
    return with_crc(wire, crc);
}

std::vector<DecodeCase> decode_cases() {
    // In "CRC mismatch costs only the start byte" the candidate is 2 + 7 + 79 = 88 bytes, which is
    // exactly LEN 0x55 plus 3.
    const Bytes buz = frame_bytes(0x0E, ACK_CONFIRMATION);
    const Bytes insert = frame_bytes(0x03, NO_ACK, {7});
    const Bytes largest = frame_bytes(0x05, NO_ACK, Bytes(MAX_PAYLOAD, 0x11));
    const Frame buz_f{0x0E, ACK_CONFIRMATION, {}};
    const Frame insert_f{0x03, NO_ACK, {7}};
    // The largest frame is cut at 500 bytes and again one byte before its end, so it arrives in
    // three reads.
    Bytes split_a(largest.begin(), largest.begin() + 500);
    Bytes split_b(largest.begin() + 500, largest.end() - 1);
    Bytes split_c(largest.end() - 1, largest.end());
    // In "stray sync holds back frames", LEN 0x000A asks for 13 bytes. The first read brings only
    // 10, so even the complete reply inside the candidate waits. The 3 zeros then complete the
    // candidate, it fails its CRC, and the reply is freed. "LEN below 4" and "LEN 0" drop only the
    // 0x55, after which the two LEN bytes are skipped as bytes without a start byte.
    return {
        {"empty payload", {frame_bytes(0x04, NO_ACK)}, {Frame{0x04, NO_ACK, {}}}, 0},
        {"garbage without sync is dropped", {{0x00, 0x12, 0xFF}}, {}, 0},
        {"garbage before a frame", {concat({{0x01, 0x02, 0x03}, buz})}, {buz_f}, 0},
        {"two frames in one read", {concat({buz, insert})}, {buz_f, insert_f}, 0},
        {"frame split over three reads",
         {split_a, split_b, split_c},
         {Frame{0x05, NO_ACK, Bytes(MAX_PAYLOAD, 0x11)}},
         0},
        {"incomplete frame stays buffered", {split_a}, {}, 500},
        {"lone sync byte waits", {{0x55}}, {}, 1},
        {"LEN below 4 drops the sync byte", {concat({{0x55, 0x00, 0x03}, buz})}, {buz_f}, 0},
        {"LEN 0 drops the sync byte", {concat({{0x55, 0x00, 0x00}, buz})}, {buz_f}, 0},
        // The reply's own start byte is the LEN field of the stray one: only one byte may go.
        {"lone sync byte before a reply", {concat({{0x55}, buz})}, {buz_f}, 0},
        {"LEN 1025 drops the sync byte", {concat({{0x55, 0x04, 0x01}, buz})}, {buz_f}, 0},
        {"CRC mismatch then resync",
         {concat({with_crc(buz, 0x0000), insert})},
         {FrameError::crc_mismatch(crc16_ccitt(Bytes{0x0E, ACK_CONFIRMATION}), 0x0000), insert_f},
         0},
        // LEN 0x0055: the reply starts at the candidate's second length byte, and zeros fill
        // the candidate out to LEN + 3 bytes.
        {"CRC mismatch costs only the start byte",
         {concat({{0x55, 0x00}, buz, Bytes(0x55 - buz.size() + 1, 0x00)})},
         {FrameError::crc_mismatch(0, 0), buz_f},
         0},
        {"invalid ACK drops the whole frame",
         {concat({bad_ack_frame(3), buz})},
         {FrameError::invalid_ack(3), buz_f},
         0},
        {"invalid ACK frame's payload is not searched",
         {bad_ack_frame(3, buz)},
         {FrameError::invalid_ack(3)},
         0},
        {"stray sync holds back frames until LEN+3 bytes",
         {concat({{0x55, 0x00, 0x0A}, buz}), Bytes{0x00, 0x00, 0x00}},
         {FrameError::crc_mismatch(0, 0), buz_f},
         0},
    };
}

TEST(DecodeFrames, Table) {
    for (const auto& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        Bytes buf;
        std::vector<DecodeResult> got;
        for (const auto& r : c.reads) {
            // Every read is appended to the same buffer before decoding, so unconsumed bytes carry
            // over to the next decode.
            buf.insert(buf.end(), r.begin(), r.end());
            auto part = decode_frames(buf);
            got.insert(got.end(), part.begin(), part.end());
        }
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (std::holds_alternative<FrameError>(c.expected[i]) &&
                std::get<FrameError>(c.expected[i]).kind == FrameError::Kind::CrcMismatch &&
                std::get<FrameError>(c.expected[i]).expected == 0) {
                // Only the kind matters where the computed CRC depends on buffered noise.
                ASSERT_TRUE(std::holds_alternative<FrameError>(got[i]));
                EXPECT_EQ(std::get<FrameError>(got[i]).kind, FrameError::Kind::CrcMismatch);
            } else {
                EXPECT_EQ(got[i], c.expected[i]) << "result " << i;
            }
        }
        // Checks what stays buffered, for example 500 bytes of the largest frame when only its
        // first part has arrived.
        EXPECT_EQ(buf.size(), c.left_in_buffer);
    }
}

struct GapCase {
    const char* name;
    Bytes buffered;  // what the line brought before it went quiet
    std::vector<DecodeResult> expected;
};

TEST(DecodeAfterGap, IncompleteCandidatesCostTheirStartByteAndNothingWaits) {
    const Bytes buz = frame_bytes(0x0E, ACK_CONFIRMATION);
    const Frame buz_f{0x0E, ACK_CONFIRMATION, {}};
    // LEN 0x03FF = 1023, so the candidate claims 1026 bytes; with the 7-byte reply after it, only
    // 10 bytes are there.
    const Bytes noise{0x55, 0x03, 0xFF};  // reads as the start of a 1026-byte frame
    // As the cases show, incomplete gets the length the candidate claims and the number of bytes
    // it had. "A lone start byte at the end" claims 0 because no LEN byte arrived. "Noise inside
    // noise" gives 0x40 + 3 = 0x43 with 3 + 3 + 7 = 13 bytes present. A lone start byte before a
    // reply yields no error because its LEN of 0x5500 is out of range.
    const GapCase cases[] = {
        {"nothing buffered", {}, {}},
        {"a frame's head without its tail",
         Bytes(buz.begin(), buz.begin() + 5),
         {FrameError::incomplete(7, 5)}},
        {"noise, then a reply inside the frame it seems to start",
         concat({noise, buz}),
         {FrameError::incomplete(1026, 10), buz_f}},
        {"a lone start byte before a reply", concat({{0x55}, buz}), {buz_f}},
        {"a lone start byte at the end",
         concat({buz, {0x55}}),
         {buz_f, FrameError::incomplete(0, 1)}},
        {"noise inside noise, then a reply",
         concat({{0x55, 0x00, 0x40}, noise, buz}),
         {FrameError::incomplete(0x43, 13), FrameError::incomplete(1026, 10), buz_f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buf = c.buffered;
        EXPECT_EQ(decode_after_gap(buf), c.expected);
        // decode_after_gap never leaves bytes behind.
        EXPECT_TRUE(buf.empty());
    }
}

TEST(DecodeFrames, SplitFrameYieldsNothingUntilItsLastByte) {
    const Bytes wire = frame_bytes(0x09, NO_ACK, {1, 4, 0x21});
    Bytes buf;
    for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
        buf.push_back(wire[i]);
        // Nothing is returned, not even an error, until the last CRC byte arrives.
        EXPECT_TRUE(decode_frames(buf).empty()) << "after byte " << i;
    }
    buf.push_back(wire.back());
    const auto results = decode_frames(buf);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(std::get<Frame>(results[0]).payload, (Bytes{1, 4, 0x21}));
}

TEST(DecodeFrames, GenuineFrameInsideDamagedBytesIsFound) {
    // A CRC-damaged frame costs one byte, so a real frame starting inside it is still found.
    const Bytes inner = frame_bytes(0x0B, NO_ACK);
    // The outer payload is a zero byte followed by the whole inner frame, and the outer CRC is
    // then damaged.
    Bytes outer = frame_bytes(0x07, NO_ACK, concat({{0x00}, inner}));
    outer = with_crc(outer, 0x1234);
    Bytes buf = outer;
    const auto results = decode_frames(buf);
    // Dropping only the outer start byte lets the scan reach the inner frame's own 0x55.
    ASSERT_GE(results.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<FrameError>(results[0]));
    EXPECT_NE(std::find(results.begin(), results.end(), DecodeResult{Frame{0x0B, NO_ACK, {}}}),
              results.end());
}

TEST(Endpoint, NamesAndConversion) {
    struct Row {
        std::uint8_t code;
        std::string_view text;
        std::string_view json;
    };
    const Row rows[] = {
        {0x00, "Id", "ID"},
        {0x04, "MesStatic", "MES_STATIC"},
        {0x0C, "OnCalibDone", "ON_CALIB_DONE"},
        {0x0D, "BuzEr", "BUZ_ER"},
        {0x0F, "EnterBoot", "ENTER_BOOT"},
        {0xFF, "Idle", "IDLE"},
    };
    for (const auto& r : rows) {
        const auto e = endpoint_from_byte(r.code);
        ASSERT_TRUE(e.has_value()) << int(r.code);
        EXPECT_EQ(endpoint_text_name(*e), r.text);
        EXPECT_EQ(endpoint_json_name(*e), r.json);
    }
    // Every byte between the highest listed command code 0x0F and Idle's 0xFF must map to no
    // endpoint.
    for (unsigned b = 0x10; b <= 0xFE; ++b) {
        EXPECT_FALSE(endpoint_from_byte(static_cast<std::uint8_t>(b)).has_value()) << b;
    }
}

}  // namespace
}  // namespace kx40b
