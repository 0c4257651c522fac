// Keyed open (key derivation on the first read) against a pooled read
// (lend, one indexed select, return) on the same encrypted file.
#include <benchmark/benchmark.h>

#include <string>

#include "tests/support/db_util.h"
#include "tests/support/pooled_reader.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kKey = "0123456789ABCDEF0123456789ABCDEF";
constexpr int kRows = 1000;

struct Fixture {
    Fixture() : path(dir.file("bench.db")) { qmd_test::create_kv_file(path, kKey, kRows); }
    qmd_test::TempDir dir;
    std::string path;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_KeyedOpen(benchmark::State& state) {
    const std::string& path = fixture().path;
    int id = 0;
    for (auto _ : state) {
        qmd_test::PooledReader reader;
        if (reader.initialize(path.c_str(), kKey.c_str(), static_cast<int>(kKey.size())) != SQLITE_OK) {
            state.SkipWithError("open failed");
            break;
        }
        std::string value;
        if (reader.read(1 + id++ % kRows, &value) != SQLITE_ROW) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(value);
        reader.close();
    }
}
BENCHMARK(BM_KeyedOpen)->Unit(benchmark::kMillisecond);

void BM_PooledRead(benchmark::State& state) {
    const std::string& path = fixture().path;
    qmd_test::ReaderPool pool([](int& length) {
        length = static_cast<int>(kKey.size());
        return kKey.c_str();
    });
    pool.set_open_flag(true);
    pool.set_path(path);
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
