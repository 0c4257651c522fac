/*
 * Checks conversion between UTF-8 and wide text, the system encoding pass-through, JSON to and
 * from property trees, and strict decimal parsing. Conversions leave malformed input out and keep
 * what follows, while JSON failures give an empty result plus a log line, which the tests read
 * through a log capture. The conversion tests run the general function and its platform
 * counterpart on the same table, so the two have to agree. The tables state exact bytes because
 * callers see these texts as they are.
 */
#include "base/text_util.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "base/platform_api_linux.h"
#include "tests/support/log_capture.h"

namespace {

using namespace com::pluginsystem::base;
using boost::property_tree::ptree;

// One row type serves both directions. Rows with invalid input don't round trip, so decoding and
// encoding have tables of their own.
struct Utf8Case {
    const char* name;
    std::string utf8;
    std::wstring wide;
};

void PrintTo(const Utf8Case& c, std::ostream* os) {
    *os << c.name;
}

class Utf8DecodeTest : public ::testing::TestWithParam<Utf8Case> {};

// Valid bytes combine their payload bits: e2 82 ac gives 0x2000 + 0x80 + 0x2c = 0x20ac. The
// overlong rows would otherwise decode to 0 or 0x2f, the surrogate row to 0xd800 and the row above
// the maximum to 0x110000. They are dropped as whole sequences, and the z after them survives.
TEST_P(Utf8DecodeTest, StringToWstringLeavesInvalidSequencesOut) {
    EXPECT_EQ(string_to_wstring(GetParam().utf8), GetParam().wide);
    EXPECT_EQ(platform::utf8string_to_wstring(GetParam().utf8), GetParam().wide);
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8DecodeTest,
                         ::testing::Values(Utf8Case{"Ascii", "abc", L"abc"},
                                           Utf8Case{"TwoBytes", "\xc3\xa9", L"\u00e9"},
                                           Utf8Case{"ThreeBytes", "\xe2\x82\xac", L"\u20ac"},
                                           Utf8Case{"FourBytes", "\xf0\x9f\x98\x80", std::wstring(1, wchar_t(0x1F600))},
                                           // The byte where a continuation was due goes with the broken sequence.
                                           Utf8Case{"BrokenSequenceTakesTheNextByte", "\xc3\x41", L""},
                                           Utf8Case{"BrokenSequenceThenText", "\xc3\x41z", L"z"},
                                           // Even a lead byte is used up when it breaks a sequence.
                                           Utf8Case{"BrokenByALeadByte", "\xc3\xc3\xa9z", L"z"},
                                           Utf8Case{"BrokenThreeByteSequence", "\xe2\x82\x41z", L"z"},
                                           Utf8Case{"IncompleteFourBytesAtTheEnd", "x\xf0\x9f\x98", L"x"},
                                           Utf8Case{"IncompleteAtTheEnd", "x\xe2\x82", L"x"},
                                           Utf8Case{"LoneContinuation", "a\x80z", L"az"},
                                           Utf8Case{"OverlongTwoBytes", "\xc0\x80z", L"z"},
                                           Utf8Case{"OverlongThreeBytes", "\xe0\x80\xafz", L"z"},
                                           Utf8Case{"OverlongFourBytes", "\xf0\x80\x80\xafz", L"z"},
                                           Utf8Case{"EncodedSurrogate", "\xed\xa0\x80z", L"z"},
                                           Utf8Case{"AboveMaximum", "\xf4\x90\x80\x80z", L"z"},
                                           Utf8Case{"LeadAboveF4", "\xf5z", L"z"}, Utf8Case{"Empty", "", L""}),
                         [](const auto& info) { return std::string(info.param.name); });

class Utf8EncodeTest : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8EncodeTest, WstringToStringLeavesInvalidUnitsOut) {
    EXPECT_EQ(wstring_to_string(GetParam().wide), GetParam().utf8);
    EXPECT_EQ(platform::wstring_to_utf8string(GetParam().wide), GetParam().utf8);
}

