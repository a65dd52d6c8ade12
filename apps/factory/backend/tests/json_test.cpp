/*
 * Checks the exact JSON text the backend produces for device events, connection states and
 * serial-port entries, and the text that describe_frame and raw_frame_json give for protocol
 * frames. Each test is a table of rows whose dump_json output is compared as a string, so these
 * rows fix key order, null versus absent keys and number formatting. The frame cases mix worked
 * examples with edge rules for short, malformed or unknown payloads.
 */
#include <gtest/gtest.h>

#include "kx40b_factory/events.hpp"
#include "kx40b_factory/json.hpp"
#include "kx40b_factory/state.hpp"

namespace kx40b::factory {
namespace {

TEST(JsonShapes, DeviceEvents) {
    // The negative pin and voltage-drop values show these fields are written signed.
    const MeasurePair pair{-56, PinState::LedA, 1, PinState::Com, 90, -3};
    struct Row {
        DeviceEvent event;
        const char* json;
    };
    // Events without data have only "kind"; events with data always carry a payload, with empty
    // arrays when there are no pairs or pins, and an unknown endpoint is written in decimal (0x10
    // becomes 16).
    const Row rows[] = {
        {ev::Insert{}, R"({"kind":"insert"})"},
        {ev::Remove{}, R"({"kind":"remove"})"},
        {ev::CalibDone{}, R"({"kind":"calib_done"})"},
        {ev::StaticMeasure{{pair}},
         R"({"kind":"static_measure","payload":{"pairs":[{"pin_a":-56,"state_a":"LED_A","pin_b":1,"state_b":"COM","vdrop_ab":90,"vdrop_ba":-3}]}})"},
        {ev::StaticMeasure{}, R"({"kind":"static_measure","payload":{"pairs":[]}})"},
        {ev::ButtonMech{{{2, PinState::But1, 3, PinState::But0, 0, 0}}},
         R"({"kind":"button_mech","payload":{"pairs":[{"pin_a":2,"state_a":"BUT1","pin_b":3,"state_b":"BUT0","vdrop_ab":0,"vdrop_ba":0}]}})"},
        {ev::ButtonCap{}, R"({"kind":"button_cap","payload":{"pins":[]}})"},
        {ev::ButtonCap{{{-1, PinState::Tch1}, {4, PinState::Tch0}}},
         R"({"kind":"button_cap","payload":{"pins":[{"pin":-1,"state":"TCH1"},{"pin":4,"state":"TCH0"}]}})"},
        {ev::Ack{Endpoint::BuzEr}, R"({"kind":"ack","payload":{"endpoint":"BUZ_ER"}})"},
        {ev::Ack{Endpoint::Id}, R"({"kind":"ack","payload":{"endpoint":"ID"}})"},
        {ev::Unknown{254, {}}, R"({"kind":"unknown","payload":{"endpoint":254,"data":[]}})"},
        {ev::Unknown{0x10, {1, 255}},
         R"({"kind":"unknown","payload":{"endpoint":16,"data":[1,255]}})"},
    };
    for (const auto& r : rows) EXPECT_EQ(dump_json(device_event_json(r.event)), r.json);
}

TEST(JsonShapes, ConnectionStateAndInfo) {
    const ConnectionInfo with_serial{"/dev/ttyACM0", {1, 2, 0}, "KX0001"};
    const ConnectionInfo without_serial{"/dev/ttyACM1", {1, 1, 9}, std::nullopt};
    struct Row {
        ConnectionState state;
        const char* json;
    };
    // An absent reason or port is left out, but an empty port string is written as "", and a
    // missing serial number inside info is written as null.
    const Row rows[] = {
        {connection_state::Disconnected{}, R"({"state":"disconnected"})"},
        {connection_state::Disconnected{"gone"}, R"({"state":"disconnected","reason":"gone"})"},
        {connection_state::Connecting{}, R"({"state":"connecting"})"},
        {connection_state::Connecting{""}, R"({"state":"connecting","port":""})"},
        {connection_state::Connected{with_serial},
         R"({"state":"connected","info":{"port":"/dev/ttyACM0","firmware":{"major":1,"minor":2,"patch":0},"serial_number":"KX0001"}})"},
        {connection_state::Connected{without_serial},
         R"({"state":"connected","info":{"port":"/dev/ttyACM1","firmware":{"major":1,"minor":1,"patch":9},"serial_number":null}})"},
    };
    for (const auto& r : rows) EXPECT_EQ(dump_json(connection_state_json(r.state)), r.json);
}

TEST(JsonShapes, PortEntries) {
    // vid and pid are written in decimal, 0x1fc9 as 8137 and 0x82a3 as 33443; in plain, every
    // empty optional field is written as null rather than left out.
    PortEntry tester{"/dev/ttyACM0", 0x1fc9, 0x82a3, "SN1", "NXP", "KX40B", 2, true};
    PortEntry plain{"/dev/ttyS0", {}, {}, {}, {}, {}, {}, false};
    EXPECT_EQ(
        dump_json(port_entry_json(tester)),
        R"({"path":"/dev/ttyACM0","vid":8137,"pid":33443,"serial_number":"SN1","manufacturer":"NXP","product":"KX40B","interface":2,"is_kx40b":true})");
    EXPECT_EQ(
        dump_json(port_entry_json(plain)),
        R"({"path":"/dev/ttyS0","vid":null,"pid":null,"serial_number":null,"manufacturer":null,"product":null,"interface":null,"is_kx40b":false})");
}

// Each invalid byte becomes U+FFFD (EF BF BD in UTF-8): FF FE gives two replacement characters and
// the truncated C3 gives one.
TEST(JsonShapes, InvalidUtf8IsReplacedNotThrown) {
    PortEntry odd{"/dev/tty\xff\xfe", {}, {}, std::string("SN\xc3"), {}, {}, {}, false};
    std::string text;
    ASSERT_NO_THROW(text = dump_json(port_entry_json(odd)));
    EXPECT_NE(text.find("/dev/tty\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos);
    EXPECT_NE(text.find("SN\xEF\xBF\xBD"), std::string::npos);
}

struct DescribeCase {
    std::uint8_t cmd;
    std::uint8_t ack;
    std::vector<std::uint8_t> payload;
    const char* hex;  // nullptr: not checked
    const char* decoded;
};

// Each case gives cmd, ack and payload, the expected description and, where set, the hex of the
// encoded frame. A payload too short to decode drops the detail or falls back to hex "data", an
// unknown command prints as EP_0x with its number, ID with ACK_REQUEST reads as a ping, and
// ON_INSERT and ENTER_BOOT show no payload. Pins decode as signed bytes (0xC8 is -56), and each
// voltage-drop byte is shown times 20 mV (90 gives 1800, 0xFD gives -60).
TEST(DescribeFrame, WorkedExamplesAndRules) {
    const std::vector<std::uint8_t> id_reply{'K', 'X', '4', '0', 'B', 1, 2, 0};
    const DescribeCase cases[] = {
        {0x0E, 1, {}, "55 00 04 0E 01 2E 21", "BUZ_OK (ACK_REQUEST)"},
        {0x01,
         1,
         {64, 100},
         "55 00 06 01 40 64 01 38 16",
         "CFG (ACK_REQUEST) sensitivity=64 buzzer=100"},
        {0x08, 1, {3, 7}, "55 00 06 08 03 07 01 D1 E5", "MES_BUTTON_CAP (ACK_REQUEST) pins [3, 7]"},
        {0x1A, 0, {1, 2}, "55 00 06 1A 01 02 00 A6 9E", "EP_0x1A (NO_ACK) data 01 02"},
        {0x04, 2, {}, nullptr, "MES_STATIC (ACK_CONFIRMATION) ack"},
        {0x05,
         0,
         {1, 0, 0x01, 1, 0x02, 90, 0xFD},
         nullptr,
         "ON_STATIC_MES (NO_ACK) 1 pair(s): 0 LED_A <-> 1 LED_C 1800/-60 mV"},
        {0x00, 2, id_reply, nullptr, "ID (ACK_CONFIRMATION) KX40B V1.2.0"},
        // Edge rules.
        {0x01, 1, {64}, nullptr, "CFG (ACK_REQUEST)"},
        {0x00, 1, {'K', 'X'}, nullptr, "ID (ACK_REQUEST) ping"},
        {0x00, 0, {}, nullptr, "ID (NO_ACK)"},
        {0x00, 2, {'K', 'X', '4', '0', 'B', 1}, nullptr, "ID (ACK_CONFIRMATION) KX40B\x01"},
        {0x00, 2, {'h', 'i', 0xFF}, nullptr, "ID (ACK_CONFIRMATION) hi\xEF\xBF\xBD"},
        {0x05, 0, {0}, nullptr, "ON_STATIC_MES (NO_ACK) 0 pair(s): "},
        {0x05, 0, {}, nullptr, "ON_STATIC_MES (NO_ACK)"},
        {0x05, 0, {1, 2}, nullptr, "ON_STATIC_MES (NO_ACK) data 01 02"},
        {0xFE, 0, {}, nullptr, "EP_0xFE (NO_ACK)"},
        {0x09,
         0,
         {2, 0xC8, 0x21, 3, 0x20},
         nullptr,
         "ON_BUTTON_CAP (NO_ACK) 2 pin(s): -56 TCH1; 3 TCH0"},
        {0x03, 0, {9}, nullptr, "ON_INSERT (NO_ACK)"},
        {0x0E, 0, {}, nullptr, "BUZ_OK (NO_ACK)"},
        {0x0F, 1, {'B', 'O', 'O', 'T'}, nullptr, "ENTER_BOOT (ACK_REQUEST)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decoded);
        EXPECT_EQ(describe_frame(c.cmd, c.ack, c.payload), c.decoded);
        if (c.hex) {
            // A first field of 1 gives "rx", as 0 gives "tx" below; the encoded frame is 7 bytes
            // longer than its payload.
            const auto json = raw_frame_json({1, c.cmd, c.ack, c.payload}, 42);
            EXPECT_EQ(json["hex"], c.hex);
            EXPECT_EQ(json["dir"], "rx");
            EXPECT_EQ(json["ts"], 42);
            EXPECT_EQ(json["bytes"].size(), c.payload.size() + 7);
        }
    }
}

// Keys come in the order dir, ts, bytes, hex, decoded, and bytes lists the same frame as hex but
// in decimal.
TEST(DescribeFrame, RawFrameKeyOrderAndDirection) {
    const auto json = raw_frame_json({0, 0x0E, 1, {}}, 7);
    EXPECT_EQ(
        dump_json(json),
        R"J({"dir":"tx","ts":7,"bytes":[85,0,4,14,1,46,33],"hex":"55 00 04 0E 01 2E 21","decoded":"BUZ_OK (ACK_REQUEST)"})J");
}

}  // namespace
}  // namespace kx40b::factory
