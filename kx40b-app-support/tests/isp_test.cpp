/*
 * Tests the ISP transport: byte-exact encoding of command packets and HID reports, parsing of
 * device responses into a tag and parameter list, the checks applied to generic and packet-size
 * responses, a whole firmware flash against a simulated bootloader, and opening the device with
 * retries. ScriptedDevice stands in for a HID device where single calls are examined.
 * SimulatedBootloader plays the full sequence of packet-size query, erase, write-memory command,
 * data packets and reset. The flash helper opens with a zero timeout, runs isp_flash_image and
 * lets the device go out of scope, so open_handles shows whether the handle was released on every
 * path.
 */
#include "kx40b_app_support/isp.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "kx40b_isp_sim/simulated_bootloader.hpp"

namespace kx40b::app_support {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using isp_sim::Fault;
using isp_sim::SimulatedBootloader;
using isp_sim::Step;

// This is 0x12930, which is why the write-memory command below carries 30 29 01 00. It is no
// multiple of 32, so with 32-byte chunks 2377 full packets leave a last one of 76080 - 2377 * 32 =
// 16 bytes.
constexpr std::size_t IMAGE_SIZE = 76'080;
// Larger than the image, so flashing must leave the bytes from 76080 up to 0x18000 at 0xFF while
// everything above keeps the simulator's old pattern; expect_written checks all three ranges.
constexpr std::uint32_t ERASE_LENGTH = 0x18000;

Bytes test_image() {
    // A fixed seed gives the same image on every run; each 32-bit draw is cut to its low byte.
    std::mt19937 rng{40};
    Bytes image(IMAGE_SIZE);
    for (auto& b : image) b = static_cast<std::uint8_t>(rng());
    return image;
}

// Writes are recorded; reads hand out scripted reports, then time out.
class ScriptedDevice final : public HidDevice {
  public:
    kx40b::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report) override {
        // A set write_error fails every write before anything is recorded; otherwise the whole
        // report counts as written.
        if (write_error) return kx40b::unexpected(*write_error);
        writes.emplace_back(report.begin(), report.end());
        return report.size();
    }
    kx40b::expected<std::size_t, std::string> read_timeout(
        std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
        // Every timeout is recorded, even for reads that then fail, so tests can check which
        // timeout each call passed down.
        read_timeouts.push_back(timeout);
        // An empty queue yields a zero-length read, which the response parser reports as a
        // timeout.
        if (reads.empty()) return 0;
        auto next = std::move(reads.front());
        reads.pop_front();
        if (!next) return kx40b::unexpected(next.error());
        // Only the first bytes of the buffer are overwritten; the caller's bytes beyond the
        // scripted ones are not touched.
        std::copy(next->begin(), next->end(), buffer.begin());
        return next->size();
    }

    std::vector<Bytes> writes;
    std::deque<kx40b::expected<Bytes, std::string>> reads;
    std::vector<std::chrono::milliseconds> read_timeouts;
    std::optional<std::string> write_error;
};

// --- framing ---------------------------------------------------------------------------------