// Takes plain numbers because string literals can't spell lone surrogates or values above
// 0x10FFFF. Where wchar_t is signed, 0xFFFFFFFF is stored as -1, and the encoder must still see it
// as too large.
std::wstring units(std::initializer_list<unsigned int> values) {
    std::wstring text;
    for (unsigned int v : values) text.push_back(static_cast<wchar_t>(v));
    return text;
}

// The boundary row has the last and first value of neighbouring lengths: 0x7F takes one byte, 0x80
// and 0x7FF two, 0x800 and 0xFFFF three. In the first row 0xD800 is dropped by itself and the
// 0x10000 behind it still gives four bytes, so a bad unit doesn't consume its neighbour.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8EncodeTest,
    ::testing::Values(Utf8Case{"LoneSurrogateLeftOut", "A\xf0\x90\x80\x80", units({0x41, 0xD800, 0x10000})},
                      Utf8Case{"LowSurrogateLeftOut", "", units({0xDFFF})},
                      Utf8Case{"AboveMaximumLeftOut", "z", units({0x110000, 0x7A})},
                      Utf8Case{"UnitsReadUnsigned", "z", units({0xFFFFFFFFu, 0x7A})},
                      Utf8Case{"FormBoundaries", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf",
                               units({0x7F, 0x80, 0x7FF, 0x800, 0xFFFF})},
                      Utf8Case{"Maximum", "\xf4\x8f\xbf\xbf", units({0x10FFFF})}, Utf8Case{"Empty", "", L""}),
    [](const auto& info) { return std::string(info.param.name); });

// Outside a "GBK" system set both conversions hand back the bytes as given.
class SystemEncodingPassThroughTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SystemEncodingPassThroughTest, NonGbkSetLeavesTheTextUnchanged) {
    // A precondition for the rest: with a GBK system set the conversions need not return the
    // input, so the test stops here.
    ASSERT_NE(platform::get_system_encoding(), "GBK");
    EXPECT_EQ(convert_to_system_encoding(GetParam()), GetParam());
    EXPECT_EQ(convert_from_system_encoding(GetParam()), GetParam());
}

// Some rows aren't valid UTF-8, which shows that the pass-through doesn't validate. The last gives
// its length of 4 explicitly, since the literal would otherwise end at the embedded NUL.
INSTANTIATE_TEST_SUITE_P(Cases, SystemEncodingPassThroughTest,
                         ::testing::Values(std::string(""), std::string("plain"),
                                           std::string("\xe4\xb8\xad\xe6\x96\x87"), std::string("\xd6\xd0\xce\xc4"),
                                           std::string("\xff\xfe\x00x", 4)));

TEST(SystemEncodingTest, NameIsUpperCase) {
    const std::string name = platform::get_system_encoding();
    ASSERT_FALSE(name.empty());
    // The name is compared with "GBK" by exact match, so a lower-case name would miss that
    // comparison.
    for (char c : name) EXPECT_FALSE(c >= 'a' && c <= 'z') << name;
}

TEST(JsonTest, CompactOutputQuotesEveryValueAndEndsWithANewline) {
    ptree tree;
    tree.put("id", 3);
    // A property tree stores values as text, so the number 3 comes out in quotes.
    EXPECT_EQ(convert_ptree_to_string(tree), "{\"id\":\"3\"}\n");

    ptree nested;
    // Added before "a" and written before it: members keep insertion order and aren't sorted.
    nested.put("z", "last? no, first");
    // The dot separates path steps, so this creates an object "a" with a member "b", not a key
    // containing a dot.
    nested.put("a.b", true);
    ptree list;
    // Children with empty keys are what the writer turns into a JSON array.
    list.push_back({"", ptree("1")});
    list.push_back({"", ptree("x\"y")});
    nested.add_child("list", list);
    EXPECT_EQ(convert_ptree_to_string(nested),
              "{\"z\":\"last? no, first\",\"a\":{\"b\":\"true\"},\"list\":[\"1\",\"x\\\"y\"]}\n");
    EXPECT_EQ(convert_ptree_to_string(ptree()), "{}\n");
}

