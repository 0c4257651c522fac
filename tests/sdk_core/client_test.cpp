// The desktop client's view: libqmd loaded with dlopen, the nine functions
// resolved by name, driven from several threads.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "plugin_system/plugin_system.h"
#include "tests/support/sdk_client.h"
#include "tests/support/sdk_fixture.h"
#include "tests/support/temp_dir.h"

using qmd_test::Captured;

namespace {

const qmd_test::SdkExports& g_sdk = qmd_test::client_library().exports();

class ClientTest : public qmd_test::SdkLibraryTest {
protected:
    static void SetUpTestSuite() { open_library(QMD_LIBRARY_PATH); }

    int init(const std::string& param, PluginSDKLogCallback log = &Captured::on_log) {
        return g_sdk.init(param.c_str(), log, &Captured::on_statistic, &Captured::on_event);
    }
    std::string param(const std::string& drop_key = "") { return qmd_test::init_param(dir_, drop_key); }

    bool flush_logs() { return qmd_test::flush_logs(g_sdk); }
};

using qmd_test::count_alive;
using qmd_test::thread_ids;

// Runs |body| on a thread with a 1 MiB stack, as a client's worker may have.
void on_small_stack(const std::function<void()>& body) {
    boost::thread::attributes attributes;
    attributes.set_stack_size(1 << 20);
    boost::thread thread(attributes, body);
    thread.join();
}

const char kLogin[] = R"({"uk":"1","cookies":["c=1"],"sign_key":"eA==","qrts":"q"})";
const char kCommon[] = R"({"channel":"ch","client_type":"1"})";

}  // namespace

TEST_F(ClientTest, EachExportBeforeDuringAndAfterInitialisation) {
    struct Case {
        const char* name;
        std::function<int()> call;
        int before, during, after;
    };
    uint64_t service = 0;
    std::string bundle = "untouched";
    const Case cases[] = {
        {"set_domain", [] { return g_sdk.set_domain("127.0.0.1"); }, 4, 0, 4},
        {"set_domain(null)", [] { return g_sdk.set_domain(nullptr); }, 6, 6, 6},
        // The web URL manager refuses it (6); the export still reports 0.
        {"set_domain(empty)", [] { return g_sdk.set_domain(""); }, 4, 0, 4},
        {"set_common_param", [] { return g_sdk.set_common_param(kCommon); }, 4, 0, 4},
        {"set_common_param(null)", [] { return g_sdk.set_common_param(nullptr); }, 6, 6, 6},
        {"login", [] { return g_sdk.login(kLogin); }, 4, 0, 4},
        {"login(null)", [] { return g_sdk.login(nullptr); }, 6, 6, 6},
        {"logout", [] { return g_sdk.logout(); }, 4, 0, 4},
        // No record is known.
        {"get_plugin_service", [&] { return g_sdk.get_plugin_service(1000, &service); }, 4, 6, 4},
        {"get_plugin_service(null)", [] { return g_sdk.get_plugin_service(1000, nullptr); }, 6, 6, 6},
        {"get_offline_bundle_path", [&] { return g_sdk.get_offline_bundle_path(1000, &bundle); }, 4, 6, 4},
        {"get_offline_bundle_path(null)", [] { return g_sdk.get_offline_bundle_path(1000, nullptr); }, 6, 6, 6},
        {"init(null)", [] { return g_sdk.init(nullptr, nullptr, nullptr, nullptr); }, 6, 6, 6},
    };
    EXPECT_STREQ(g_sdk.get_version(), "1.0.0.1");
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.before) << c.name << " before init";
    ASSERT_EQ(init(param()), 0);
    EXPECT_STREQ(g_sdk.get_version(), "1.0.0.1");
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.during) << c.name << " while initialised";
    ASSERT_EQ(g_sdk.uninit(), 0);
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.after) << c.name << " after uninit";
    EXPECT_STREQ(g_sdk.get_version(), "1.0.0.1");
    EXPECT_EQ(service, 0u);
    EXPECT_EQ(bundle, "untouched");
}