TEST(IspPacket, CommandPacketsAreEncodedByteForByte) {
    struct Case {
        IspPacket packet;
        Bytes bytes;
    };
    // Each packet is a command tag, a flag byte, a zero byte and the parameter count, then each
    // parameter as 32-bit little endian; 0x18000 becomes 00 80 01 00, and write_memory is the only
    // case here with flag byte 0x01.
    const Case cases[] = {
        {IspPacket::get_property(11), {0x07, 0x00, 0x00, 0x01, 0x0B, 0x00, 0x00, 0x00}},
        {IspPacket::flash_erase_region(0, 0x18000),
         {0x02, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0x00, 0x80, 0x01, 0x00}},
        {IspPacket::write_memory(0x12345678, 0x12930),
         {0x04, 0x01, 0x00, 0x02, 0x78, 0x56, 0x34, 0x12, 0x30, 0x29, 0x01, 0x00}},
        {IspPacket::reset(), {0x0B, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.packet.encode(), c.bytes);
}

TEST(IspWriteReport, PrefixesIdZeroAndLittleEndianLengthWithoutPadding) {
    ScriptedDevice dev;
    ASSERT_TRUE(isp_write_command(dev, IspPacket::get_property(11)));
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(isp_write_report(dev, REPORT_ID_DATA, data));
    ASSERT_TRUE(isp_write_report(dev, REPORT_ID_DATA, {}));

    ASSERT_EQ(dev.writes.size(), 3u);
    // The 8-byte get_property packet is framed as report id 0x01, a zero byte and its length 8
    // little endian. 300 data bytes give length 0x012C, sent as 2C 01, and an empty payload still
    // sends the four-byte prefix, with no padding to a fixed report size.
    EXPECT_EQ(dev.writes[0],
              (Bytes{0x01, 0x00, 0x08, 0x00, 0x07, 0x00, 0x00, 0x01, 0x0B, 0, 0, 0}));
    Bytes expected{0x02, 0x00, 0x2C, 0x01};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(dev.writes[1], expected);
    EXPECT_EQ(dev.writes[2], (Bytes{0x02, 0x00, 0x00, 0x00}));
}

TEST(IspWriteReport, WriteFailureNamesTheHidError) {
    ScriptedDevice dev;
    dev.write_error = "hidapi error: Broken pipe";
    // The HID layer's text is kept whole behind a fixed prefix.
    EXPECT_EQ(isp_write_command(dev, IspPacket::reset()).error(),
              "HID write failed: hidapi error: Broken pipe");
}

// --- responses -------------------------------------------------------------------------------

struct ParseCase {
    const char* name;
    Bytes report;  // bytes read; the rest of the 64-byte buffer stays zero
    kx40b::expected<IspResponse, std::string> expected;
};

std::vector<ParseCase> parse_cases() {
    using R = IspResponse;
    const auto err = [](std::string t) { return kx40b::unexpected(std::move(t)); };
    // All 0x55 apart from a zero length field: a zero length means an abort even when a full
    // report was read.
    Bytes abort64(64, 0x55);
    abort64[2] = abort64[3] = 0;
    // Length 2 is too short for the four-byte packet header, so this full report counts as
    // truncated; its raw dump stops after the first 12 bytes.
    Bytes short64(64, 0);
    short64[2] = 2;
    for (std::size_t i = 4; i < 64; ++i) short64[i] = static_cast<std::uint8_t>(i);
    Bytes two_of_three(64, 0);
    // plen 8 promises one parameter though the count says 2 and the report has room for more.
    Bytes plen8 = {0x03, 0, 8, 0, 0xA0, 0, 0, 2, 1, 0, 0, 0, 2, 0, 0, 0};
    plen8.resize(64, 0xEE);
    // plen 12 allows (12 - 4) / 4 = 2 parameters though the count says 3, and the 9s after them
    // are ignored.
    Bytes plen12 = {0x03, 0, 12, 0, 0xA7, 0, 0, 3, 0, 0, 0, 0, 0x38, 0, 0, 0, 9, 9, 9, 9};
    plen12.resize(64, 0xEE);
    // A zero length, even with only one or two bytes read, is an abort; fewer than the 8 header
    // bytes or a length under 4 is truncation. Otherwise parameters are kept only while they fit
    // the count, the length and the bytes actually read: 14 bytes read leave room for one full
    // parameter of the two.
    return {
        {"nothing read is a timeout", {}, err("no response from ISP device (timeout)")},
        {"one byte leaves the length zero",
         {0x03},
         err("ISP transaction aborted by device (data abort)")},
        {"two bytes leave the length zero",
         {0x03, 0x00},
         err("ISP transaction aborted by device (data abort)")},
        {"three bytes with a length byte",
         {0x03, 0x00, 0x05},
         err("truncated ISP response (n=3, plen=5, raw=[03, 00, 05])")},
        {"seven bytes",
         {0x03, 0x00, 0x04, 0x00, 0xA0, 0x00, 0x00},
         err("truncated ISP response (n=7, plen=4, raw=[03, 00, 04, 00, a0, 00, 00])")},
        {"full report with zero length", abort64,
         err("ISP transaction aborted by device (data abort)")},
        {"full report whose length leaves no header", short64,
         err("truncated ISP response (n=64, plen=2, raw=[00, 00, 02, 00, 04, 05, 06, 07, 08, 09, "
             "0a, 0b])")},
        {"header only", {0x03, 0, 4, 0, 0xA0, 0, 0, 0}, R{0xA0, {}}},
        {"plen 8 keeps one of two parameters", plen8, R{0xA0, {1}}},
        {"plen 12 keeps two of three parameters", plen12, R{0xA7, {0, 0x38}}},
        {"count larger than the read",
         {0x03, 0, 12, 0, 0xA0, 0, 0, 2, 7, 0, 0, 0, 0xA0, 0},
         R{0xA0, {7}}},
        {"u32 little endian",
         {0x03, 0, 8, 0, 0xA0, 0, 0, 1, 0x78, 0x56, 0x34, 0x12},
         R{0xA0, {0x12345678}}},
    };
}

TEST(IspReadResponse, ParsesEveryShapeOfReport) {
    for (const auto& c : parse_cases()) {
        ScriptedDevice dev;
        // A fresh device per case with one scripted read, so the default timeout must be recorded
        // exactly once.
        dev.reads.push_back(c.report);
        EXPECT_EQ(isp_read_response(dev), c.expected) << c.name;
        EXPECT_EQ(dev.read_timeouts, std::vector{ISP_RESPONSE_TIMEOUT}) << c.name;
    }
}

TEST(IspReadResponse, ReadFailureNamesTheHidError) {
    ScriptedDevice dev;
    dev.reads.push_back(kx40b::unexpected(std::string{"hidapi error: No such device"}));
    // An explicit timeout reaches the read unchanged.
    EXPECT_EQ(isp_read_response(dev, 7ms).error(), "HID read failed: hidapi error: No such device");
    EXPECT_EQ(dev.read_timeouts, std::vector{7ms});
}

TEST(IspCheckGeneric, ChecksTagThenParametersThenStatus) {
    struct Case {
        IspResponse response;
        kx40b::expected<void, std::string> expected;
    };
    // The order is tag 0xA0, then at least two parameters, then a first parameter of zero. The
    // status is printed unsigned, so 0xFFFFFFFF shows as 4294967295, and parameters beyond two are
    // ignored.
    const Case cases[] = {
        // The tag is looked at before anything else, even a missing status.
        {{0xA7, {}}, kx40b::unexpected(std::string{"unexpected response tag 0xa7 to reset"})},
        {{0x0A, {0}}, kx40b::unexpected(std::string{"unexpected response tag 0x0a to reset"})},
        {{0xA0, {}}, kx40b::unexpected(std::string{"short response to reset"})},
        {{0xA0, {0xFFFFFFFF, 0x0B}},
         kx40b::unexpected(std::string{"reset failed, status 4294967295"})},
        {{0xA0, {0, 0x0B, 7}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isp_check_generic_response(c.response, "reset"), c.expected);
    }
    // Read errors pass through unchanged.
    ScriptedDevice dev;
    // With nothing scripted the read times out, and that text comes back as is, not wrapped with
    // the command name.
    EXPECT_EQ(isp_check_generic(dev, "reset", 1ms).error(),
              "no response from ISP device (timeout)");
}

TEST(IspPacketSize, UsesAReportedSizeFrom16To60Only) {
    struct Case {
        std::optional<IspResponse> response;
        std::size_t size;
    };
    // Only a 0xA7 response with status 0 and a second parameter from 16 to 60 sets the size. 64
    // and 15 are out of range; a missing parameter, a nonzero status, another tag or no response
    // at all give the default 32.
    const Case cases[] = {
        {IspResponse{0xA7, {0, 64}}, 32},
        {IspResponse{0xA7, {0, 15}}, 32},
        {IspResponse{0xA7, {0, 16}}, 16},
        {IspResponse{0xA7, {0, 60}}, 60},
        {IspResponse{0xA7, {0, 56}}, 56},
        {IspResponse{0xA7, {0}}, 32},
        {IspResponse{0xA7, {1, 48}}, 32},
        {IspResponse{0xA0, {0, 48}}, 32},
        {std::nullopt, 32},
    };
    for (const auto& c : cases) EXPECT_EQ(isp_packet_size_from(c.response), c.size);
}

// --- against the simulated bootloader --------------------------------------------------------

struct Flash {
    kx40b::expected<void, std::string> result;
    std::vector<std::size_t> progress;
};

// The transport side of a firmware update, with the device released at the end as the update
// does it.
Flash flash(SimulatedBootloader& sim, const Bytes& image,
            std::chrono::milliseconds timeout = 200ms) {
    // Starts as an error so that a failed open is reported even though isp_flash_image never runs.
    Flash out{kx40b::unexpected(std::string{"not opened"}), {}};
    // A zero timeout means a single open attempt.
    auto dev = open_isp_device(sim, {.timeout = 0ms, .retry = 1ms});
    if (!dev) {
        out.result = kx40b::unexpected(dev.error());
        return out;
    }
    // Each progress callback is recorded with its running byte count. The device held by dev is
    // released on return, which open_handles checks.
    out.result = isp_flash_image(
        **dev, image, ERASE_LENGTH, [&](std::size_t written) { out.progress.push_back(written); },
        timeout);
    return out;
}

void expect_written(const SimulatedBootloader& sim, const Bytes& image) {
    const Bytes f = sim.flash();
    ASSERT_TRUE(std::equal(image.begin(), image.end(), f.begin())) << "image not in flash";
    for (std::size_t a = image.size(); a < ERASE_LENGTH; ++a) {
        ASSERT_EQ(f[a], 0xFF) << "not erased at " << a;
    }
    for (std::size_t a = ERASE_LENGTH; a < f.size(); ++a) {
        ASSERT_EQ(f[a], SimulatedBootloader::old_pattern_byte(a)) << "touched at " << a;
    }
}

TEST(IspFlash, ChunksFollowTheReportedPacketSize) {
    struct Case {
        std::optional<std::uint32_t> reported;
        std::size_t chunk;
        std::size_t packets;
    };
    // The packet counts follow from 76080 bytes: 76080 / 32 rounds up to 2378, while 76080 / 16 =
    // 4755 and 76080 / 60 = 1268 exactly. Reported sizes 64 and 15, and no report at all, fall
    // back to 32.
    const Case cases[] = {
        {64, 32, 2378}, {15, 32, 2378}, {16, 16, 4755}, {60, 60, 1268}, {std::nullopt, 32, 2378}};
    const Bytes image = test_image();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported ? std::to_string(*c.reported) : "none");
        SimulatedBootloader sim{{.max_packet_size = c.reported}};
        const Flash f = flash(sim, image);
        ASSERT_TRUE(f.result) << f.result.error();
        expect_written(sim, image);
        EXPECT_TRUE(sim.protocol_errors().empty());
        EXPECT_EQ(sim.resets(), 1);
        EXPECT_EQ(sim.open_handles(), 0);

        const auto sizes = sim.data_packet_sizes();
        ASSERT_EQ(sizes.size(), c.packets);
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(sizes[i], c.chunk);
        // With 32 the last packet is 76080 - 2377 * 32 = 16 bytes; with 16 and 60 it is a full
        // chunk.
        EXPECT_EQ(sizes.back(), IMAGE_SIZE - (c.packets - 1) * c.chunk);

        // Progress comes after each data packet with the bytes written so far, so the first value
        // is one chunk and the last is the whole image.
        ASSERT_EQ(f.progress.size(), c.packets);
        EXPECT_EQ(f.progress.front(), c.chunk);
        EXPECT_EQ(f.progress.back(), IMAGE_SIZE);

        // Query, erase, write command, the data packets back to back, reset; one read per
        // command and a single read after the whole data phase.
        const auto reports = sim.reports_written();
        ASSERT_EQ(reports.size(), c.packets + 4);
        // Five reads: one each for the query, erase, write command and reset, and one after all
        // the data packets.
        EXPECT_EQ(sim.reports_transferred(), reports.size() + 5);
        EXPECT_EQ(reports[0], (Bytes{1, 0, 8, 0, 0x07, 0, 0, 1, 11, 0, 0, 0}));
        // The erase length 0x18000 and, in the next report, the write length 0x12930 (the image
        // size), both as little-endian parameters.
        EXPECT_EQ(reports[1], (Bytes{1, 0, 12, 0, 0x02, 0, 0, 2, 0, 0, 0, 0, 0x00, 0x80, 0x01, 0}));
        EXPECT_EQ(reports[2], (Bytes{1, 0, 12, 0, 0x04, 1, 0, 2, 0, 0, 0, 0, 0x30, 0x29, 0x01, 0}));
        EXPECT_EQ(reports[3][0], REPORT_ID_DATA);
        EXPECT_EQ(reports.back(), (Bytes{1, 0, 4, 0, 0x0B, 0, 0, 0}));
    }
}

TEST(IspFlash, EachFailureEndsWithItsTextAndTheDeviceClosed) {
    struct Case {
        const char* name;
        Step step;
        Fault fault;
        std::string text;
    };
    const Case cases[] = {
        {"erase status", Step::FlashEraseRegion, Fault::with_status(105),
         "flash-erase-region failed, status 105"},
        {"erase short", Step::FlashEraseRegion, Fault::short_response(),
         "short response to flash-erase-region"},
        {"erase aborted", Step::FlashEraseRegion, Fault::aborted(),
         "ISP transaction aborted by device (data abort)"},
        {"erase silent", Step::FlashEraseRegion, Fault::no_response(),
         "no response from ISP device (timeout)"},
        {"write command status", Step::WriteMemoryCommand, Fault::with_status(10200),
         "write-memory command failed, status 10200"},
        {"write command short", Step::WriteMemoryCommand, Fault::short_response(),
         "short response to write-memory command"},
        {"data status", Step::WriteMemoryData, Fault::with_status(10001),
         "write-memory data failed, status 10001"},
        {"data aborted", Step::WriteMemoryData, Fault::aborted(),
         "ISP transaction aborted by device (data abort)"},
        {"data wrong tag", Step::WriteMemoryData,
         Fault::raw_report({3, 0, 12, 0, 0xA7, 0, 0, 2, 0, 0, 0, 0, 32, 0, 0, 0}),
         "unexpected response tag 0xa7 to write-memory data"},
        {"data truncated", Step::WriteMemoryData, Fault::raw_report({3, 0, 12, 0, 0xA0}),
         "truncated ISP response (n=5, plen=12, raw=[03, 00, 0c, 00, a0])"},
    };
    const Bytes image = test_image();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedBootloader sim;
        sim.set_fault(c.step, c.fault);
        // A short timeout keeps the no-response cases quick.
        const Flash f = flash(sim, image, 20ms);
        ASSERT_FALSE(f.result);
        EXPECT_EQ(f.result.error(), c.text);
        EXPECT_EQ(sim.open_handles(), 0);
        // No reset is sent once a step has failed.
        EXPECT_EQ(sim.resets(), 0);
    }
}