// The writer's own escaping, which the readers of these texts expect.
TEST(JsonTest, ValuesCarryTheWritersEscapes) {
    ptree tree;
    tree.put("path", "a/b\\c");
    tree.put("text", "tab\tline\n");
    tree.put("name", "\xe4\xb8\xad");  // UTF-8 passes through as it is
    const std::string json = convert_ptree_to_string(tree);
    EXPECT_EQ(json, "{\"path\":\"a\\/b\\\\c\",\"text\":\"tab\\tline\\n\",\"name\":\"\xe4\xb8\xad\"}\n");
    // Reading the text back must undo the escapes, so the slash written as \/ compares equal to
    // the plain one.
    EXPECT_EQ(convert_string_to_ptree(json), tree);
}

TEST(JsonTest, TreeThatJsonCannotHoldGivesEmptyTextAndALine) {
    qmd_test::LogCapture capture;
    // JSON has no form for a node with both a value and children, so the writer fails and the
    // converter has to turn that into empty text.
    ptree tree("value and children");
    tree.put("child", 1);
    EXPECT_EQ(convert_ptree_to_string(tree), "");
    auto lines = capture.sync_texts();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix
    // check; the rest of the message is left open.
    EXPECT_EQ(lines[0].rfind("convert_ptree_to_string exception[", 0), 0u) << lines[0];
}

TEST(JsonTest, ParsedValuesAreText) {
    // The JSON types are lost on reading: 12, false and null become the texts "12", "false" and
    // "null".
    ptree tree = convert_string_to_ptree("{\"n\": 12, \"b\": false, \"s\": \"t\", \"o\": {\"k\": null}}");
    EXPECT_EQ(tree.get<std::string>("n"), "12");
    EXPECT_EQ(tree.get<std::string>("b"), "false");
    EXPECT_EQ(tree.get<std::string>("s"), "t");
    EXPECT_EQ(tree.get<std::string>("o.k"), "null");

    ptree out;
    // Content already in the output tree has to be replaced, not merged with the parsed members.
    out.put("stale", 1);
    convert_string_to_ptree("{\"id\":\"1000\"}", out);
    EXPECT_EQ(convert_ptree_to_string(out), "{\"id\":\"1000\"}\n");
}

TEST(JsonTest, ParseFailureLogsTheLengthNotTheText) {
    qmd_test::LogCapture capture;
    EXPECT_TRUE(convert_string_to_ptree("").empty());
    // The closing brace is missing, so parsing fails at the end of these 21 bytes, after the value
    // has been read. The log may give that length but not the value.
    const std::string secret = "{\"password\":\"hunter2\"";
    ptree out;
    out.put("stale", 1);
    convert_string_to_ptree(secret, out);
    // A failed parse also clears the output, so a caller can't mistake old content for a result.
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(convert_string_to_ptree("{").empty());

    auto lines = capture.sync_texts();
    ASSERT_EQ(lines.size(), 2u);  // the empty text logs nothing
    EXPECT_EQ(lines[0].rfind("convert_string_to_ptree parse data exception[21 bytes][", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("convert_string_to_ptree parse data exception[1 bytes][", 0), 0u) << lines[1];
}

TEST(JsonTest, NestingBeyondTheLimitIsAParseFailure) {
    // Alternates objects and arrays so that both kinds count towards the depth: three levels give
    // {"k":[{"k":1}]}. The second loop runs backwards to close them in reverse order.
    auto nested = [](int levels, const std::string& inner = "") {
        std::string text;
        for (int i = 0; i < levels; ++i) text += i % 2 ? "[" : "{\"k\":";
        text += inner.empty() ? "1" : inner;
        for (int i = levels - 1; i >= 0; --i) text += i % 2 ? "]" : "}";
        return text;
    };
    // The escaped quote near the end tests the tracking of strings: a scanner that took it for the
    // closing quote would count the brace behind it as another level.
    const std::string brackets_in_text = "\"" + std::string(200, '[') + "\\\"{\"";
    struct Case {
        const char* name;
        std::string text;
        bool parsed;
    };
    // The limit itself is still accepted. The last row is balanced, so depth is the reason to
    // refuse it, and that has to happen before recursion uses up the stack.
    const Case cases[] = {
        {"at the limit", nested(kMaxJsonDepth), true},
        {"one level deeper", nested(kMaxJsonDepth + 1), false},
        {"brackets inside a text do not count", nested(kMaxJsonDepth, brackets_in_text), true},
        {"100000 levels", std::string(100000, '[') + std::string(100000, ']'), false},
    };
    for (const Case& c : cases) {
        qmd_test::LogCapture capture;
        ptree tree;
        tree.put("stale", 1);
        convert_string_to_ptree(c.text, tree);
        EXPECT_EQ(!tree.empty(), c.parsed) << c.name;
        const auto lines = capture.sync_texts();
        if (c.parsed) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(
                lines[0].rfind(
                    "convert_string_to_ptree parse data exception[" + std::to_string(c.text.size()) + " bytes][", 0),
                0u)
                << lines[0];
            // The 64 is spelled out here while the cases are built from kMaxJsonDepth, so a change
            // of the limit has to be made in both places.
            EXPECT_NE(lines[0].find("nested deeper than 64 levels"), std::string::npos) << lines[0];
        }
        // read_json_text must apply the same limit, but it reports failure by throwing instead of
        // logging.
        ptree direct;
        if (c.parsed)
            EXPECT_NO_THROW(read_json_text(c.text, direct)) << c.name;
        else
            EXPECT_THROW(read_json_text(c.text, direct), boost::property_tree::json_parser_error) << c.name;
    }
}

}  // namespace

