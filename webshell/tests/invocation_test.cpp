/*
 * Tests for Invocation, a command name with JSON arguments and an answer callback that must fire
 * exactly once. Answers records every callback call under a mutex, so each test can count the
 * answers it got. Copies of an Invocation share one answer state, whether they are made by value
 * or moved to another thread. The first resolve or reject from any copy or thread wins and later
 * ones are dropped. A handle that goes away unanswered is rejected with a message naming the
 * command.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "webshell/invocation.hpp"

namespace webshell {
namespace {

struct Answers {
    std::mutex mutex;
    std::vector<std::pair<bool, Json>> got;
    // The returned lambda captures this, so the Answers must outlive every Invocation holding the
    // callback; the lock lets answers arrive from worker threads.
    Invocation::Answer sink() {
        return [this](bool ok, Json v) {
            std::lock_guard lock(mutex);
            got.emplace_back(ok, std::move(v));
        };
    }
};

TEST(Invocation, CarriesCommandAndArgs) {
    Answers answers;
    Invocation call("set_config", Json{{"sensitivity", 3}}, answers.sink());
    EXPECT_EQ(call.command(), "set_config");
    EXPECT_EQ(call.args()["sensitivity"], 3);
    EXPECT_FALSE(call.answered());
}

TEST(Invocation, OnlyTheFirstAnswerCounts) {
    Answers answers;
    {
        Invocation call("c", Json::object(), answers.sink());
        // The copy shares call's answer state, so after call.resolve(1) both copy.resolve(2) and
        // call.reject("late") are dropped, and copy.answered() is already true.
        Invocation copy = call;
        call.resolve(1);
        copy.resolve(2);
        call.reject("late");
        EXPECT_TRUE(copy.answered());
    }
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_TRUE(answers.got[0].first);
    EXPECT_EQ(answers.got[0].second, 1);
}

TEST(Invocation, RejectionValueIsPassedUnchanged) {
    Answers answers;
    const Json error = {
        {"can_fix", true}, {"kind", "permission"}, {"message", "m"}, {"path", "/dev/ttyACM0"}};
    // The temporary is rejected at once, and its destruction adds nothing; comparing dump()
    // strings checks key order as well as equality.
    Invocation("connect", Json::object(), answers.sink()).reject(error);
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_FALSE(answers.got[0].first);
    EXPECT_EQ(answers.got[0].second.dump(), error.dump()) << "key order kept";
}

TEST(Invocation, AnsweredFromAnotherThread) {
    Answers answers;
    Invocation call("c", Json::object(), answers.sink());
    // Moving into the lambda leaves call moved-from; the single recorded answer shows its
    // destructor at the end of the test adds no rejection.
    std::thread worker([moved = std::move(call)] { moved.resolve("done"); });
    worker.join();
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0].second, "done");
}

TEST(Invocation, RacingAnswersSettleOnce) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> count{0};
        {
            // Eight jthreads each hold a copy and half resolve, half reject; leaving the inner
            // scope joins them all before count is read, and 20 rounds give the race several
            // chances.
            Invocation call("c", Json::object(), [&](bool, Json) { ++count; });
            std::vector<std::jthread> threads;
            for (int i = 0; i < 8; ++i) {
                threads.emplace_back([call, i] { i % 2 ? call.resolve(i) : call.reject(i); });
            }
        }
        EXPECT_EQ(count.load(), 1);
    }
}

TEST(Invocation, DroppedUnansweredIsRejectedOnce) {
    Answers answers;
    { Invocation call("mes_static", Json::object(), answers.sink()); }
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_FALSE(answers.got[0].first);
    EXPECT_THAT(answers.got[0].second.get<std::string>(), ::testing::HasSubstr("mes_static"));

    Answers answered;
    { Invocation("c", Json::object(), answered.sink()).resolve(nullptr); }
    EXPECT_EQ(answered.got.size(), 1u) << "no second answer when the handle goes";
}

}  // namespace
}  // namespace webshell
