/*
 * Tests a prepared statement wrapper through its life: prepare, bind by name, step with exec(),
 * read columns by name, then reset for reuse or close. Misuse, such as an unknown name or a call
 * before prepare, returns 1, and outputs keep their old values when a read is refused. The
 * statement shares ownership of its connection, so it can outlive other references to it.
 */
#include "base/database_statement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "tests/support/db_util.h"
#include "tests/support/internal_log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace db = com::pluginsystem::base::database;

class StatementTest : public testing::Test {
protected:
    void SetUp() override {
        qmd_test::clear_log();
        connection_ = qmd_test::open_connection(dir_.file("s.db"), "");  // no key: no key derivation per test
        // 5000000000 doesn't fit in 32 bits, so a read that narrows it would show. The NULL name
        // in row 2 serves the test of missing text.
        ASSERT_EQ(connection_->execute_sql("CREATE TABLE t(id INTEGER PRIMARY KEY, big INTEGER, name TEXT);"
                                           "INSERT INTO t VALUES(1, 5000000000, 'one');"
                                           "INSERT INTO t VALUES(2, -1, NULL);"),
                  SQLITE_OK);
    }

    qmd_test::TempDir dir_;
    // Declared after dir_, so it is destroyed first and the fixture lets go of the connection
    // before the directory object goes.
    boost::shared_ptr<db::SqliteConnection> connection_;
};

struct BindCase {
    const char* name;
    // Gives the binders one shape, taking a statement and a name, so that the same refusal checks
    // can run on each of them.
    std::function<int(db::SqliteStatement&, const char*)> bind;
    friend void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }
};

class BindTest : public StatementTest, public testing::WithParamInterface<BindCase> {};