TEST(DecimalTest, TheWholeTextMustBeADecimalNumberInRange) {
    // Differs from each value in the table, so an output that was written despite a failure shows
    // up.
    constexpr int64_t kUnchanged = 77;
    const struct {
        const char* text;
        bool as_int;
        bool as_int64;
        int64_t value;
    } cases[] = {
        {"12", true, true, 12},
        {"-3", true, true, -3},
        {"+4", true, true, 4},
        {"+120", true, true, 120},
        {"0", true, true, 0},
        {"-0", true, true, 0},
        {"007", true, true, 7},
        {"", false, false, kUnchanged},
        {"+", false, false, kUnchanged},
        {"-", false, false, kUnchanged},
        {"+-1", false, false, kUnchanged},
        {"--1", false, false, kUnchanged},
        {"1.0", false, false, kUnchanged},
        {" 1", false, false, kUnchanged},
        {"1 ", false, false, kUnchanged},
        {"12s", false, false, kUnchanged},
        {"0x10", false, false, kUnchanged},
        {"2147483647", true, true, 2147483647},
        {"2147483648", false, true, 2147483648},
        {"-2147483648", true, true, -2147483648LL},
        {"-2147483649", false, true, -2147483649LL},
        {"99999999999", false, true, 99999999999},
        {"9223372036854775807", false, true, INT64_MAX},
        {"9223372036854775808", false, false, kUnchanged},
        {"-9223372036854775808", false, true, INT64_MIN},
    };
    for (const auto& c : cases) {
        int narrow = static_cast<int>(kUnchanged);
        // The type of the output pointer decides the range: "2147483648" fails for int and leaves
        // 77 there, yet gives its value through the int64_t pointer below.
        EXPECT_EQ(parse_decimal(c.text, &narrow), c.as_int) << c.text;
        EXPECT_EQ(narrow, c.as_int ? c.value : kUnchanged) << c.text;
        int64_t wide = kUnchanged;
        EXPECT_EQ(parse_decimal(c.text, &wide), c.as_int64) << c.text;
        EXPECT_EQ(wide, c.as_int64 ? c.value : kUnchanged) << c.text;
        if (c.as_int)
            EXPECT_EQ(decimal_or_throw<int>(c.text), c.value) << c.text;
        else
            EXPECT_THROW(decimal_or_throw<int>(c.text), std::invalid_argument) << c.text;
    }
    // A text with a NUL inside is not cut short there.
    int value = 0;
    // The explicit length keeps the NUL and the 3 inside the string; reading up to the NUL would
    // see a valid "12". The literal is split because \03 would be one octal escape.
    EXPECT_FALSE(parse_decimal(std::string("12\0"
                                           "3",
                                           4),
                               &value));
}
