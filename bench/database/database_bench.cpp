// A pooled read (lend, one indexed select, return) against its floor, the same
// select on one already-open keyed connection with a prepared statement and
// plain SQLite calls; and the keyed open (key derivation on the first read)
// on the same encrypted file.
#include <benchmark/benchmark.h>

#include <string>

#include "tests/support/db_util.h"
#include "tests/support/pooled_reader.h"
#include "tests/support/temp_dir.h"

namespace {

// The file is created with this key and every benchmark opens it with the same one, so the two
// uses must stay in step.
const std::string kKey = "0123456789ABCDEF0123456789ABCDEF";
constexpr int kRows = 1000;

struct Fixture {
    // The path is built from the directory, so the directory has to be declared first: members are
    // initialised in order of declaration.
    Fixture() : path(dir.file("bench.db")) { qmd_test::create_kv_file(path, kKey, kRows); }
    qmd_test::TempDir dir;
    std::string path;
};

Fixture& fixture() {
    // Built by whichever benchmark asks first and then shared. Each one asks before its timed
    // loop, so creating the file is not measured.
    static Fixture f;
    return f;
}

void BM_KeyedOpen(benchmark::State& state) {
    const std::string& path = fixture().path;
    int id = 0;
    for (auto _ : state) {
        // A new reader each time makes every iteration pay for open, first read and close.
        qmd_test::PooledReader reader;
        if (reader.initialize(path.c_str(), kKey.c_str(), static_cast<int>(kKey.size())) != SQLITE_OK) {
            state.SkipWithError("open failed");
            break;
        }
        std::string value;
        // The remainder binds before the addition, so ids run from 1 to 1000 and start again: id
        // 999 reads row 1000, id 1000 reads row 1.
        if (reader.read(1 + id++ % kRows, &value) != SQLITE_ROW) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(value);
        reader.close();
    }
}
BENCHMARK(BM_KeyedOpen)->Unit(benchmark::kMillisecond);

void BM_PlainRead(benchmark::State& state) {
    int rc = SQLITE_OK;
    const auto connection = qmd_test::open_connection(fixture().path, kKey, &rc);
    sqlite3* handle = connection->get_db_handle();
    sqlite3_stmt* select = nullptr;
    // The statement is prepared only if the open succeeded, and once for all iterations, so the
    // loop times bind, step, copy and reset alone.
    if (rc != SQLITE_OK ||
        sqlite3_prepare_v2(handle, "SELECT value FROM kv WHERE id = ?", -1, &select, nullptr) != SQLITE_OK) {
        state.SkipWithError("open failed");
        return;
    }
    int id = 0;
    for (auto _ : state) {
        sqlite3_bind_int(select, 1, 1 + id++ % kRows);
        std::string value;
        rc = sqlite3_step(select);
        if (rc == SQLITE_ROW) {
            // The text belongs to the statement and is valid only until the reset, so it is copied
            // out first.
            value.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                         static_cast<size_t>(sqlite3_column_bytes(select, 0)));
        }
        // Reset comes before the result check because SQLite refuses to bind to a statement that
        // is still being stepped.
        sqlite3_reset(select);
        if (rc != SQLITE_ROW) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    // A failed read breaks out of the loop and gets here too, so the statement is finalized while
    // the connection is still held.
    sqlite3_finalize(select);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond);

void BM_PooledRead(benchmark::State& state) {
    const std::string& path = fixture().path;
    // The pool asks this callback for the key and its length; the pointer stays valid because the
    // key is a namespace-level constant.
    qmd_test::ReaderPool pool([](int& length) {
        length = static_cast<int>(kKey.size());
        return kKey.c_str();
    });
    pool.set_open_flag(true);
    pool.set_path(path);
    // Takes a connection while holding the pool's own mutex, so the lock is part of the timed
    // cost. An empty pointer means nothing could be lent.
    auto lend = [&pool] {
        boost::lock_guard<boost::recursive_mutex> lock(pool.mutex());
        return pool.fetch_databaseptr();
    };
    // One loan before timing: the steady state reuses that connection.
    if (auto first = lend()) {
        pool.putback_databaseptr(first);
    } else {
        state.SkipWithError("lend failed");
        return;
    }
    int id = 0;
    for (auto _ : state) {
        boost::shared_ptr<qmd_test::PooledReader> reader = lend();
        if (!reader) {
            state.SkipWithError("lend failed");
            break;
        }
        std::string value;
        const int rc = reader->read(1 + id++ % kRows, &value);
        // Given back before the result is checked, so a failed read does not leave the connection
        // on loan.
        pool.putback_databaseptr(reader);
        if (rc != SQLITE_ROW) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    pool.uninitialize();
}
BENCHMARK(BM_PooledRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
