#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

TEST(OutboundQueue, OneDeliveryInFlightWhatArrivesMeanwhileGoesInTheNext) {
    int wakes = 0;
    OutboundQueue queue([&] { ++wakes; });
    queue.push("a");
    queue.push("b");
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(queue.take_all(), (std::vector<std::string>{"a", "b"}));
    // In flight: later messages wait for the page to finish, without a wake-up of their own.
    queue.push("c");
    queue.push("d");
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(queue.delivered()) << "waiting messages are the caller's to drain at once";
    EXPECT_EQ(queue.take_all(), (std::vector<std::string>{"c", "d"}));
    EXPECT_FALSE(queue.delivered());
    queue.push("e");
    EXPECT_EQ(wakes, 2) << "an idle queue wakes the drainer again";
    EXPECT_EQ(queue.take_all(), (std::vector<std::string>{"e"}));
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

// Producers on many threads and a drainer that works as the shell does: it drains when woken,
// "delivers", and drains again while delivered() says messages are waiting. Nothing is lost or
// duplicated, each producer's messages keep their order, and no wake-up goes missing: the last
// message arrives without any extra drain at the end.
TEST(OutboundQueue, ConcurrentProducersKeepTheirOrder) {
    constexpr int producers = 6;
    constexpr int per_producer = 2000;
    constexpr std::size_t total = producers * per_producer;
    std::mutex mutex;
    std::condition_variable woken;
    int pending_wakes = 0;
    OutboundQueue queue([&] {
        std::lock_guard lock(mutex);
        ++pending_wakes;
        woken.notify_one();
    });
    std::vector<std::string> drained;
    std::thread drainer([&] {
        while (drained.size() < total) {
            {
                std::unique_lock lock(mutex);
                if (!woken.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return pending_wakes > 0; }))
                    return;  // a lost wake-up: the check below fails
                ASSERT_EQ(pending_wakes, 1) << "woken again while a delivery was in flight";
                pending_wakes = 0;
            }
            do {
                for (auto& m : queue.take_all()) drained.push_back(std::move(m));
            } while (queue.delivered());
        }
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
    drainer.join();

    ASSERT_EQ(drained.size(), total);
    std::vector<int> next(producers, 0);
    for (const std::string& m : drained) {
        const int p = std::stoi(m.substr(0, m.find(':')));
        const int i = std::stoi(m.substr(m.find(':') + 1));
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
    }
}

}  // namespace
}  // namespace webshell
