/*
 * Tests a pool that lends out keyed read connections and takes them back. A pool is opened by
 * setting its flag and then its path; lend() fetches an idle object or has a new one made, and
 * putback_databaseptr() either keeps it for reuse or closes it when the pool is no longer open.
 * Lent connections watch the open flag through a progress handler, so clearing it interrupts their
 * running queries. Failures while lending reach the caller as an empty pointer plus a log line,
 * not as an exception.
 */
#include "base/database_container.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/db_util.h"
#include "tests/support/internal_log_capture.h"
#include "tests/support/pooled_reader.h"
#include "tests/support/temp_dir.h"

namespace {

using qmd_test::PooledReader;
using qmd_test::ReaderPool;

const std::string kKey = "00112233445566778899AABBCCDDEEFF";

// Counts the objects it makes.
class CountingPool : public ReaderPool {
public:
    using ReaderPool::ReaderPool;
    boost::shared_ptr<PooledReader> create_object() override {
        // Counted before the base class does its work, so a reused object leaves the number alone.
        ++created;
        return ReaderPool::create_object();
    }
    int created = 0;
};

class ContainerTest : public testing::Test {
protected:
    void SetUp() override {
        qmd_test::clear_log();
        path_ = dir_.file("pool.db");
        // Rows have ids 1 to 10 and values such as "value-3". A fatal failure here makes
        // GoogleTest skip the test body.
        ASSERT_EQ(qmd_test::create_kv_file(path_, kKey, 10), SQLITE_OK);
    }

    // The owner's part of opening: the flag, then the path under the mutex.
    static void open(ReaderPool& pool, const std::string& path) {
        pool.set_open_flag(true);
        boost::lock_guard<boost::recursive_mutex> lock(pool.mutex());
        pool.set_path(path);
    }

    static boost::shared_ptr<PooledReader> lend(ReaderPool& pool) {
        // Held until the fetch has returned, so borrowers on several threads take turns in making,
        // opening and reusing objects.
        boost::lock_guard<boost::recursive_mutex> lock(pool.mutex());
        return pool.fetch_databaseptr();
    }

    qmd_test::KeyProvider key_provider() {
        // The returned pointer stays valid because kKey lives as long as the program. The lambda
        // captures the fixture, so pools using it must not outlive the test; here they are locals
        // of the test bodies.
        return [this](int& length) {
            ++key_calls_;
            length = static_cast<int>(kKey.size());
            return kKey.c_str();
        };
    }

