/*
 * Exercises a SQLite connection wrapper on real database files: keying, precondition checks,
 * transactions, closing and waiting for locks. Tests mostly act through the wrapper and read the
 * outcome back over the raw handle with query_text, so results don't depend on the wrapper's own
 * reports. The captured log is a second output to check, which is why the fixture clears it before
 * each test. A code of 1 can mean a refused call or SQLITE_ERROR, as both have that value. The key
 * tests depend on order: a file is written and closed first, then reopened, because a key is
 * tested only when pages are read from disk.
 */
#include "base/database_connection.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <boost/smart_ptr/bad_weak_ptr.hpp>

#include "base/database_statement.h"
#include "tests/support/db_util.h"
#include "tests/support/internal_log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using qmd_test::open_connection;
using qmd_test::query_text;
namespace db = com::pluginsystem::base::database;

// SQLCipher treats these 32 characters as a passphrase and derives the page key from them. They
// aren't read as hex digits, since raw keys need the x'...' form.
const std::string kKey = "0123456789ABCDEF0123456789ABCDEF";

// Returns at most n bytes. The string is cut to gcount(), so a shorter file gives a shorter result
// and a file that can't be opened gives an empty one.
std::string file_head(const std::string& path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string head(n, '\0');
    in.read(&head[0], static_cast<std::streamsize>(n));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
}

class ConnectionTest : public testing::Test {
protected:
    // Without this, a log_contains check could be met by a line that an earlier test left behind.
    void SetUp() override { qmd_test::clear_log(); }

    // A keyed file holding one table with one row.
    std::string make_keyed_file() {
        const std::string path = dir_.file("keyed.db");
        auto c = open_connection(path, kKey);
        EXPECT_EQ(c->execute_sql("CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept');"), SQLITE_OK);
        // The writer has to be closed here so that callers read the row through a new connection,
        // which must derive the key and decrypt the pages itself.
        EXPECT_EQ(c->close(), SQLITE_OK);
        return path;
    }

    // The fixture is destroyed after the test body returns, so connections held as locals in a
    // test are gone before this directory object is.
    qmd_test::TempDir dir_;
};

TEST_F(ConnectionTest, WritesSqlcipher4FilesWithTheDefaultSettings) {
    const std::string path = make_keyed_file();
    auto c = open_connection(path, kKey);
    sqlite3* h = c->get_db_handle();
    // Just the five version characters are compared, because SQLCipher adds an edition word after
    // the number.
    EXPECT_EQ(query_text(h, "PRAGMA cipher_version").substr(0, 5), "4.5.5");
    EXPECT_EQ(query_text(h, "PRAGMA cipher_page_size"), "4096");
    EXPECT_EQ(query_text(h, "PRAGMA kdf_iter"), "256000");
    EXPECT_EQ(query_text(h, "PRAGMA cipher_hmac_algorithm"), "HMAC_SHA512");
    EXPECT_EQ(query_text(h, "PRAGMA cipher_kdf_algorithm"), "PBKDF2_HMAC_SHA512");
    EXPECT_EQ(query_text(h, "SELECT v FROM t"), "kept");
    c->close();

    // In an encrypted file these 16 bytes hold the salt instead of the SQLite header. The explicit
    // length keeps the header's final NUL, which the one-argument string constructor would drop.
    EXPECT_NE(file_head(path, 16), std::string("SQLite format 3\0", 16));

    // Any reader in SQLCipher 4 compatibility mode opens it; version 3 settings do not.
    for (int compatibility : {4, 3}) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        sqlite3_key(raw, kKey.data(), static_cast<int>(kKey.size()));
        const std::string pragma = "PRAGMA cipher_compatibility = " + std::to_string(compatibility);
        sqlite3_exec(raw, pragma.c_str(), nullptr, nullptr, nullptr);
        int rc = 0;
        const std::string v = query_text(raw, "SELECT v FROM t", &rc);
        // Version 3 settings use another page size and key derivation, so the first page fails its
        // check and SQLite reports that the file is not a database.
        EXPECT_EQ(rc, compatibility == 4 ? SQLITE_ROW : SQLITE_NOTADB) << compatibility;
        sqlite3_close(raw);
    }
}

