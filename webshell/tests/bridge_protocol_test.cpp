#include <gtest/gtest.h>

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
             R"({"token":"t0k3n","page":"p","id":1,"kind":"invoke","name":"x")",  // cut short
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
    const std::string script = delivery_script("__r", messages);
    EXPECT_EQ(script.find("\u2028"), std::string::npos);
    EXPECT_EQ(script.find("\u2029"), std::string::npos);
    EXPECT_NE(script.find("x\\u2028y\\u2029z"), std::string::npos);
    EXPECT_LT(script.find(R"("t":"e")"), script.find(R"("t":"r")"));
    EXPECT_NE(script.find("window['__r']"), std::string::npos);
}

TEST(BridgeScript, FillsInEverySecret) {
    const std::string script = bridge_script("tok", "handler1", "__recv");
    EXPECT_EQ(script.find('@'), std::string::npos) << "a placeholder was left";
    EXPECT_NE(script.find("'tok'"), std::string::npos);
    EXPECT_NE(script.find("'handler1'"), std::string::npos);
    EXPECT_NE(script.find("'__recv'"), std::string::npos);
}

}  // namespace
}  // namespace webshell