    qmd_test::TempDir dir_;
    std::string path_;
    // Raised while lend() holds the pool mutex, so a plain int also serves the test with several
    // threads.
    int key_calls_ = 0;
};

TEST_F(ContainerTest, LendsAndPoolsObjects) {
    CountingPool pool(key_provider());
    open(pool, path_);
    auto first = lend(pool);
    ASSERT_TRUE(first);
    EXPECT_EQ(key_calls_, 1);
    auto second = lend(pool);  // the pool is empty while the first is out
    ASSERT_TRUE(second);
    EXPECT_EQ(pool.created, 2);

    std::string value;
    EXPECT_EQ(first->read(3, &value), SQLITE_ROW);
    EXPECT_EQ(value, "value-3");
    pool.putback_databaseptr(first);
    pool.putback_databaseptr(second);
    EXPECT_EQ(pool.idle_count(), 2u);

    auto again = lend(pool);
    ASSERT_TRUE(again);
    // Reuse makes no new object and asks for no key: both counts stay at 2 after a third loan.
    EXPECT_EQ(pool.created, 2);
    EXPECT_EQ(key_calls_, 2);
    EXPECT_EQ(again->read(4, &value), SQLITE_ROW);
    EXPECT_EQ(value, "value-4");
    pool.putback_databaseptr(again);
    EXPECT_EQ(pool.idle_count(), 2u);
}

TEST_F(ContainerTest, FailsToLendWhatCannotOpen) {
    // Braces are needed here. With parentheses this line would declare a function instead of a
    // pool.
    ReaderPool unkeyed{qmd_test::KeyProvider()};
    open(unkeyed, path_);
    EXPECT_FALSE(lend(unkeyed));  // no key: the statement cannot be prepared
    // An encrypted file opens without a key, and the failure shows up at the first read as 26,
    // SQLITE_NOTADB.
    EXPECT_TRUE(qmd_test::log_contains("fetch_databaseptr error[26]"));

    ReaderPool nowhere(key_provider());
    open(nowhere, dir_.file("missing/pool.db"));
    EXPECT_FALSE(lend(nowhere));
    EXPECT_TRUE(qmd_test::log_contains("fetch_databaseptr error[14]"));
    // An object that failed to open must not be kept, or a later borrower would be given it.
    EXPECT_EQ(nowhere.idle_count(), 0u);

    ReaderPool closed(key_provider());
    EXPECT_FALSE(lend(closed));  // no path
    EXPECT_TRUE(qmd_test::log_contains("ASSERT FAIL @ base/database_container("));
}

// create_object() that makes nothing, or throws.
class BrokenPool : public ReaderPool {
public:
    BrokenPool(const qmd_test::KeyProvider& keys, bool throws) : ReaderPool(keys), throws_(throws) {}
    // Covers both ways a subclass can fail to deliver, an empty pointer and an exception. The pool
    // has to treat them alike.
    boost::shared_ptr<PooledReader> create_object() override {
        if (throws_) throw std::runtime_error("no object");
        return boost::shared_ptr<PooledReader>();
    }

private:
    bool throws_;
};

TEST_F(ContainerTest, AnObjectThatCannotBeMadeCountsAsOne) {
    for (bool throws : {false, true}) {
        // The log keeps growing, so without clearing it the second round would count two lines
        // instead of one.
        qmd_test::clear_log();
        BrokenPool pool(key_provider(), throws);
        open(pool, path_);
        EXPECT_FALSE(lend(pool)) << throws;
        EXPECT_EQ(qmd_test::count_log_lines("fetch_databaseptr error[1]"), 1) << throws;
    }
}

TEST_F(ContainerTest, AKeyProviderThatThrowsFailsTheLoan) {
    // The return type is spelled out because a body that just throws would otherwise be deduced to
    // return void.
    ReaderPool pool([](int&) -> const char* { throw std::runtime_error("no key"); });
    open(pool, path_);
    EXPECT_FALSE(lend(pool));
    EXPECT_EQ(qmd_test::count_log_lines("fetch_databaseptr error[1]"), 1);
    EXPECT_EQ(pool.idle_count(), 0u);
}

TEST_F(ContainerTest, ReturnAfterUninitializeCloses) {
    ReaderPool pool(key_provider());
    open(pool, path_);
    // Two loans are taken so that one object is idle and the other still out when the pool closes,
    // as the two are closed at different times.
    auto idle = lend(pool);
    auto out = lend(pool);
    ASSERT_TRUE(idle && out);
    pool.putback_databaseptr(idle);

    EXPECT_EQ(pool.uninitialize(), 0);
    EXPECT_FALSE(pool.is_open());
    EXPECT_EQ(pool.get_path(), "");
    EXPECT_EQ(pool.idle_count(), 0u);
    EXPECT_EQ(idle->get_db_handle(), nullptr);  // idle objects closed at once

    // The pool leaves a lent object open because its borrower may be using it. Closing happens on
    // return, and the object is not added to the idle list.
    ASSERT_NE(out->get_db_handle(), nullptr);
    pool.putback_databaseptr(out);
    EXPECT_EQ(out->get_db_handle(), nullptr);
    EXPECT_EQ(pool.idle_count(), 0u);
    EXPECT_FALSE(lend(pool));
}

TEST_F(ContainerTest, ReturningNothingIsRefused) {
    ReaderPool pool(key_provider());
    open(pool, path_);
    pool.putback_databaseptr(boost::shared_ptr<PooledReader>());
    EXPECT_TRUE(qmd_test::log_contains("ASSERT FAIL @ base/database_container("));
    EXPECT_EQ(pool.idle_count(), 0u);

    // This object is not empty but its borrower has closed it, so it has no connection left to put
    // back. It takes a different path from the null pointer above and logs another message.
    auto closed = lend(pool);
    closed->close();
    pool.putback_databaseptr(closed);
    EXPECT_TRUE(qmd_test::log_contains("putback_databaseptr conn is null"));
}

// Steps an endless query on a lent object; calls |started| from inside it.
int run_endless_query(PooledReader& reader, std::promise<void>* started) {
    sqlite3* db = reader.get_db_handle();
    // Adds an SQL function to this one connection, with the promise as its user data, so the query
    // itself can report that it is running.
    sqlite3_create_function(
        db, "started", 0, SQLITE_UTF8, started,
        [](sqlite3_context* ctx, int, sqlite3_value**) {
            auto* p = static_cast<std::promise<void>*>(sqlite3_user_data(ctx));
            if (p != nullptr) {
                // A promise can be set just once. That holds because started() stands in the first
                // part of the recursive query, which runs a single time, and not in the repeated
                // part.
                p->set_value();
                sqlite3_result_int(ctx, 1);
            }
        },
        nullptr, nullptr);
    qmd_test::db::SqliteStatement endless(reader.connection());
    // The recursion has no limit and count(*) must see all rows before it gives one, so exec()
    // does not return until the query is interrupted.
    if (endless.prepare("WITH RECURSIVE c(x) AS (SELECT started() UNION ALL SELECT x + 1 FROM c) "
                        "SELECT count(*) AS n FROM c") != SQLITE_OK) {
        return -1;
    }
    return endless.exec();
}

TEST_F(ContainerTest, UninitializeInterruptsARunningStatement) {
    ReaderPool pool(key_provider());
    open(pool, path_);
    auto reader = lend(pool);
    ASSERT_TRUE(reader);
    std::promise<void> started;
    auto result = std::async(std::launch::async, [&] { return run_endless_query(*reader, &started); });
    // Waiting here makes sure that uninitialize() meets a query in progress and not one that has
    // yet to start.
    started.get_future().wait();
    pool.uninitialize();
    // The worker must finish before the object is returned. With its statement still open, SQLite
    // would refuse to close the connection.
    EXPECT_EQ(result.get(), SQLITE_INTERRUPT);
    pool.putback_databaseptr(reader);
    EXPECT_EQ(reader->get_db_handle(), nullptr);
}

TEST_F(ContainerTest, ALentObjectSurvivesItsContainer) {
    boost::shared_ptr<PooledReader> reader;
    {
        // Destroying the pool must clear the open flag but not free it, since the reader's
        // progress handler looks at it in later queries.
        ReaderPool pool(key_provider());
        open(pool, path_);
        reader = lend(pool);
        ASSERT_TRUE(reader);
    }
    // The progress handler still reads a live flag, now clear.
    std::string value;
    EXPECT_EQ(reader->read(1, &value), SQLITE_INTERRUPT);
}

TEST_F(ContainerTest, ReturnedObjectsRunWithoutTheProgressHandler) {
    ReaderPool pool(key_provider());
    open(pool, path_);
    auto reader = lend(pool);
    ASSERT_TRUE(reader);
    auto kept = reader;  // a copy held past the return
    pool.putback_databaseptr(reader);
    // For a lent object a cleared flag ends the read with SQLITE_INTERRUPT. This read succeeds
    // because returning the object removed the handler.
    pool.set_open_flag(false);
    std::string value;
    EXPECT_EQ(kept->read(2, &value), SQLITE_ROW);
}

TEST_F(ContainerTest, ParallelBorrowersEachGetTheirOwnConnection) {
    ReaderPool pool(key_provider());
    open(pool, path_);
    constexpr int kThreads = 4;
    constexpr int kReads = 50;
    std::vector<std::future<int>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [&pool, t] {
            int ok = 0;
            for (int i = 0; i < kReads; ++i) {
                auto reader = lend(pool);
                // A failed loan is skipped and not counted, so the worker's total falls below
                // kReads and the check on the main thread fails.
                if (!reader) continue;
                std::string value;
                // Keeps ids within the ten rows: thread 3 at step 49 gives 1 + 52 % 10 = 3.
                const int id = 1 + (t + i) % 10;
                if (reader->read(id, &value) == SQLITE_ROW && value == "value-" + std::to_string(id)) ++ok;
                pool.putback_databaseptr(reader);
            }
            return ok;
        }));
    }
    for (auto& w : workers) EXPECT_EQ(w.get(), kReads);
    EXPECT_GE(pool.idle_count(), 1u);
    // Objects are made only when none is idle, and at most four are out at once, so no more than
    // four can end up in the pool.
    EXPECT_LE(pool.idle_count(), static_cast<size_t>(kThreads));
}

}  // namespace