// One way of keying the reopened file, with the result code expected from its first read. The name
// becomes part of the test name, so it must be made of letters and digits.
struct KeyCase {
    const char* name;
    std::string key;
    int first_read;
    // GoogleTest finds this friend through its argument type. Without it, a parameter would be
    // printed as raw bytes.
    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

// WithParamInterface adds just GetParam(). TestWithParam would bring in a second testing::Test
// base beside the one from ConnectionTest.
class KeyTest : public ConnectionTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTest, FirstReadOfAKeyedFile) {
    const std::string path = make_keyed_file();
    // Starts at a value that differs from SQLITE_OK, so a result that was not filled in can't
    // pass.
    int open_rc = -1;
    auto c = open_connection(path, GetParam().key, &open_rc);
    EXPECT_EQ(open_rc, SQLITE_OK);  // the key is checked on the first read
    int rc = 0;
    const std::string v = query_text(c->get_db_handle(), "SELECT v FROM t", &rc);
    EXPECT_EQ(rc, GetParam().first_read);
    EXPECT_EQ(v, rc == SQLITE_ROW ? "kept" : "");
    // The correct key must stay out of the log for right and wrong keys alike.
    for (const auto& line : qmd_test::log_lines()) {
        EXPECT_EQ(line.text.find(kKey), std::string::npos) << line.text;
    }
}

