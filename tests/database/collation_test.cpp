/*
 * Checks the GBK collation at two levels: direct calls to the comparison function with explicit
 * byte lengths, then an ORDER BY through a real connection. Both work on the same UTF-8 constants,
 * picked so that sorting by raw UTF-8 bytes would give a different order from sorting by GBK
 * bytes.
 */
#include "base/database_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/db_util.h"
#include "tests/support/internal_log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace db = com::pluginsystem::base::database;

// Characters in GBK order; their UTF-8 (code point) order differs.
const std::string kA1 = "\xE5\x95\x8A";         // U+554A, GBK B0A1
const std::string kA2 = "\xE9\x98\xBF";         // U+963F, GBK B0A2
const std::string kWen = "\xE6\x96\x87";        // U+6587, GBK CEC4
const std::string kZhong = "\xE4\xB8\xAD";      // U+4E2D, GBK D6D0
const std::string kSmile = "\xF0\x9F\x98\x80";  // not in GBK

int compare(const std::string& a, const std::string& b) {
    return db::collate_gbk_compare(nullptr, static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
}

// `expected` is the exact result for left against right, not just its sign, because the test
// negates it for the swapped call.
struct CollateCase {
    const char* name;
    std::string left;
    std::string right;
    int expected;
    friend void PrintTo(const CollateCase& c, std::ostream* os) { *os << c.name; }
};

class CollateTest : public testing::TestWithParam<CollateCase> {};

TEST_P(CollateTest, ComparesAsGbkBytes) {
    EXPECT_EQ(compare(GetParam().left, GetParam().right), GetParam().expected);
    // Swapping the arguments must flip the result; a comparison that is not antisymmetric would
    // make sorting inconsistent.
    EXPECT_EQ(compare(GetParam().right, GetParam().left), -GetParam().expected);
}

// BytesUnsigned catches a signed char comparison: 'z' is 0x7A and the GBK lead byte is 0xB0, which
// as a signed char is negative and would sort first. GbkNotCodePointOrder has CEC4 before D6D0,
// although U+6587 follows U+4E2D.
INSTANTIATE_TEST_SUITE_P(Gbk, CollateTest,
                         testing::Values(CollateCase{"Equal", "abc", "abc", 0}, CollateCase{"BothEmpty", "", "", 0},
                                         CollateCase{"EmptyFirst", "", "a", -1},
                                         CollateCase{"PrefixFirst", "abc", "abcd", -1},
                                         CollateCase{"ChinesePrefixFirst", kZhong, kZhong + kWen, -1},
                                         CollateCase{"BytesUnsigned", "z", kA1, -1},
                                         CollateCase{"GbkNotCodePointOrder", kWen, kZhong, -1},
                                         CollateCase{"NeighbourCodes", kA1, kA2, -1},
                                         CollateCase{"UnrepresentableSkipped", kSmile + "a", "a", 0},
                                         CollateCase{"CaseSensitive", "B", "a", -1}),
                         [](const testing::TestParamInfo<CollateCase>& info) { return std::string(info.param.name); });

TEST(Collation, OrdersRowsThroughSql) {
    qmd_test::TempDir dir;
    auto c = qmd_test::open_connection(dir.file("c.db"), "");
    ASSERT_EQ(c->execute_sql("CREATE TABLE t(v TEXT)"), SQLITE_OK);
    db::SqliteStatement insert(c);
    ASSERT_EQ(insert.prepare("INSERT INTO t VALUES(:v)"), SQLITE_OK);
    for (const std::string& v : {kZhong, std::string("ab"), kA2, kWen, std::string("a"), kA1}) {
        ASSERT_EQ(insert.bind_string(":v", v.c_str()), SQLITE_OK);
        ASSERT_EQ(insert.exec(), SQLITE_DONE);
        // SQLite refuses new bindings on a stepped statement until it is reset, so the next pass
        // depends on this.
        ASSERT_EQ(insert.reset(), SQLITE_OK);
    }
    db::SqliteStatement select(c);
    ASSERT_EQ(select.prepare("SELECT v FROM t ORDER BY v COLLATE zelkalumacorsort"), SQLITE_OK);
    std::string order;
    // Any result other than a row ends the loop, so an error midway shows up as a shortened
    // `order` below.
    while (select.exec() == SQLITE_ROW) {
        std::string v;
        ASSERT_EQ(select.get_string("v", &v), SQLITE_OK);
        order += v + "|";
    }
    // Plain UTF-8 byte order would instead put kZhong (E4) right after "ab" and kA2 (E9) last.
    EXPECT_EQ(order, "a|ab|" + kA1 + "|" + kA2 + "|" + kWen + "|" + kZhong + "|");
}

}  // namespace