TEST(IspFlash, WriteFailureMidImageStopsAtThatPacket) {
    SimulatedBootloader sim;
    // The first 1000 data packets go through, so progress is reported for exactly those and the
    // run stops at the failing write.
    sim.fail_writes_after_data_packets(1000, "hidapi error: Broken pipe");
    const Flash f = flash(sim, test_image());
    EXPECT_EQ(f.result.error(), "HID write failed: hidapi error: Broken pipe");
    EXPECT_EQ(sim.data_packet_sizes().size(), 1000u);
    EXPECT_EQ(f.progress.size(), 1000u);
    EXPECT_EQ(sim.open_handles(), 0);
}

TEST(IspFlash, ReadFailureIsReportedAtTheFirstCheckedStep) {
    SimulatedBootloader sim;
    sim.fail_reads("hidapi error: Input/output error");
    // The failed packet-size query is no failure; the erase check is.
    const Flash f = flash(sim, test_image());
    EXPECT_EQ(f.result.error(), "HID read failed: hidapi error: Input/output error");
    // Only the query and the erase command were written; the write-memory command never goes out.
    EXPECT_EQ(sim.reports_written().size(), 2u);
}

TEST(IspFlash, ResetOutcomeIsIgnoredButItsWriteIsNot) {
    const Bytes image = test_image();
    // Silence, a failing status or an abort at reset all still count as success, since the reset
    // report itself was written.
    for (const Fault& fault : {Fault::no_response(), Fault::with_status(1), Fault::aborted()}) {
        SimulatedBootloader sim;
        sim.set_fault(Step::Reset, fault);
        const Flash f = flash(sim, image, 20ms);
        EXPECT_TRUE(f.result) << f.result.error();
        EXPECT_EQ(sim.resets(), 1);
    }
    // With 60-byte chunks the image is exactly 1268 data packets, so failing after them hits the
    // reset's write: the image is in flash, yet the update fails.
    SimulatedBootloader sim{{.max_packet_size = 60}};
    sim.fail_writes_after_data_packets(1268, "hidapi error: Broken pipe");
    const Flash f = flash(sim, image);
    EXPECT_EQ(f.result.error(), "HID write failed: hidapi error: Broken pipe");
    expect_written(sim, image);
}