// The Prefix case drops the last of 32 characters. It shows that the whole key counts: 31 matching
// characters still derive a different page key.
INSTANTIATE_TEST_SUITE_P(Keys, KeyTest,
                         testing::Values(KeyCase{"Right", kKey, SQLITE_ROW}, KeyCase{"Missing", "", SQLITE_NOTADB},
                                         KeyCase{"Wrong", "FEDCBA9876543210FEDCBA9876543210", SQLITE_NOTADB},
                                         KeyCase{"Prefix", kKey.substr(0, 31), SQLITE_NOTADB}),
                         [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, ZeroLengthKeyWritesAPlainFile) {
    const std::string path = dir_.file("plain.db");
    auto c = boost::shared_ptr<db::SqliteConnection>(new db::SqliteConnection());
    // The key pointer is valid and just the length is 0, so it is the length that decides whether
    // the file gets encrypted.
    ASSERT_EQ(c->initialize(true, path.c_str(), kKey.c_str(), 0), SQLITE_OK);
    // SQLite writes the header with the first change, so without a table the file would be empty
    // and have no header to compare.
    ASSERT_EQ(c->execute_sql("CREATE TABLE t(v)"), SQLITE_OK);
    c->close();
    EXPECT_EQ(file_head(path, 16), std::string("SQLite format 3\0", 16));
}

TEST_F(ConnectionTest, RefusesBadPreconditions) {
    auto c = open_connection(dir_.file("a.db"), kKey);
    // A second initialize on an open connection is refused, and the first database stays open, as
    // the CREATE TABLE below shows.
    EXPECT_EQ(c->initialize(true, dir_.file("b.db").c_str(), nullptr, 0), 1);
    EXPECT_TRUE(qmd_test::log_contains("ASSERT FAIL @ base/database_connection("));
    EXPECT_EQ(c->execute_sql("CREATE TABLE still_usable(v)"), SQLITE_OK);
    EXPECT_EQ(c->execute_sql(nullptr), 1);

    db::SqliteConnection closed;
    EXPECT_EQ(closed.initialize(true, nullptr, nullptr, 0), 1);
    EXPECT_EQ(closed.execute_sql("SELECT 1"), 1);
    EXPECT_EQ(closed.BeginWriteTransaction(), 1);
    EXPECT_EQ(closed.rekey("k", 1), 1);
    // This object has no shared_ptr owner, yet the call returns false instead of throwing as it
    // does in TableCheck. The closed handle must therefore be noticed before shared ownership is
    // asked for.
    EXPECT_FALSE(closed.is_table_exist("t"));
    // Closing a connection that was never opened counts as success, so cleanup code needs no check
    // first.
    EXPECT_EQ(closed.close(), SQLITE_OK);
}

TEST_F(ConnectionTest, OpenFailureIsReported) {
    int rc = 0;
    // SQLite can create a missing file but not a missing folder, so the open fails with
    // SQLITE_CANTOPEN, the 14 in the log line. The helper still returns an object that can be
    // closed.
    auto c = open_connection(dir_.file("missing-folder/x.db"), kKey, &rc);
    EXPECT_EQ(rc, SQLITE_CANTOPEN);
    EXPECT_TRUE(qmd_test::log_contains("SqliteConnection::initialize sqlite3_open_v2 error[14]"));
    EXPECT_EQ(c->close(), SQLITE_OK);
}

TEST_F(ConnectionTest, ExecuteSqlRunsEveryStatementAndLogsFailures) {
    auto c = open_connection(dir_.file("a.db"), kKey);
    EXPECT_EQ(c->execute_sql("CREATE TABLE t(v); INSERT INTO t VALUES(1); INSERT INTO t VALUES(2);"), SQLITE_OK);
    // The sum 1 + 2 = 3 is reached only if both inserts ran, not just the first statement of the
    // string.
    EXPECT_EQ(query_text(c->get_db_handle(), "SELECT sum(v) FROM t"), "3");
    EXPECT_EQ(c->execute_sql("INSERT INTO nowhere VALUES(1)"), SQLITE_ERROR);
    EXPECT_TRUE(qmd_test::log_contains("SqliteConnection::execute_sql sqlite3_exec error[1][no such table: nowhere]"));
}

TEST_F(ConnectionTest, TransactionsCommitAndRollBack) {
    auto c = open_connection(dir_.file("a.db"), kKey);
    ASSERT_EQ(c->execute_sql("CREATE TABLE t(v)"), SQLITE_OK);
    ASSERT_EQ(c->BeginWriteTransaction(), SQLITE_OK);
    ASSERT_EQ(c->execute_sql("INSERT INTO t VALUES(1)"), SQLITE_OK);
    ASSERT_EQ(c->CommitTransaction(), SQLITE_OK);
    ASSERT_EQ(c->BeginWriteTransaction(), SQLITE_OK);
    ASSERT_EQ(c->execute_sql("INSERT INTO t VALUES(2)"), SQLITE_OK);
    ASSERT_EQ(c->RollbackTransaction(), SQLITE_OK);
    ASSERT_EQ(c->BeginReadTransaction(), SQLITE_OK);
    // Row 1 was committed and row 2 rolled back, so the joined list is "1". If the rollback had no
    // effect, 2 would appear in it as well.
    EXPECT_EQ(query_text(c->get_db_handle(), "SELECT group_concat(v) FROM t"), "1");
    EXPECT_EQ(c->CommitTransaction(), SQLITE_OK);
    EXPECT_EQ(c->CommitTransaction(), SQLITE_ERROR);  // none open
}

TEST_F(ConnectionTest, TableCheck) {
    auto c = open_connection(dir_.file("a.db"), kKey);
    EXPECT_FALSE(c->is_table_exist("version"));
    ASSERT_EQ(c->execute_sql("CREATE TABLE version(v); CREATE VIEW other AS SELECT 1;"), SQLITE_OK);
    EXPECT_TRUE(c->is_table_exist("version"));
    EXPECT_FALSE(c->is_table_exist("other"));  // a view is not a table
    // Pasted into a quoted SQL literal, this name would make the condition true. A false result
    // shows that it is compared as plain text.
    EXPECT_FALSE(c->is_table_exist("version' OR '1'='1"));

    db::SqliteConnection unshared;
    ASSERT_EQ(unshared.initialize(true, dir_.file("a.db").c_str(), kKey.c_str(), 32), SQLITE_OK);
    // The check needs a shared_ptr to the connection itself, which an object on the stack can't
    // supply. Connections used for it must be owned by a boost::shared_ptr.
    EXPECT_THROW(unshared.is_table_exist("version"), boost::bad_weak_ptr);
}

TEST_F(ConnectionTest, CloseKeepsAHandleThatIsStillInUse) {
    auto c = open_connection(dir_.file("a.db"), kKey);
    sqlite3_stmt* pending = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(c->get_db_handle(), "SELECT 1", -1, &pending, nullptr), SQLITE_OK);
    // sqlite3_close refuses while a statement is unfinalized, and the log shows its code 5. The
    // wrapper must keep the handle then, or the later close would have nothing to release.
    EXPECT_EQ(c->close(), SQLITE_BUSY);
    EXPECT_TRUE(qmd_test::log_contains("SqliteConnection::close sqlite3_close error[5]"));
    EXPECT_NE(c->get_db_handle(), nullptr);
    sqlite3_finalize(pending);
    EXPECT_EQ(c->close(), SQLITE_OK);
    EXPECT_EQ(c->get_db_handle(), nullptr);
}

