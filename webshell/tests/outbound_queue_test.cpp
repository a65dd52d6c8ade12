#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bridge_protocol.hpp"
#include "outbound_queue.hpp"
#include "webshell/invocation.hpp"

namespace webshell {
namespace {

TEST(OutboundQueue, EventEmittedBeforeAReplyIsDeliveredBeforeIt) {
    OutboundQueue queue([] {});
    Invocation call("connect", Json::object(), [&](bool ok, Json v) {
        queue.push(reply_message({"p", 1}, ok, v));
    });
    queue.push(event_message("connection-state", Json{{"state", "connecting"}}));
    call.resolve(Json{{"port", "/dev/ttyACM0"}});
    queue.push(event_message("connection-state", Json{{"state", "connected"}}));

    const std::vector<std::string> batch = queue.take_all();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(Json::parse(batch[0])["p"]["state"], "connecting");
    EXPECT_EQ(Json::parse(batch[1])["t"], "r");
    EXPECT_EQ(Json::parse(batch[2])["p"]["state"], "connected");
}

TEST(OutboundQueue, WakesOncePerBatch) {
    int wakes = 0;
    OutboundQueue queue([&] { ++wakes; });
    queue.push("a");
    queue.push("b");
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(queue.take_all(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(queue.take_all().empty());
    queue.push("c");
    EXPECT_EQ(wakes, 2) << "a message after a drain needs a new wake-up";
}

TEST(OutboundQueue, ClosedQueueDropsEverything) {
    int wakes = 0;
    OutboundQueue queue([&] { ++wakes; });
    queue.push("a");
    queue.close();
    queue.push("b");
    EXPECT_TRUE(queue.take_all().empty());
    EXPECT_EQ(wakes, 1);
}

// Producers on many threads with a drainer running meanwhile: nothing lost, nothing
// duplicated, each producer's messages in its own order.
TEST(OutboundQueue, ConcurrentProducersKeepTheirOrder) {
    constexpr int producers = 6;
    constexpr int per_producer = 2000;
    std::atomic<int> wakes{0};
    OutboundQueue queue([&] { ++wakes; });
    std::vector<std::string> drained;
    std::atomic<bool> done{false};
    std::thread drainer([&] {
        while (!done) {
            for (auto& m : queue.take_all()) drained.push_back(std::move(m));
        }
        for (auto& m : queue.take_all()) drained.push_back(std::move(m));
    });
    {
        std::vector<std::jthread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&queue, p] {
                for (int i = 0; i < per_producer; ++i)
                    queue.push(std::to_string(p) + ":" + std::to_string(i));
            });
        }
    }
    done = true;
    drainer.join();

    ASSERT_EQ(drained.size(), static_cast<std::size_t>(producers * per_producer));
    std::vector<int> next(producers, 0);
    for (const std::string& m : drained) {
        const int p = std::stoi(m.substr(0, m.find(':')));
        const int i = std::stoi(m.substr(m.find(':') + 1));
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
    }
    EXPECT_GE(wakes.load(), 1);
}

}  // namespace
}  // namespace webshell
