#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bridge_protocol.hpp"

namespace webshell {
namespace {

constexpr std::string_view token = "t0k3n";

TEST(BridgeRequest, DecodesAWellFormedMessage) {
    auto r = parse_request(
        R"({"token":"t0k3n","page":"p1","id":7,"kind":"invoke","name":"connect","args":{"port":null}})",
        token);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->kind, RequestKind::Invoke);
    EXPECT_EQ(r->from.page, "p1");
    EXPECT_EQ(r->from.id, 7u);
    EXPECT_EQ(r->name, "connect");
    EXPECT_EQ(r->args, Json::parse(R"({"port":null})"));
}

TEST(BridgeRequest, KindsAndMissingArgs) {
    struct Case {
        std::string_view kind;
        RequestKind expected;
    };
    for (const Case& c : std::vector<Case>{{"invoke", RequestKind::Invoke},
                                           {"platform", RequestKind::Platform},
                                           {"listen", RequestKind::Listen},
                                           {"unlisten", RequestKind::Unlisten}}) {
        for (std::string_view args : {"", R"(,"args":null)"}) {
            const std::string text = std::string(R"({"token":"t0k3n","page":"p","id":1,"kind":")") +
                                     std::string(c.kind) + R"(","name":"x:y")" + std::string(args) +
                                     "}";
            auto r = parse_request(text, token);
            ASSERT_TRUE(r) << text;
            EXPECT_EQ(r->kind, c.expected);
            EXPECT_TRUE(r->args.is_object() && r->args.empty()) << "absent or null args become {}";
        }
    }
}

// Messages that cannot be attributed to a page request are dropped without an answer.
TEST(BridgeRequest, UnaddressableMessagesAreRefusedWithoutReply) {
    for (std::string_view text : {
             R"()",
             R"(not json)",
             // Not JSON, and who sent it is not known ahead of the fault.
             R"({"token":"t0k3n","id":1,"kind":"invoke","name":"x","args":{)",
             R"({"page":"p","id":1,"kind":"invoke","name":"x","args":{)",
             R"({"token":"wrong","page":"p","id":1,"kind":"invoke","name":"x","args":)",
             R"({"token":"t0k3n","page":"p","kind":"invoke","args":{"a":tru},"id":1})",
             R"({"args":{"token":"t0k3n","page":"p","id":1},"x":)",
             R"([1,2,3])",
             R"("a string")",
             R"({"page":"p","id":1,"kind":"invoke","name":"x"})",  // no token
             R"({"token":"wrong","page":"p","id":1,"kind":"invoke","name":"x"})",
             R"({"token":7,"page":"p","id":1,"kind":"invoke","name":"x"})",
             R"({"token":"t0k3n","id":1,"kind":"invoke","name":"x"})",  // no page
             R"({"token":"t0k3n","page":"","id":1,"kind":"invoke","name":"x"})",
             R"({"token":"t0k3n","page":5,"id":1,"kind":"invoke","name":"x"})",
             R"({"token":"t0k3n","page":"p","kind":"invoke","name":"x"})",  // no id
             R"({"token":"t0k3n","page":"p","id":0,"kind":"invoke","name":"x"})",
             R"({"token":"t0k3n","page":"p","id":-3,"kind":"invoke","name":"x"})",
             R"({"token":"t0k3n","page":"p","id":1.5,"kind":"invoke","name":"x"})",
             R"({"token":"t0k3n","page":"p","id":"1","kind":"invoke","name":"x"})",
             R"({"token":"t0k3n","page":"p","id":9007199254740992,"kind":"invoke","name":"x"})",
             R"({"token":"t0k3n","page":"p","id":1e400,"kind":"invoke","name":"x"})",
         }) {
        auto r = parse_request(text, token);
        ASSERT_FALSE(r) << text;
        EXPECT_FALSE(r.error().reply_to) << text;
        EXPECT_FALSE(r.error().message.empty());
    }
}

// Once the sender is known, a bad request is answered with the reason, so its promise settles.
TEST(BridgeRequest, AddressableBadRequestsCarryTheirReplyAddress) {
    for (std::string_view text : {
             R"({"token":"t0k3n","page":"p","id":4,"name":"x"})",
             R"({"token":"t0k3n","page":"p","id":4,"kind":"shout","name":"x"})",
             R"({"token":"t0k3n","page":"p","id":4,"kind":"invoke"})",
             R"({"token":"t0k3n","page":"p","id":4,"kind":"invoke","name":""})",
             R"({"token":"t0k3n","page":"p","id":4,"kind":"invoke","name":12})",
             R"({"token":"t0k3n","page":"p","id":4,"kind":"invoke","name":"x","args":[1]})",
             R"({"token":"t0k3n","page":"p","id":4,"kind":"invoke","name":"x","args":"a"})",
             R"({"token":"t0k3n","page":"p","id":4,"kind":"invoke","name":"x","args":3})",
             "{\"token\":\"t0k3n\",\"page\":\"p\",\"id\":4,\"kind\":\"listen\",\"name\":"
             "\"a\\u0001b\"}",
         }) {
        auto r = parse_request(text, token);
        ASSERT_FALSE(r) << text;
        ASSERT_TRUE(r.error().reply_to) << text;
        EXPECT_EQ(r.error().reply_to->page, "p");
        EXPECT_EQ(r.error().reply_to->id, 4u);
    }
}

