// Enum texts and struct hashes of the generated types.
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "mojom/plugin.mojom.h"

namespace {

namespace m = com::pluginsystem::plugin::mojom;

// Goes through the enum's stream operator alone, so its text can be checked apart from what the
// ToString function returns.
template <typename E>
std::string Streamed(E e) {
    std::ostringstream os;
    os << e;
    return os.str();
}

// One row holds the text from both routes, ToString and streaming, next to the single text that
// both must produce.
struct EnumTextCase {
    std::string text;
    std::string streamed;
    std::string expected;
};

TEST(EnumTextTest, NamesKnownValuesAndFormatsOthers) {
    // Values are cast from plain integers so that a row can also hold a number without an
    // enumerator. Several pairs sit on the edge of a range: for TaskOpertionEnum, 3 still has a
    // name and 4 already falls into the "Unknown" text.
    const EnumTextCase cases[] = {
        {m::ErrorCodeEnumToString(m::ErrorCodeEnum(-2)), Streamed(m::ErrorCodeEnum(-2)), "Api_Error_Param"},
        {m::ErrorCodeEnumToString(m::ErrorCodeEnum(-5)), Streamed(m::ErrorCodeEnum(-5)),
         "Unknown ErrorCodeEnum value: -5"},
        {m::TaskOpertionEnumToString(m::TaskOpertionEnum(3)), Streamed(m::TaskOpertionEnum(3)), "Task_DeleteAndFiles"},
        {m::TaskOpertionEnumToString(m::TaskOpertionEnum(4)), Streamed(m::TaskOpertionEnum(4)),
         "Unknown TaskOpertionEnum value: 4"},
        {m::SPEECHCAPTURENOTIFYToString(m::SPEECHCAPTURENOTIFY(1)), Streamed(m::SPEECHCAPTURENOTIFY(1)),
         "SPEECHCAPTUREEVENT_SUCC"},
        {m::SPEECHCAPTURENOTIFYToString(m::SPEECHCAPTURENOTIFY(3)), Streamed(m::SPEECHCAPTURENOTIFY(3)),
         "Unknown SPEECHCAPTURENOTIFY value: 3"},
        {m::SPEECHCAPTURENOTIFYToString(m::SPEECHCAPTURENOTIFY(-1)), Streamed(m::SPEECHCAPTURENOTIFY(-1)),
         "Unknown SPEECHCAPTURENOTIFY value: -1"},
        {m::PlayerInfoEnumToString(m::PlayerInfoEnum(9)), Streamed(m::PlayerInfoEnum(9)), "Info_Auto_Play_Func"},
        {m::PlayerTaskOpertionEnumToString(m::PlayerTaskOpertionEnum(4)), Streamed(m::PlayerTaskOpertionEnum(4)),
         "Player_Task_Destory"},
        {m::SUBTITLE_TYPEToString(m::SUBTITLE_TYPE(5)), Streamed(m::SUBTITLE_TYPE(5)),
         "Unknown SUBTITLE_TYPE value: 5"},
        {m::Task_InfoToString(m::Task_Info(9)), Streamed(m::Task_Info(9)), "Task_Inside_Subtitlelist"},
        {m::Task_InfoToString(m::Task_Info(11)), Streamed(m::Task_Info(11)), "Unknown Task_Info value: 11"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected);
        EXPECT_EQ(c.streamed, c.expected);
    }
}

// Restates the combining step that the generated Hash methods are compared with; unsigned
// arithmetic makes overflow wrap. Fold(0x1234, 3) adds 3, 0x48d00 and 0x48d to get 0x49190, then
// XORs 0x1234 for 0x483a4. The seed takes part in the sum, so swapping two different fields
// normally changes the result.
size_t Fold(size_t seed, size_t h) {
    return seed ^ (h + (seed << 6) + (seed >> 2));
}

TEST(StructHashTest, FoldsFieldsInDeclarationOrder) {
    const size_t seed = 0x1234;
    // The negative coordinate is widened to int64_t before it turns unsigned, so with a 64-bit
    // size_t it enters as 2^64 - 4 and not as 0xfffffffc.
    EXPECT_EQ(m::Point(3, -4).Hash(seed), Fold(Fold(seed, 3), static_cast<size_t>(int64_t{-4})));

    const m::MediaMessage msg(-1, 2, 3, "t", -5, 6);
    size_t expected = seed;
    for (size_t h : {static_cast<size_t>(int64_t{-1}), size_t{2}, size_t{3}, std::hash<std::string>()("t"),
                     static_cast<size_t>(int64_t{-5}), size_t{6}})
        expected = Fold(expected, h);
    EXPECT_EQ(msg.Hash(seed), expected) << "value_1 of -1 enters sign-extended";

    // A null point folds 0; a present one passes the running seed through.
    const m::Box box(m::Point::New(1, 2), nullptr, m::Point::New(3, 4), nullptr);
    // The first point adds its two coordinates directly to the box's chain. There is no separate
    // fold for the point as a whole, so wrapping its finished hash in another Fold would give a
    // different number.
    size_t s = Fold(Fold(seed, 1), 2);
    s = Fold(s, 0);
    s = Fold(Fold(s, 3), 4);
    s = Fold(s, 0);
    EXPECT_EQ(box.Hash(seed), s);

    const m::P2pResult result(7, m::ErrorCodeEnum::Api_Error_Handle, 8, "x");
    // The enum field is folded as its signed number, here -3, widened in the same way as a
    // negative integer field.
    EXPECT_EQ(result.Hash(seed),
              Fold(Fold(Fold(Fold(seed, 7), static_cast<size_t>(int64_t{-3})), 8), std::hash<std::string>()("x")));
}

TEST(StructValueTest, DefaultsCloneAndEquals) {
    const m::DownloadTaskInfo defaults;
    EXPECT_EQ(defaults.error_code, m::ErrorCodeEnum::Api_Succeed);
    EXPECT_EQ(defaults.value64_3, 0);
    EXPECT_TRUE(defaults.text.empty());
    const m::Box empty_box;
    EXPECT_TRUE(empty_box.point_1.is_null());

    std::vector<m::BoxPtr> boxes;
    boxes.push_back(m::Box::New(m::Point::New(1, 2), m::Point::New(3, 4), m::Point::New(5, 6), m::Point::New(7, 8)));
    m::OcrResultPtr original = m::OcrResult::New(std::move(boxes), std::vector<std::string>{"a"}, 1);
    m::OcrResultPtr copy = original.Clone();
    EXPECT_TRUE(copy.Equals(original));
    // The change is made at the deepest level, through the array, the box and the point, so Equals
    // has to descend all the way to notice it.
    copy->boxes[0]->point_4->y = 9;
    EXPECT_FALSE(copy.Equals(original));
    EXPECT_EQ(original->boxes[0]->point_4->y, 8) << "the clone is deep";
}

}  // namespace