TEST(IspFlash, UnansweredPacketSizeQueryFallsBackTo32) {
    SimulatedBootloader sim;
    // The query times out, and the flash still succeeds using 32-byte chunks.
    sim.set_fault(Step::GetProperty, Fault::no_response());
    const Flash f = flash(sim, test_image(), 20ms);
    ASSERT_TRUE(f.result) << f.result.error();
    EXPECT_EQ(sim.data_packet_sizes().front(), 32u);
}

// --- opening ---------------------------------------------------------------------------------

TEST(OpenIspDevice, RetriesUntilTheBootloaderAppears) {
    SimulatedBootloader sim{{.appear_after = 120ms}};
    const auto start = std::chrono::steady_clock::now();
    auto dev = open_isp_device(sim, {.timeout = 5s, .retry = 30ms});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(dev) << dev.error();
    // The open cannot succeed before the simulator lets the device appear.
    EXPECT_GE(elapsed, 120ms);
    // Tries are at least `retry` apart: at most one before each 30 ms step plus the first.
    EXPECT_GE(sim.open_attempts(), 2);
    EXPECT_LE(sim.open_attempts(), 6);
    EXPECT_EQ(sim.opens(), 1);
    // Releasing the device must close the simulator's handle.
    dev->reset();
    EXPECT_EQ(sim.open_handles(), 0);
}

