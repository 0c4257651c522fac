// The reply slots of one task pipe: its loss ends the waits on all of them.
#include "solution/hostimpl/reply_group.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using com::pluginsystem::plugin::ReplyGroup;

// Far beyond any wait that ends as it should: only a hang reaches it.
constexpr auto kHangGuard = std::chrono::minutes(10);

struct Slots {
    ReplyGroup group;
    ReplyGroup::Slot<int32_t> number{group, 7};
    ReplyGroup::Slot<std::string> text{group, "initial"};
    ReplyGroup::Slot<bool> flag{group, false};
};

TEST(ReplyGroupTest, AbandoningEndsTheWaitOfEverySlotUnanswered) {
    Slots slots;
    bool number_answered = true, text_answered = true, flag_answered = true;
    int32_t number = 0;
    std::string text;
    {
        const auto number_tag = slots.number.begin();
        const auto text_tag = slots.text.begin();
        const auto flag_tag = slots.flag.begin();
        std::thread number_wait([&] { number_answered = slots.number.wait(number_tag, kHangGuard, &number); });
        std::thread text_wait([&] { text_answered = slots.text.wait(text_tag, kHangGuard, &text); });
        std::thread flag_wait([&] { flag_answered = slots.flag.wait(flag_tag, kHangGuard); });
        slots.group.abandon();
        number_wait.join();
        text_wait.join();
        flag_wait.join();
    }
    EXPECT_FALSE(number_answered);
    EXPECT_FALSE(text_answered);
    EXPECT_FALSE(flag_answered);
    // The last value stays readable for the caller that gave up.
    EXPECT_EQ(number, 7);
    EXPECT_EQ(text, "initial");
}

TEST(ReplyGroupTest, CallsBegunAfterwardsWaitForTheirRepliesAsUsual) {
    Slots slots;
    slots.group.abandon();
    const auto tag = slots.number.begin();
    slots.number.put(tag, 42);
    int32_t value = 0;
    EXPECT_TRUE(slots.number.wait(tag, kHangGuard, &value));
    EXPECT_EQ(value, 42);
}

}  // namespace
