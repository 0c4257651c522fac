// What the plugin databases cost the client: plugin_sdk_init with a built-in
// and a user database in place, against one keyed open of such a file in
// the same run (the key derivation dominates both), and a write of 200
// records.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "base/database_connection.h"
#include "base/message_loop_manager.h"
#include "framework/configmanager/plugin_config_cache_impl.h"
#include "plugin_system/plugin_system.h"
#include "service_settings.h"
#include "tests/support/plugin_records.h"
#include "tests/support/sdk_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = boost::filesystem;
namespace plugin = com::pluginsystem::plugin;
using boost::property_tree::ptree;

const std::string kKey = com::pluginsystem::settings::kPluginDatabaseKey;

// Ids run from 1 to count, so they are distinct within a list, but two lists share their ids.
std::vector<ptree> records(int count) {
    std::vector<ptree> list;
    for (int id = 1; id <= count; ++id)
        list.push_back(qmd_test::make_record(id, 1, qmd_test::ext_info({{"Resource:plugins/", "lib.so"}})));
    return list;
}

// The directory is passed with its trailing slash, as the callers add it. The database is
// uninitialized before returning, so that the timed code opens the file afresh.
void write_database(const std::string& dir, int count) {
    fs::create_directories(dir);
    plugin::PluginConfigCacheImpl database({});
    database.open(dir.c_str(), kKey);
    database.AddItems(records(count));
    database.uninitialize();
}

// Milliseconds of one keyed open that reads the file's first page.
double keyed_open_ms(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    boost::shared_ptr<com::pluginsystem::base::database::SqliteConnection> connection(
        new com::pluginsystem::base::database::SqliteConnection());
    connection->initialize(true, path.c_str(), kKey.c_str(), static_cast<int>(kKey.size()));
    // SQLite reads the file lazily, so an open alone may not touch it. Querying the schema table
    // forces the first page to be read and the key to be put to use.
    connection->execute_sql("SELECT count(*) FROM sqlite_master");
    connection->close();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_PluginSdkInitWithBothDatabases(benchmark::State& state) {
    qmd_test::TempDir dir;
    write_database(dir.file("res") + "/", 4);
    write_database(dir.file("cache") + "/resources/", 4);
    const std::string param = qmd_test::init_param(dir);
    std::vector<double> opens;
    // Five opens, sorted, with the element at 5 / 2 = 2 taken: the median, so one slow open, such
    // as a first one with cold caches, does not shift the yardstick.
    for (int i = 0; i < 5; ++i) opens.push_back(keyed_open_ms(dir.file("res") + "/KorvaneModuleList.db"));
    std::sort(opens.begin(), opens.end());
    const double one_open = opens[opens.size() / 2];

    double total_ms = 0;
    for (auto _ : state) {
        // Timed by hand as well, because the ratio to one keyed open needs the total as a number
        // here.
        const auto start = std::chrono::steady_clock::now();
        if (plugin_sdk_init(param.c_str(), nullptr, nullptr, nullptr) != 0) {
            state.SkipWithError("init failed");
            break;
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Each init must start from an uninitialized SDK, but the teardown is not part of what is
        // measured.
        state.PauseTiming();
        plugin_sdk_uninit();
        state.ResumeTiming();
    }
    state.counters["keyed_open_ms"] = one_open;
    // After a failed init there may be no iterations to divide by.
    if (state.iterations() > 0) {
        state.counters["init_ms"] = total_ms / static_cast<double>(state.iterations());
        // For example, 500 ms over 10 iterations is 50 ms an init; with a keyed open of 20 ms the
        // counter shows 2.5.
        state.counters["init_per_keyed_open"] = total_ms / static_cast<double>(state.iterations()) / one_open;
    }
}
BENCHMARK(BM_PluginSdkInitWithBothDatabases)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_AddItems200(benchmark::State& state) {
    qmd_test::TempDir dir;
    const std::string db_dir = dir.file("db") + "/";
    fs::create_directories(db_dir);
    // The returned pointer is into kKey, which lives as long as the program, so it stays valid
    // after the callback returns.
    plugin::PluginConfigCacheImpl database([](int& length) {
        length = static_cast<int>(kKey.size());
        return kKey.c_str();
    });
    if (database.open(db_dir.c_str(), kKey) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    // Built once outside the loop, so only AddItems is timed. Every iteration passes the same 200
    // ids to the same open database.
    const std::vector<ptree> batch = records(200);
    for (auto _ : state) {
        if (database.AddItems(batch) != 0) {
            state.SkipWithError("AddItems failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 200);
    database.uninitialize();
}
BENCHMARK(BM_AddItems200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