TEST_F(ClientTest, InitTwiceThenUninitTearsTheCoreDownButKeepsTheLoops) {
    // A sanitizer's helper thread appears with the first thread started.
    std::thread([] {}).join();
    const std::set<std::string> before = thread_ids();
    ASSERT_EQ(init(param()), 0);
    std::set<std::string> started;
    for (const std::string& id : thread_ids())
        if (!before.count(id)) started.insert(id);
    ASSERT_GE(started.size(), 3u) << "the three message loops";

    ASSERT_EQ(init(R"({"ignored":"a second text"})"), 0);
    ASSERT_EQ(g_sdk.uninit(), 0);
    EXPECT_EQ(g_sdk.login(kLogin), 4) << "the first uninit tears the core down";
    EXPECT_GE(count_alive(started), 3u) << "the loops run until every init is matched";

    ASSERT_EQ(g_sdk.uninit(), 0);
    EXPECT_TRUE(qmd_test::all_ended(started));
    EXPECT_EQ(g_sdk.uninit(), 0) << "an unmatched uninit is harmless";
    ASSERT_EQ(init(param()), 0) << "and a later init starts normally";
    EXPECT_EQ(g_sdk.login(kLogin), 0);
    EXPECT_TRUE(flush_logs()) << "lines flow again after a restart";
    ASSERT_EQ(g_sdk.uninit(), 0);
}

TEST_F(ClientTest, MissingAppCacheDirFailsWithItsLinesThenACorrectedInitSucceeds) {
    EXPECT_EQ(init(param("app_cache_dir")), 4);
    EXPECT_TRUE(Captured::get().wait_for_log("64 FilePathManager::initialize app_cache_dir not found"));
    EXPECT_TRUE(Captured::get().wait_for_log("64 initialize error=6"));
    EXPECT_EQ(g_sdk.login(kLogin), 4);

    ASSERT_EQ(init(param()), 0);
    EXPECT_EQ(g_sdk.login(kLogin), 0);
    // Both inits counted the loops.
    ASSERT_EQ(g_sdk.uninit(), 0);
    ASSERT_EQ(g_sdk.uninit(), 0);
}

// A misspelt key would leave its setting at the default without a word:
// each key no reader takes is named at level 48; the known ones are not.
TEST_F(ClientTest, UnknownInitKeyIsLoggedByName) {
    qmd_test::InitSettings settings = {{"enable_plugins_update", "false"},
                                       {"enable_plugin_update", "false"},
                                       {"module_dir_name", "resources"},
                                       {"enable_remote_process", "true"},
                                       {"enable_elevate", "false"},
                                       {"max_crash_count_to_disable_report", "3"},
                                       {"enable_close_remote_process", "true"},
                                       {"max_crash_count_to_close_remote_process", "5"},
                                       {"enable_p2p_download_callback_radio", "0"}};
    ASSERT_EQ(init(qmd_test::init_param_with(dir_, settings)), 0);
    ASSERT_TRUE(flush_logs());
    const std::string prefix = "48 AppLogicCenter::initialize unknown key[";
    std::vector<std::string> named;
    for (const std::string& line : Captured::get().logs())
        if (line.rfind(prefix, 0) == 0) named.push_back(line);
    EXPECT_EQ(named, std::vector<std::string>{prefix + "enable_plugins_update] ignored"});
    ASSERT_EQ(g_sdk.uninit(), 0);
}

TEST_F(ClientTest, NullLogCallbackDeliversNoLine) {
    ASSERT_EQ(init(param(), nullptr), 0);
    g_sdk.set_common_param("{silenced");
    g_sdk.login("{silenced");
    g_sdk.set_domain("127.0.0.1");
    // Switch logging on again only to learn that nothing came before.
    ASSERT_EQ(init(param()), 0);
    ASSERT_TRUE(flush_logs());
    // Only the marker's own lines: its domain and the pinned hosts it finds
    // already registered.
    const std::vector<std::string> lines = Captured::get().logs();
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.find("marker-") != std::string::npos || line.find("] already exist") != std::string::npos)
            << line;
        EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
    }
    EXPECT_TRUE(Captured::contains(lines, "WebUrlManager::set_domain[marker-"));
    EXPECT_TRUE(Captured::get().statistics().empty());
    ASSERT_EQ(g_sdk.uninit(), 0);
    ASSERT_EQ(g_sdk.uninit(), 0);
}

