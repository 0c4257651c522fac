#include "base/tagged_reply.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/hang_guard.h"

namespace {

using com::pluginsystem::base::TaggedReply;
using namespace std::chrono_literals;

TEST(TaggedReplyTest, ReplyFromAnotherThreadEndsTheWaitWithItsValue) {
    TaggedReply<int> reply(1000);
    const auto tag = reply.begin();
    std::thread replier([&] { reply.put(tag, 7); });
    int value = 0;
    EXPECT_TRUE(reply.wait(tag, qmd_test::kHangGuard, &value));
    replier.join();
    EXPECT_EQ(value, 7);
}

TEST(TaggedReplyTest, ReplyBeforeTheWaitIsNotMissed) {
    TaggedReply<int> reply;
    const auto tag = reply.begin();
    reply.put(tag, 3);
    int value = 0;
    EXPECT_TRUE(reply.wait(tag, 0ms, &value));
    EXPECT_EQ(value, 3);
}

// The first call times out; its reply comes during the second call's wait
// and must not end it: only the second call's own reply does.
TEST(TaggedReplyTest, LateReplyNeverAnswersALaterCall) {
    TaggedReply<std::string> reply("stored");
    const auto first = reply.begin();
    std::string value;
    EXPECT_FALSE(reply.wait(first, 1ms, &value));
    EXPECT_EQ(value, "stored");

    const auto second = reply.begin();
    reply.put(first, "late");
    EXPECT_FALSE(reply.wait(second, 1ms, &value));
    EXPECT_EQ(value, "late") << "the late value is kept for whoever reads it";
    reply.put(second, "own");
    EXPECT_TRUE(reply.wait(second, 0ms, &value));
    EXPECT_EQ(value, "own");
    // An older reply arriving after a newer one changes nothing.
    reply.put(first, "older");
    EXPECT_EQ(reply.value(), "own");
}

TEST(TaggedReplyTest, AbandonEndsTheWaitUnanswered) {
    TaggedReply<int> reply(5);
    const auto tag = reply.begin();
    std::thread loser([&] { reply.abandon(); });
    int value = 0;
    EXPECT_FALSE(reply.wait(tag, qmd_test::kHangGuard, &value));
    loser.join();
    EXPECT_EQ(value, 5);
    // A later call is not ended by the earlier abandon.
    const auto next = reply.begin();
    EXPECT_FALSE(reply.wait(next, 1ms));
}

}  // namespace
