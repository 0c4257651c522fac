/*
 * Tests a tokenizer that cuts text into single multi-byte characters, runs of ASCII letters folded
 * to lower case, and runs of digits, with other bytes acting as separators. The first tests call
 * the splitter directly and gather tokens with their byte offsets through a callback. The last
 * ones go through SQLite's FTS5, where the same tokenizer handles both stored text and search
 * queries, so the two sides match.
 */
#include "tokenizer/mars_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tk = com::pluginsystem::tokenizer;

namespace {

// Offsets count bytes in the original text, with start included and end excluded. The text may
// differ from those bytes, since letters are folded to lower case.
struct Token {
    std::string text;
    int start;
    int end;
    bool operator==(const Token& o) const { return text == o.text && start == o.start && end == o.end; }
};

// PrintToString escapes unprintable bytes, so a token cut in mid-character can still be read in a
// failure message.
std::ostream& operator<<(std::ostream& os, const Token& t) {
    return os << '{' << testing::PrintToString(t.text) << ',' << t.start << ',' << t.end << '}';
}

struct Collector {
    std::vector<Token> tokens;
    int stop_after = -1;  // return a code once this many tokens were seen
    int stop_code = 0;
};

// Has the signature of the FTS5 token callback. A nonzero return asks the splitter to stop.
int collect(void* context, int flags, const char* token, int token_len, int start, int end) {
    auto* c = static_cast<Collector*>(context);
    EXPECT_EQ(flags, 0);
    // Reads one byte past the token on purpose: the splitter must hand over text that ends in NUL,
    // although its input has no terminator.
    EXPECT_EQ(token[token_len], '\0');
    c->tokens.push_back({std::string(token, static_cast<size_t>(token_len)), start, end});
    // The token is stored before this check, so the one that triggers the stop is part of the
    // result.
    if (c->stop_after >= 0 && static_cast<int>(c->tokens.size()) >= c->stop_after) {
        return c->stop_code;
    }
    return 0;
}

// Splits exactly the bytes of text from a heap copy without a terminator, so
// a read past the length shows under AddressSanitizer.
std::vector<Token> split(const std::string& text) {
    Collector c;
    std::vector<char> bytes(text.begin(), text.end());
    // data() of an empty vector may be null, so a valid pointer is passed for the empty text.
    const char* data = bytes.empty() ? "" : bytes.data();
    EXPECT_EQ(tk::CharTokenizerSplit(&c, data, static_cast<int>(bytes.size()), collect), 0);
    return c.tokens;
}

struct SplitCase {
    const char* name;
    std::string text;
    std::vector<Token> tokens;
    friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class SplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, TokensAndByteOffsets) {
    EXPECT_EQ(split(GetParam().text), GetParam().tokens);
}

const std::string kZhong = "\xE4\xB8\xAD";  // U+4E2D
const std::string kWen = "\xE6\x96\x87";    // U+6587

// Offsets follow from byte lengths. In the first Chinese case two characters take 3 bytes each, so
// "abc" covers 6 to 9 and "12" covers 9 to 11. A lead byte sets how many bytes its token claims,
// and those bytes aren't examined: E4 claims 3 and swallows "ab". The end of the text is the one
// limit, so a lead with a single byte left after it gives a 2-byte token. Continuation bytes with
// no lead before them are separators.
INSTANTIATE_TEST_SUITE_P(
    Mars, SplitTest,
    testing::Values(
        SplitCase{"Empty", "", {}},
        SplitCase{"ChineseThenLettersAndDigits",
                  kZhong + kWen + "ABC12",
                  {{kZhong, 0, 3}, {kWen, 3, 6}, {"abc", 6, 9}, {"12", 9, 11}}},
        SplitCase{"LettersAndDigitsSeparate", "abc123", {{"abc", 0, 3}, {"123", 3, 6}}},
        SplitCase{"PunctuationOnly", " ,.;!?-\t\n()", {}},
        SplitCase{"PunctuationAdvancesOffsets", "Hi, there!", {{"hi", 0, 2}, {"there", 4, 9}}},
        SplitCase{"LeadByteCutByEnd", "a" + kZhong.substr(0, 2), {{"a", 0, 1}, {kZhong.substr(0, 2), 1, 3}}},
        SplitCase{"ContinuationBytesSeparate",
                  "\x80\xBF"
                  "a\xB5",
                  {{"a", 2, 3}}},
        SplitCase{"TwoByteSequence",
                  "ab\xC3\xA9"
                  "cd",
                  {{"ab", 0, 2}, {"\xC3\xA9", 2, 4}, {"cd", 4, 6}}},
        SplitCase{"FourFiveSixByteLeads",
                  "\xF0\x9F\x98\x80\xF8\x80\x80\x80\x80\xFC\x80\x80\x80\x80\x80",
                  {{"\xF0\x9F\x98\x80", 0, 4}, {"\xF8\x80\x80\x80\x80", 4, 9}, {"\xFC\x80\x80\x80\x80\x80", 9, 15}}},
        SplitCase{"SequenceTakesFollowingBytesUnexamined",
                  "\xE4"
                  "ab"
                  "cd",
                  {{"\xE4"
                    "ab",
                    0, 3},
                   {"cd", 3, 5}}},
        SplitCase{"EmbeddedNulSeparates", std::string("x\0y", 3), {{"x", 0, 1}, {"y", 2, 3}}},
        SplitCase{"MixedCaseFolded", "MiXeD", {{"mixed", 0, 5}}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(MarsSplit, StopsOnTheCallbacksCode) {
    Collector c;
    c.stop_after = 2;
    c.stop_code = 42;
    const std::string text = "one two three";
    // The callback's code comes back unchanged, and "three" is not delivered.
    EXPECT_EQ(tk::CharTokenizerSplit(&c, text.data(), static_cast<int>(text.size()), collect), 42);
    ASSERT_EQ(c.tokens.size(), 2u);
    EXPECT_EQ(c.tokens[1], (Token{"two", 4, 7}));
}

TEST(MarsSplit, LengthBoundsTheText) {
    Collector c;
    // Just 3 of the 6 letters are offered, so the length ends the token and not the NUL.
    EXPECT_EQ(tk::CharTokenizerSplit(&c, "abcdef", 3, collect), 0);
    EXPECT_EQ(c.tokens, (std::vector<Token>{{"abc", 0, 3}}));
}

TEST(MarsSplit, ByteClassesIgnoreTheLocale) {
    // Covers all 64 continuation bytes. In some single-byte locales isalpha() accepts such values,
    // which would turn them into letters.
    for (int b = 0x80; b <= 0xBF; ++b) {
        EXPECT_EQ(tk::char_class(static_cast<unsigned char>(b)), -1) << b;
    }
    EXPECT_EQ(tk::char_class('z'), 1);
    // '@' and '[' sit directly before 'A' and after 'Z', so they catch a range that is off by one.
    EXPECT_EQ(tk::char_class('@'), -1);
    EXPECT_EQ(tk::char_class('['), -1);
    EXPECT_EQ(tk::char_class('7'), 0);
    EXPECT_EQ(tk::utf8_char_length('a'), 1);
    // 0xFE begins no UTF-8 sequence, yet it gets a length of 5, less than the 6 bytes taken by the
    // 0xFC lead in the split cases.
    EXPECT_EQ(tk::utf8_char_length(0xFE), 5);
}

TEST(MarsTokenizer, CreateAndDelete) {
    Fts5Tokenizer* t = nullptr;
    ASSERT_EQ(tk::CharTokenizerCreate(nullptr, nullptr, 0, &t), SQLITE_OK);
    ASSERT_NE(t, nullptr);
    Collector c;
    // "a1" gives two tokens, because a change from letter to digit ends a run even without a
    // separator.
    EXPECT_EQ(tk::CharTokenizerTokenize(t, &c, FTS5_TOKENIZE_QUERY, "a1", 2, collect), 0);
    EXPECT_EQ(c.tokens.size(), 2u);
    tk::CharTokenizerDelete(t);
}

// A full-text table declared with tokenize='mars' on a plain connection.
class MarsFts5 : public testing::Test {
protected:
    void SetUp() override {
        // Registration comes first, since the tests need a connection that gets the tokenizer just
        // by being opened. It runs before each test, so repeating it in one process must also
        // return SQLITE_OK.
        ASSERT_EQ(tk::register_mars_tokenizer_for_all_connections(), SQLITE_OK);
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    }
    void TearDown() override { sqlite3_close(db_); }

    int count_matches(const char* query) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT count(*) FROM docs WHERE docs MATCH ?1", -1, &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(stmt, 1, query, -1, SQLITE_TRANSIENT);
        // Stays at -1 if no row comes back, which keeps a failed search apart from zero matches.
        int n = -1;
        if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int(stmt, 0);
        // Needed before TearDown, because sqlite3_close refuses to close a connection that has an
        // open statement.
        sqlite3_finalize(stmt);
        return n;
    }

    sqlite3* db_ = nullptr;
};

TEST_F(MarsFts5, EveryNewConnectionHasTheTokenizer) {
    ASSERT_EQ(sqlite3_exec(db_,
                           "CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='mars');"
                           "INSERT INTO docs VALUES('\xE4\xB8\xAD\xE6\x96\x87"
                           "ABC12 hello');"
                           "INSERT INTO docs VALUES('other words 12');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(count_matches("\xE6\x96\x87"), 1);
    EXPECT_EQ(count_matches("abc"), 1);
    EXPECT_EQ(count_matches("ABC"), 1);
    // Both rows hold the token "12", once cut out of "ABC12" and once as a word of its own.
    EXPECT_EQ(count_matches("12"), 2);
    EXPECT_EQ(count_matches("abc12"), 1);  // a phrase of two tokens
    EXPECT_EQ(count_matches("missing"), 0);
}

TEST_F(MarsFts5, RegistersOnOneConnection) {
    // This connection already has the tokenizer from opening, so registering it again under the
    // same name must be accepted.
    EXPECT_EQ(tk::register_mars_tokenizer(db_), SQLITE_OK);
    EXPECT_EQ(tk::register_mars_tokenizer(nullptr), SQLITE_MISUSE);
}

}  // namespace