// The page's text conversion reads a lone UTF-16 surrogate as U+FFFD; a message that holds
// one (a project file may carry the escape "\ud83d" on its own) is read the same way.
TEST(BridgeRequest, LoneSurrogatesReadAsTheReplacementCharacter) {
    struct Case {
        std::string_view json;  // a JSON string as the message carries it
        std::string_view expected;
    };
    for (const Case& c : std::vector<Case>{
             {R"("a\ud83db")", "a\uFFFDb"},
             {R"("\uDC00")", "\uFFFD"},
             {R"("end\ud83d")", "end\uFFFD"},
             {R"("\ud83d\ude00")", "\U0001F600"},
             {R"("\uD83D\uDE00")", "\U0001F600"},
             {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
             {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
             {R"("\ud83d\u0041")", "\uFFFDA"},
             {R"("\ud83d\n")", "\uFFFD\n"},
             {R"("\\ud83d")", "\\ud83d"},  // an escaped backslash, then text
             {R"("\\\ud83d")", "\\\uFFFD"},
             {R"("\u00e9\u20ac")", "\u00e9\u20ac"},
         }) {
        const std::string text = std::string(R"({"token":"t0k3n","page":"p","id":3,)") +
                                 R"("kind":"invoke","name":"append_text_file",)" +
                                 R"("args":{"path":"/tmp/x.csv","contents":)" +
                                 std::string(c.json) + "}}";
        auto r = parse_request(text, token);
        ASSERT_TRUE(r) << c.json << ": " << r.error().message;
        EXPECT_EQ(r->args.at("contents").get<std::string>(), c.expected) << c.json;
    }
    // In a key and in the name alike.
    auto r = parse_request(
        R"({"token":"t0k3n","page":"p","id":3,"kind":"listen","name":"ev\udc01","args":{"k\ud800":1}})",
        token);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->name, "ev\uFFFD");
    EXPECT_EQ(r->args, Json::parse("{\"k\uFFFD\":1}"));
}

// Text in bytes: what a UTF-8 decoder would replace is replaced, one U+FFFD for each lone
// surrogate encoded on its own, the rest kept byte for byte.
TEST(BridgeRequest, WellFormedTextFromAnyBytes) {
    struct Case {
        std::string_view raw;
        std::string_view expected;
    };
    for (const Case& c : std::vector<Case>{
             {"plain {\"a\":1}", "plain {\"a\":1}"},
             {"\u00e9\u20ac\U0001F600", "\u00e9\u20ac\U0001F600"},
             {"a\xED\xA0\xBD"
              "b",
              "a\uFFFDb"},                                  // lone high surrogate
             {"\xED\xB8\x80", "\uFFFD"},                    // lone low surrogate
             {"\xED\xA0\xBD\xED\xB8\x80", "\U0001F600"},    // a pair, 3 bytes each
             {"\xED\xB8\x80\xED\xA0\xBD", "\uFFFD\uFFFD"},  // low then high
             {"\xC3\x28", "\uFFFD("},
             {"\xE2\x82", "\uFFFD"},  // cut short
             {"\xF0\x9F\x98", "\uFFFD"},
             {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
             {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
             {"\xFF\xFE", "\uFFFD\uFFFD"},
             {"\\\xC3\xA9", "\\\u00e9"},  // a backslash before a non-ASCII character
             {"\\u12", "\\u12"},          // a cut escape is left for the parser to refuse
         }) {
        EXPECT_EQ(well_formed_json_text(c.raw), c.expected) << c.raw;
    }
    // Any run of JSON escapes (lone halves and pairs among them), text and stray bytes inside
    // a JSON string reads as a string of well-formed UTF-8.
    const std::vector<std::string_view> pieces{
        "\\ud83d",  "\\ude00", "\\uDBFF", "\\uDC00",         "\\u0041",
        "\\\\",     "\\n",     "a",       "\xED\xA0\xBD",    "\xED\xB8\x80",
        "\xC3\xA9", "\xC3",    "\xFF",    "\xF0\x9F\x98\x80"};
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::string raw = "\"";
        for (int n = static_cast<int>(random() % 12); n > 0; --n) {
            raw += pieces[random() % pieces.size()];
        }
        raw += '"';
        const Json parsed = Json::parse(well_formed_json_text(raw), nullptr, false);
        ASSERT_TRUE(parsed.is_string()) << ::testing::PrintToString(raw);
        EXPECT_NO_THROW((void)parsed.dump()) << ::testing::PrintToString(raw);
    }
}

// The page's promise settles also when its message cannot be read: the fault goes back to the
// address that came ahead of it, without quoting the message's data.
TEST(BridgeRequest, UnreadableMessagesAreAnsweredWithTheirFault) {
    const std::string head = R"({"token":"t0k3n","page":"p","id":4,"kind":"invoke")";
    struct Case {
        std::string text;
        std::string_view expected_start;
    };
    for (const Case& c : std::vector<Case>{
             {head + R"(,"name":"append_text_file","args":{"path":"/tmp/secret)",
              "the request `append_text_file` cannot be read: "},
             {head + R"(,"name":"save_text_file","args":{"contents":"secret)" + "\x01" + "\"}}",
              "the request `save_text_file` cannot be read: "},
             {head + R"(,"name":"x","args":{"secret":tru}})", "the request `x` cannot be read: "},
             {head + R"(,"args":{"secret":)", "the request cannot be read: "},
             {head + R"(,"name":"bad\u0001name","args":{"secret":)",
              "the request cannot be read: "},
             {head + R"(,"name":"x","args":{"a":"\uZZZZsecret"}})",
              "the request `x` cannot be read: "},
         }) {
        auto r = parse_request(c.text, token);
        ASSERT_FALSE(r) << c.text;
        ASSERT_TRUE(r.error().reply_to) << c.text;
        EXPECT_EQ(r.error().reply_to->page, "p");
        EXPECT_EQ(r.error().reply_to->id, 4u);
        EXPECT_TRUE(r.error().message.starts_with(c.expected_start)) << r.error().message;
        EXPECT_THAT(r.error().message, ::testing::HasSubstr("parse error at line 1, column"));
        EXPECT_THAT(r.error().message, ::testing::Not(::testing::HasSubstr("secret")));
    }
}