TEST(OpenIspDevice, GivesUpOnlyAfterTheDeadlineWithTheLastTrysText) {
    // The device never appears within the test, so every try fails.
    SimulatedBootloader sim{{.appear_after = 1h}};
    const auto start = std::chrono::steady_clock::now();
    auto dev = open_isp_device(sim, {.timeout = 100ms, .retry = 20ms});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(dev);
    // The last try's text follows the timeout prefix.
    EXPECT_EQ(dev.error(),
              std::string{"timed out waiting for the ISP bootloader (1fc9:0021): cannot open ISP "
                          "device: "} +
                  isp_sim::NOT_ATTACHED_TEXT);
    EXPECT_GE(elapsed, 100ms);
    EXPECT_GE(sim.open_attempts(), 2);
    EXPECT_LE(sim.open_attempts(), 7);
}

TEST(OpenIspDevice, ListingFailureIsAnInitFailureAndSkipsTheOpen) {
    SimulatedBootloader sim;
    sim.fail_enumerate("Failed to initialize hidapi");
    // With no time to wait the first, immediate try decides.
    auto dev = open_isp_device(sim, {.timeout = 0ms, .retry = 1h});
    EXPECT_EQ(dev.error(),
              "timed out waiting for the ISP bootloader (1fc9:0021): HID init failed: Failed to "
              "initialize hidapi");
    // The open is not tried when listing fails.
    EXPECT_EQ(sim.open_attempts(), 0);
}

TEST(OpenIspDevice, RealHidapiWithoutTheDeviceTimesOut) {
    // No tester bootloader is attached to a build machine.
    auto listed = hidapi_backend().enumerate(0, 0);
    ASSERT_TRUE(listed) << listed.error();
    for (const auto& d : *listed) {
        if (d.vendor_id == ISP_VID && d.product_id == ISP_PID)
            GTEST_SKIP() << "a bootloader is attached";
    }
    auto dev = open_isp_device(hidapi_backend(), {.timeout = 250ms, .retry = 100ms});
    ASSERT_FALSE(dev);
    const std::string prefix =
        "timed out waiting for the ISP bootloader (1fc9:0021): cannot open ISP device: hidapi "
        "error: ";
    EXPECT_TRUE(dev.error().starts_with(prefix)) << dev.error();
    // Something must follow the prefix: the message supplied by hidapi.
    EXPECT_GT(dev.error().size(), prefix.size()) << "no library message";
}

}  // namespace
}  // namespace kx40b::app_support