TEST_F(ConnectionTest, WriteGivesUpOnAHeldWriteLock) {
    const std::string path = dir_.file("busy.db");
    auto holder = open_connection(path, kKey);
    ASSERT_EQ(holder->execute_sql("CREATE TABLE t(v)"), SQLITE_OK);
    auto writer = open_connection(path, kKey);
    // Reading before the lock is taken gets key derivation and schema loading out of the way, so
    // that the insert below has just the lock to wait for.
    ASSERT_EQ(query_text(writer->get_db_handle(), "SELECT count(*) FROM t"), "0");
    ASSERT_EQ(holder->BeginWriteTransaction(), SQLITE_OK);
    qmd_test::clear_log();

    EXPECT_EQ(writer->execute_sql("INSERT INTO t VALUES(1)"), SQLITE_BUSY);
    // The handler logs once, when it gives up, and not on each retry.
    EXPECT_EQ(qmd_test::count_log_lines("sqlite_timeout_handler retry times > "), 1);
    EXPECT_TRUE(qmd_test::log_contains("sqlite_timeout_handler retry times > 51 ->failed"));

    ASSERT_EQ(holder->CommitTransaction(), SQLITE_OK);
    EXPECT_EQ(writer->execute_sql("INSERT INTO t VALUES(1)"), SQLITE_OK);
}

TEST(BusyHandler, RetriesFiftyOneTimes) {
    qmd_test::clear_log();
    // SQLite passes the number of earlier calls for the same lock. Counts 0 to 50 give 51 answers
    // of 1, meaning try again. Count 51 gives 0, which makes SQLite stop and return SQLITE_BUSY.
    for (int count = 0; count <= 50; ++count) {
        ASSERT_EQ(db::sqlite_timeout_handler(nullptr, count), 1) << count;
    }
    EXPECT_TRUE(qmd_test::log_lines().empty());
    EXPECT_EQ(db::sqlite_timeout_handler(nullptr, 51), 0);
    EXPECT_EQ(qmd_test::count_log_lines("sqlite_timeout_handler retry times > 51 ->failed"), 1);
}

TEST_F(ConnectionTest, FullTextSearchWithMarsAfterReopeningTheEncryptedFile) {
    const std::string path = dir_.file("fts.db");
    {
        // The file stores just the tokenizer's name, while its code is registered per connection.
        // Leaving this block drops the first connection, so the search below proves that a new one
        // gets the tokenizer too.
        auto c = open_connection(path, kKey);
        // The literal is split before ABC12 because a hex escape takes in all hex digits that
        // follow it, so \x87ABC12 would be read as one escape.
        ASSERT_EQ(c->execute_sql("CREATE VIRTUAL TABLE docs USING fts5(body, tokenize='mars');"
                                 "INSERT INTO docs VALUES('\xE4\xB8\xAD\xE6\x96\x87"
                                 "ABC12 readme');"
                                 "INSERT INTO docs VALUES('plain words');"),
                  SQLITE_OK);
    }
    auto c = open_connection(path, kKey);
    db::SqliteStatement match(c);
    ASSERT_EQ(match.prepare("SELECT rowid AS id FROM docs WHERE docs MATCH :q ORDER BY rowid"), SQLITE_OK);
    const struct {
        const char* query;
        int rows;
    } cases[] = {{"\xE6\x96\x87", 1}, {"abc", 1}, {"12", 1}, {"words", 1}, {"\xE4\xB8\xAD\xE6\x96\x87", 1},
                 {"absent", 0}};
    for (const auto& k : cases) {
        ASSERT_EQ(match.bind_string(":q", k.query), SQLITE_OK);
        int rows = 0;
        while (match.exec() == SQLITE_ROW) ++rows;
        EXPECT_EQ(rows, k.rows) << k.query;
        // SQLite refuses to bind to a statement that was stepped and not reset, so the next query
        // depends on this call.
        ASSERT_EQ(match.reset(), SQLITE_OK);
    }
    EXPECT_NE(file_head(path, 16), std::string("SQLite format 3\0", 16));
}

}  // namespace