TEST(BridgeRequest, ArbitraryBytesNeverCrash) {
    std::string text =
        R"({"token":"t0k3n","page":"p","id":1,"kind":"invoke","name":"x","args":{"a":")";
    text += std::string("\xff\xfe\x00\x01", 4);
    text += "\"}}";
    EXPECT_FALSE(parse_request(text, token));
    std::string deep(100000, '[');
    EXPECT_FALSE(parse_request(deep, token));
}

TEST(BridgeMessages, RepliesAndEventsAreJsonTheReceiverReads) {
    const Json reply =
        Json::parse(reply_message({"p9", 12}, false, Json{{"kind", "other"}, {"message", "m"}}));
    EXPECT_EQ(
        reply,
        Json::parse(R"({"t":"r","p":"p9","i":12,"ok":false,"v":{"kind":"other","message":"m"}})"));
    const Json event = Json::parse(event_message("device-event", Json{{"kind", "insert"}}));
    EXPECT_EQ(event, Json::parse(R"({"t":"e","e":"device-event","p":{"kind":"insert"}})"));
    // Invalid UTF-8 in a value is replaced, not thrown.
    EXPECT_NO_THROW(event_message("e", std::string("\xc3\x28")));
}

TEST(BridgeMessages, DeliveryKeepsOrderAndEscapesLineSeparators) {
    const std::vector<std::string> messages{event_message("a", 1),
                                            reply_message({"p", 1}, true, "x\u2028y\u2029z")};
    const std::string script = delivery_script("__r", "k3y", messages);
    EXPECT_EQ(script.find("\u2028"), std::string::npos);
    EXPECT_EQ(script.find("\u2029"), std::string::npos);
    EXPECT_NE(script.find("x\\u2028y\\u2029z"), std::string::npos);
    EXPECT_LT(script.find(R"("t":"e")"), script.find(R"("t":"r")"));
    // The receiver by its binding, with the key; nothing a page script can replace on the way.
    EXPECT_TRUE(script.starts_with("if(typeof __r==='function')__r('k3y',[")) << script;
    EXPECT_EQ(script.find("window"), std::string::npos) << script;
}

TEST(BridgeScript, FillsInEverySecret) {
    const std::string script = bridge_script("tok", "handler1", "__recv", "k3y");
    EXPECT_EQ(script.find('@'), std::string::npos) << "a placeholder was left";
    EXPECT_NE(script.find("'tok'"), std::string::npos);
    EXPECT_NE(script.find("'handler1'"), std::string::npos);
    EXPECT_NE(script.find("const __recv = "), std::string::npos);
    EXPECT_NE(script.find("'k3y'"), std::string::npos);
}

}  // namespace
}  // namespace webshell