TEST_F(ClientTest, ConcurrentExportsDuringUninit) {
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    auto client = [&](int seed) {
        uint64_t service = 0;
        std::string bundle;
        while (!stop) {
            const int results[] = {
                g_sdk.login(kLogin),
                g_sdk.set_common_param(kCommon),
                g_sdk.set_domain("127.0.0.1"),
                g_sdk.get_plugin_service(seed % 2 ? 1000 : 3, &service),
                g_sdk.get_offline_bundle_path(1004, &bundle),
                g_sdk.logout(),
            };
            for (int r : results)
                if (r != 0 && r != 4 && r != 6 && r != 1000) ++unexpected;
        }
    };
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(init(param()), 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back(client, i);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(g_sdk.uninit(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        for (std::thread& t : threads) t.join();
        stop = false;
    }
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(g_sdk.login(kLogin), 4);
}

// Well-formed but nested far deeper than any document of the library: each
// text is refused with its export's error, and the client lives on.
TEST_F(ClientTest, DeeplyNestedTextsAreRefusedWithTheirErrors) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    on_small_stack([&] { EXPECT_EQ(init(deep), 4); });
    EXPECT_TRUE(Captured::get().wait_for_log("64 convert_string_to_ptree parse data exception[200000 bytes]["));
    EXPECT_TRUE(Captured::get().wait_for_log("64 FilePathManager::initialize app_cache_dir not found"));

    ASSERT_EQ(init(param()), 0);
    struct Case {
        const char* name;
        int (*call)(const char*);
        const char* line;
    };
    const Case cases[] = {
        {"login", g_sdk.login, "64 WebUrlManager::init_internal_state param invalid (invalid JSON, 200000 bytes)"},
        {"set_common_param", g_sdk.set_common_param,
         "64 WebUrlManager::set_common_param param invalid (invalid JSON, 200000 bytes)"},
    };
    for (const Case& c : cases) {
        on_small_stack([&] { EXPECT_EQ(c.call(deep.c_str()), 0) << c.name; });
        EXPECT_TRUE(Captured::get().wait_for_log(c.line)) << c.name;
    }
    EXPECT_EQ(g_sdk.login(kLogin), 0);
    ASSERT_EQ(g_sdk.uninit(), 0);
    ASSERT_EQ(g_sdk.uninit(), 0);
}

// A log callback that throws: the lines still reach it, the library stays
// responsive, and what the callback threw never comes back to it as a line
// of its own (each such line would throw again, without end).
TEST_F(ClientTest, ThrowingLogCallbackIsNeverToldOfItsOwnThrow) {
    const auto throwing = [](PluginSDKLogClass level, const char* text, int length) {
        Captured::on_log(level, text, length);
        throw std::runtime_error("client log callback failed");
    };
    ASSERT_EQ(init(param(), throwing), 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(g_sdk.login(kLogin), 0);
    EXPECT_TRUE(flush_logs());
    EXPECT_TRUE(flush_logs()) << "still delivering";
    EXPECT_EQ(Captured::get().count_logs("client log callback failed"), 0u);
    ASSERT_EQ(g_sdk.uninit(), 0);
}

// A client that exits without plugin_sdk_uninit while one of its threads is
// inside the library: exit's static destruction must not pull the
// library's state from under that thread. Each round is a fresh process.
TEST_F(ClientTest, ExitWhileAThreadIsInsideTheLibrary) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // LeakSanitizer's exit-time scan cannot stop threads that keep running
    // through exit; the children run without it.
    const char* const asan_options = std::getenv("ASAN_OPTIONS");
    const std::string kept = asan_options ? asan_options : "";
    setenv("ASAN_OPTIONS", (kept + (kept.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    // One database per round is enough here; each keyed open costs a key derivation.
    const std::string text = "{\"enable_plugin_update\":false," + param().substr(1);
    for (int round = 0; round < 20; ++round) {
        EXPECT_EXIT(
            {
                // The test's own capture is a static of this program, gone at exit.
                const auto ignore = [](PluginSDKLogClass, const char*, int) {};
                if (g_sdk.init(text.c_str(), ignore, nullptr, nullptr) != 0) std::_Exit(3);
                std::atomic<bool> inside{false};
                std::thread([&inside] {
                    for (;;) {
                        g_sdk.login(kLogin);
                        inside = true;
                        g_sdk.set_domain("127.0.0.1");
                    }
                }).detach();
                while (!inside) std::this_thread::yield();
                boost::filesystem::remove_all(dir_.path());
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << "round " << round;
    }
    if (asan_options)
        setenv("ASAN_OPTIONS", kept.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}