TEST_P(BindTest, RefusesNamesItCannotBind) {
    db::SqliteStatement unprepared(connection_);
    EXPECT_EQ(GetParam().bind(unprepared, ":id"), 1);

    db::SqliteStatement s(connection_);
    ASSERT_EQ(s.prepare("SELECT id FROM t WHERE id = :id"), SQLITE_OK);
    EXPECT_EQ(GetParam().bind(s, ":absent"), 1);
    EXPECT_EQ(GetParam().bind(s, "id"), 1);  // the prefix belongs to the name
    EXPECT_EQ(GetParam().bind(s, nullptr), 1);
    // One line for each refusal: not prepared, unknown name, name without its colon, and null
    // name.
    EXPECT_EQ(qmd_test::count_log_lines("ASSERT FAIL @ base/database_statement("), 4);
    // The same statement still accepts a good name, so refused calls leave it usable.
    EXPECT_EQ(GetParam().bind(s, ":id"), SQLITE_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Binders, BindTest,
    testing::Values(BindCase{"Int32", [](db::SqliteStatement& s, const char* n) { return s.bind_int32(n, 1); }},
                    BindCase{"Int64", [](db::SqliteStatement& s, const char* n) { return s.bind_int64(n, 1); }},
                    BindCase{"String", [](db::SqliteStatement& s, const char* n) { return s.bind_string(n, "1"); }},
                    BindCase{"Null", [](db::SqliteStatement& s, const char* n) { return s.bind_null(n); }}),
    [](const testing::TestParamInfo<BindCase>& info) { return std::string(info.param.name); });

TEST_F(StatementTest, ReadsColumnsByName) {
    db::SqliteStatement s(connection_);
    ASSERT_EQ(s.prepare("SELECT id, big, name, count(*) OVER () AS cnt FROM t WHERE id = :id"), SQLITE_OK);
    // Columns can be looked up straight after prepare, before any row is read. Positions start at
    // 0, names match by exact case, and -1 means not found.
    EXPECT_EQ(s.get_column_index("id"), 0);
    EXPECT_EQ(s.get_column_index("cnt"), 3);
    EXPECT_EQ(s.get_column_index("ID"), -1);
    EXPECT_EQ(s.get_column_index("missing"), -1);

    ASSERT_EQ(s.bind_int32(":id", 1), SQLITE_OK);
    ASSERT_EQ(s.exec(), SQLITE_ROW);
    int id = 0;
    int64_t big = 0;
    std::string name = "unset";
    EXPECT_EQ(s.get_int32("id", &id), SQLITE_OK);
    EXPECT_EQ(s.get_int64("big", &big), SQLITE_OK);
    EXPECT_EQ(s.get_string("name", &name), SQLITE_OK);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(big, 5000000000LL);
    EXPECT_EQ(name, "one");
    // The id is the primary key, so at most one row matches and the second step finds the end.
    EXPECT_EQ(s.exec(), SQLITE_DONE);

    // Reused after a reset, with the bindings cleared.
    ASSERT_EQ(s.reset(), SQLITE_OK);
    EXPECT_EQ(s.exec(), SQLITE_DONE);  // :id is NULL now
    ASSERT_EQ(s.reset(), SQLITE_OK);
    ASSERT_EQ(s.bind_int64(":id", 2), SQLITE_OK);
    ASSERT_EQ(s.exec(), SQLITE_ROW);
    // The call succeeds although row 2 has no name. Callers that loop over rows must clear the
    // string themselves, or they will see the value of an earlier row.
    EXPECT_EQ(s.get_string("name", &name), SQLITE_OK);
    EXPECT_EQ(name, "one");  // a NULL text leaves the output unchanged
    EXPECT_EQ(s.get_int64("big", &big), SQLITE_OK);
    EXPECT_EQ(big, -1);
}

TEST_F(StatementTest, RefusesColumnsItCannotRead) {
    db::SqliteStatement s(connection_);
    int n = 7;
    std::string text = "kept";
    EXPECT_EQ(s.get_int32("id", &n), 1);  // not prepared
    ASSERT_EQ(s.prepare("SELECT id FROM t"), SQLITE_OK);
    ASSERT_EQ(s.exec(), SQLITE_ROW);
    EXPECT_EQ(s.get_int32("missing", &n), 1);
    EXPECT_EQ(s.get_string(nullptr, &text), 1);
    // A null output pointer is refused even though the column exists and a row is ready.
    EXPECT_EQ(s.get_int64("id", nullptr), 1);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(text, "kept");
}

TEST_F(StatementTest, TextKeepsEmbeddedNul) {
    db::SqliteStatement s(connection_);
    ASSERT_EQ(s.prepare("SELECT 'a' || char(0) || 'b' AS v"), SQLITE_OK);
    ASSERT_EQ(s.exec(), SQLITE_ROW);
    std::string v;
    ASSERT_EQ(s.get_string("v", &v), SQLITE_OK);
    // The length must come from SQLite's byte count, because a C string copy would stop after "a".
    // The explicit 3 keeps the NUL in the expected value too.
    EXPECT_EQ(v, std::string("a\0b", 3));
}

TEST_F(StatementTest, BoundTextIsDataNotSql) {
    db::SqliteStatement insert(connection_);
    ASSERT_EQ(insert.prepare("INSERT INTO t(id, name) VALUES(:id, :name)"), SQLITE_OK);
    // If pasted into the SQL text, this would close the literal and drop the table. Bound as a
    // value, it is stored as it stands, and reading it back shows that the table still exists.
    const char* hostile = "x'); DROP TABLE t; --";
    ASSERT_EQ(insert.bind_int32(":id", 3), SQLITE_OK);
    ASSERT_EQ(insert.bind_string(":name", hostile), SQLITE_OK);
    EXPECT_EQ(insert.exec(), SQLITE_DONE);
    EXPECT_EQ(qmd_test::query_text(connection_->get_db_handle(), "SELECT name FROM t WHERE id = 3"), hostile);
    // A null pointer is not turned into an SQL NULL; bind_null is the call for that.
    EXPECT_EQ(insert.bind_string(":name", nullptr), 1);
}

TEST_F(StatementTest, LifecycleFailures) {
    db::SqliteStatement s(connection_);
    EXPECT_EQ(s.exec(), 1);
    EXPECT_EQ(s.reset(), 1);
    EXPECT_EQ(s.close(), SQLITE_OK);
    EXPECT_EQ(s.prepare(nullptr), 1);

    // A failed prepare leaves nothing behind, so the same object can be prepared again below.
    EXPECT_EQ(s.prepare("SELEC nothing"), SQLITE_ERROR);
    EXPECT_TRUE(qmd_test::log_contains("SqliteStatement::prepare sqlite3_prepare_v2[SELEC nothing] error[1]"));

    ASSERT_EQ(s.prepare("INSERT INTO t(id) VALUES(:id)"), SQLITE_OK);
    // A prepared statement must be closed before it can take new SQL. The refusal keeps the first
    // one intact, as the bind that follows shows.
    EXPECT_EQ(s.prepare("SELECT 1"), 1);  // already prepared
    ASSERT_EQ(s.bind_int32(":id", 1), SQLITE_OK);
    // Row 1 exists from SetUp, so the insert breaks the primary key. The log shows the plain code
    // 19.
    EXPECT_EQ(s.exec(), SQLITE_CONSTRAINT);
    EXPECT_TRUE(qmd_test::log_contains("SqliteStatement::exec sqlite3_step error[19]"));
    EXPECT_EQ(s.close(), SQLITE_CONSTRAINT);  // finalize reports the last failure
    // Closing releases the statement even when it returns an error code, so it must be prepared
    // again before use.
    EXPECT_EQ(s.exec(), 1);

    db::SqliteStatement orphan{boost::shared_ptr<db::SqliteConnection>()};
    EXPECT_EQ(orphan.prepare("SELECT 1"), 1);
    // This works because s was closed above; SQLite would refuse to close a connection with an
    // open statement.
    connection_->close();
    db::SqliteStatement on_closed(connection_);
    EXPECT_EQ(on_closed.prepare("SELECT 1"), 1);
}

TEST_F(StatementTest, KeepsItsConnectionAlive) {
    auto s = std::make_unique<db::SqliteStatement>(connection_);
    ASSERT_EQ(s->prepare("SELECT count(*) AS n FROM t"), SQLITE_OK);
    // Drops the fixture's reference, which leaves the statement's own as the last one. Without
    // shared ownership the next exec() would use a destroyed connection.
    connection_.reset();
    ASSERT_EQ(s->exec(), SQLITE_ROW);
    int n = 0;
    EXPECT_EQ(s->get_int32("n", &n), SQLITE_OK);
    EXPECT_EQ(n, 2);
}

}  // namespace
