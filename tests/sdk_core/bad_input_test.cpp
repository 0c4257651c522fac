// Bad input at the C interface, as the desktop client can give it: texts of
// every shape, plugin types out of range or without a host, calls from
// inside the client's own callbacks and plugin_sdk_uninit racing from
// several threads. Every case ends with a clear code and line, and without
// a crash, hang or leak.
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "base/md5_util.h"
#include "plugin_system/plugin_system.h"
#include "tests/support/hang_guard.h"
#include "tests/support/plugin_database.h"
#include "tests/support/plugin_records.h"
#include "tests/support/process_holdings.h"
#include "tests/support/sdk_client.h"
#include "tests/support/sdk_fixture.h"
#include "tests/support/temp_dir.h"

using qmd_test::Captured;

namespace {

const qmd_test::SdkExports& g_sdk = qmd_test::client_library().exports();

const char kLogin[] = R"({"uk":"7","cookies":["c=1"],"sign_key":"eA==","qrts":"q"})";

class BadInputTest : public qmd_test::SdkLibraryTest {
protected:
    static void SetUpTestSuite() { open_library(QMD_LIBRARY_PATH); }
    void SetUp() override {
        SdkLibraryTest::SetUp();
        // A sanitizer's helper thread appears with the first thread started.
        std::thread([] {}).join();
        threads_before_ = qmd_test::thread_ids();
    }
    void TearDown() override {
        // Whatever a case left running stops, and nothing it started lives on.
        while (g_sdk.login(kLogin) != 4) g_sdk.uninit();
        for (int i = 0; i < 8; ++i) g_sdk.uninit();
        EXPECT_TRUE(qmd_test::wait_until([&] { return started_threads().empty(); })) << "threads left running";
    }

    int init(PluginSDKLogCallback log = &Captured::on_log) {
        return g_sdk.init(param().c_str(), log, &Captured::on_statistic, &Captured::on_event);
    }
    std::string param() { return qmd_test::init_param(dir_); }
    std::set<std::string> started_threads() {
        std::set<std::string> started;
        for (const std::string& id : qmd_test::thread_ids())
            if (!threads_before_.count(id)) started.insert(id);
        return started;
    }

    std::set<std::string> threads_before_;
};

std::string nested(int levels, const std::string& inside) {
    return std::string(levels, '[') + inside + std::string(levels, ']');
}

const size_t kHuge = 10u << 20;

// Positive plugin types: the kinds the factory registry knows, and types it
// does not (1001 is the update agent's library, which no host serves).
struct PluginType {
    int type;
    bool hosted;
};
const PluginType kPositiveTypes[] = {
    {3, true},  {1000, true}, {1003, true},  {1004, true},  {1, false},    {2, false},
    {4, false}, {999, false}, {1001, false}, {1002, false}, {1005, false}, {INT_MAX, false},
};

}  // namespace

// Each text goes to the login and common-parameter exports. Both return 0
// whatever the web URL manager makes of it, so the line tells whether the
// text was refused; an accepted text leaves no such line behind.
TEST_F(BadInputTest, TextsOfEveryShapeAreRefusedOrTakenWithTheirLines) {
    const std::string huge_value(kHuge / 5, 'v');  // five of them: 10 MB of text
    struct Case {
        const char* name;
        std::string text;
        const char* login_line;   // empty: accepted
        const char* common_line;  // empty: accepted
    };
    const Case cases[] = {
        {"unterminated object", R"({"uk":"1")", "param invalid (invalid JSON, ", "param invalid (invalid JSON, "},
        {"text after the object", R"({"uk":"1"} x)", "param invalid (invalid JSON, ", "param invalid (invalid JSON, "},
        {"bare word", "nul", "param invalid (invalid JSON, ", "param invalid (invalid JSON, "},
        {"two texts", R"({}{})", "param invalid (invalid JSON, ", "param invalid (invalid JSON, "},
        {"a string, not an object", R"("text")", "ASSERT FAIL @ framework/weburl/web_url_manager(", ""},
        {"an array, not an object", "[1,2]", "ASSERT FAIL @ framework/weburl/web_url_manager(", ""},
        {"number of the wrong kind", R"({"uk":"","cookies":[],"client_type":1.5})", "param invalid (key[uk], ",
         "param invalid (key[client_type], "},
        {"number out of range", R"({"uk":"1","uid":1e400,"proxy_port":99999999999})", "param invalid (key[uid], ",
         "param invalid (key[proxy_port], "},
        {"malformed UTF-8 in values", "{\"uk\":\"1\",\"cookies\":[\"\xff\xfe\"],\"channel\":\"\xe2\x82\"}",
         "param invalid (invalid JSON, ", "param invalid (invalid JSON, "},
        {"malformed UTF-8 as a key", "{\"\xf8\x88\x80\x80\x80\":\"1\"}", "param invalid (invalid JSON, ",
         "param invalid (invalid JSON, "},
        // Well-formed sequences of code points that UTF-8 leaves out are
        // kept as the bytes given.
        {"overlong, surrogate and out-of-range UTF-8 forms",
         "{\"uk\":\"\xc0\xaf\",\"cookies\":[\"\xed\xa0\x80\"],\"sign_key\":\"eA==\",\"qrts\":\"\xf4\x90\x80\x80\","
         "\"channel\":\"\xc0\xaf\",\"ua\":\"\xed\xa0\x80\",\"devuid\":\"\xf4\x90\x80\x80\"}",
         "", ""},
        {"overlong UTF-8 as a key",
         "{\"\xc0\xaf\":\"1\",\"uk\":\"1\",\"cookies\":[],\"sign_key\":\"eA==\",\"qrts\":\"\"}", "", ""},
        {"invalid UTF-8 outside strings", "{\xff:1}", "param invalid (invalid JSON, ", "param invalid (invalid JSON, "},
        {"stray surrogate escape", R"({"uk":"\ud800","cookies":[],"sign_key":"x","qrts":"","channel":"\udc00"})",
         "param invalid (invalid JSON, ", "param invalid (invalid JSON, "},
        {"nested deeper than any document",
         R"({"uk":"1","cookies":)" + nested(65, "") + R"(,"sign_key":"x","qrts":"","channel":)" + nested(65, "1") + "}",
         "param invalid (invalid JSON, ", "param invalid (invalid JSON, "},
        {"nested values where texts belong", R"({"uk":{"a":[1]},"cookies":[[["c"]]],"sign_key":[],"qrts":{}})",
         "param invalid (key[uk], ", ""},
        {"10 MB values",
         R"({"uk":"1","cookies":[")" + huge_value + R"("],"sign_key":")" + huge_value + R"(","qrts":")" + huge_value +
             R"(","channel":")" + huge_value + R"(","ua":")" + huge_value + "\"}",
         "", ""},
        {"10 MB of whitespace around the object", std::string(kHuge, ' ') + kLogin + std::string(kHuge, '\n'), "", ""},
        {"10 MB that are not JSON", std::string(kHuge, 'x'), "param invalid (invalid JSON, 10485760 bytes)",
         "param invalid (invalid JSON, 10485760 bytes)"},
        {"10 MB of opening brackets", std::string(kHuge, '['), "param invalid (invalid JSON, 10485760 bytes)",
         "param invalid (invalid JSON, 10485760 bytes)"},
    };
    ASSERT_EQ(init(), 0);
    for (const Case& c : cases) {
        const std::pair<int (*)(const char*), const char*> exports[] = {{g_sdk.login, c.login_line},
                                                                        {g_sdk.set_common_param, c.common_line}};
        for (const auto& [call, line] : exports) {
            Captured::get().clear();
            EXPECT_EQ(call(c.text.c_str()), 0) << c.name;
            ASSERT_TRUE(qmd_test::flush_logs(g_sdk)) << c.name;
            const std::vector<std::string> logs = Captured::get().logs();
            if (*line) {
                EXPECT_TRUE(Captured::contains(logs, line)) << c.name << ": expected " << line;
            } else {
                // The configuration manager has its own lines (no update agent here).
                EXPECT_FALSE(Captured::contains(logs, "64 WebUrlManager::")) << c.name << ": " << logs.front();
                EXPECT_FALSE(Captured::contains(logs, "@ framework/weburl/")) << c.name << ": " << logs.front();
            }
            // Whatever the text held, no line hands it back to the client.
            for (const std::string& logged : logs) EXPECT_LT(logged.size(), 2100u) << c.name;
        }
    }
    // The library still works with the state those texts left behind.
    EXPECT_EQ(g_sdk.login(kLogin), 0);
    EXPECT_EQ(g_sdk.logout(), 0);
}

// The same shapes as the initialisation text, and as a service domain.
TEST_F(BadInputTest, InitialisationAndDomainTextsOfEveryShape) {
    const std::string good = param();
    const std::string body = good.substr(1, good.size() - 3);  // without the braces and the line feed
    struct Case {
        const char* name;
        std::string text;
        int code;
    };
    const Case cases[] = {
        {"empty", "", 4},
        {"unterminated", "{" + body, 4},
        {"an array", "[" + body + "]", 4},
        {"invalid UTF-8 outside strings", "{\xff," + body + "}", 4},
        {"nested too deep beside good keys", "{" + body + ",\"x\":" + nested(65, "") + "}", 4},
        // The first of two equal keys is the one read.
        {"an empty directory", "{\"app_cache_dir\":\"\"," + body + "}", 4},
        {"a directory that is an object", R"({"app_cache_dir":{"a":"b"},)" + body + "}", 4},
        {"malformed UTF-8 in a value", "{" + body + ",\"x\":\"\xe2\x82\"}", 4},
        {"overlong UTF-8 and a 10 MB value in unknown keys",
         "{" + body + ",\"\xc0\xaf\":\"\xed\xa0\x80\",\"pad\":\"" + std::string(kHuge, 'p') + "\"}", 0},
        {"settings of the wrong types",
         "{" + body + R"(,"enable_remote_process":"maybe","max_crash_count_to_disable_report":[1],)" +
             R"("enable_plugin_update":{"a":1},"module_dir_name":[])" + "}",
         0},
    };
    for (const Case& c : cases) {
        Captured::get().clear();
        EXPECT_EQ(g_sdk.init(c.text.c_str(), &Captured::on_log, nullptr, nullptr), c.code) << c.name;
        if (c.code == 0) {
            EXPECT_EQ(g_sdk.login(kLogin), 0) << c.name;
        } else {
            EXPECT_TRUE(Captured::get().wait_for_log("64 initialize error=")) << c.name;
            EXPECT_EQ(g_sdk.login(kLogin), 4) << c.name << ": not initialised";
        }
        // Each call counted the loops, failed or not.
        EXPECT_EQ(g_sdk.uninit(), 0) << c.name;
    }

    ASSERT_EQ(init(), 0);
    const std::string domains[] = {
        std::string(kHuge, 'd'), "\xff\xfe.\xc0\xaf", "127.0.0.1/../../x", "a b\r\nHost: 127.0.0.2", "%s%n%s%n",
    };
    for (const std::string& domain : domains) {
        Captured::get().clear();
        EXPECT_EQ(g_sdk.set_domain(domain.c_str()), 0);
        EXPECT_TRUE(Captured::get().wait_for_log("WebUrlManager::set_domain[" + domain.substr(0, 64)));
    }
    EXPECT_EQ(g_sdk.set_domain("127.0.0.1"), 0);
}

// Ids at or below 0 are refused before any lookup; the offline bundle path
// of a plugin that has no record is refused too. Neither touches *out.
TEST_F(BadInputTest, OutOfRangePluginTypesAreRefusedAndLeaveTheOutValue) {
    ASSERT_EQ(init(), 0);
    for (const int type : {INT_MIN, -1000, -1, 0}) {
        uint64_t service = 77;
        EXPECT_EQ(g_sdk.get_plugin_service(type, &service), 6) << type;
        EXPECT_EQ(service, 77u) << type;
    }
    for (const int type : {INT_MIN, -1, 0, 1, 2, 4, 999, 1001, 1002, 1005, INT_MAX}) {
        std::string bundle = "untouched";
        EXPECT_EQ(g_sdk.get_offline_bundle_path(type, &bundle), 6) << type;
        EXPECT_EQ(bundle, "untouched") << type;
    }
    EXPECT_EQ(g_sdk.uninit(), 0);
    uint64_t service = 77;
    EXPECT_EQ(g_sdk.get_plugin_service(INT_MIN, &service), 4) << "not initialised comes first";
}

// Positive types through the hosting path. Without a core: 4. Without a
// record: 6 from the configuration lookup, which comes before the factory
// registry, so known and unknown kinds answer alike. A null out pointer: 6
// in every state. The out value stays, nothing is remembered that changes
// the next answer, and no host process starts.
TEST_F(BadInputTest, PositivePluginTypesWithoutARecordAreRefusedAndLeaveTheOutValue) {
    struct Stage {
        const char* name;
        int code;
        const char* line;  // followed by the type and "] not found"; empty: no line expected
    };
    auto expect_refused = [](const Stage& stage) {
        for (const PluginType& t : kPositiveTypes) {
            Captured::get().clear();
            uint64_t service = 77;
            EXPECT_EQ(g_sdk.get_plugin_service(t.type, &service), stage.code) << stage.name << ", type " << t.type;
            EXPECT_EQ(service, 77u) << stage.name << ", type " << t.type;
            if (*stage.line) {
                EXPECT_TRUE(Captured::get().wait_for_log(stage.line + std::to_string(t.type) + "] not found"))
                    << stage.name << ", type " << t.type;
            }
            EXPECT_EQ(g_sdk.get_plugin_service(t.type, nullptr), 6) << stage.name << ", type " << t.type;
        }
        EXPECT_TRUE(qmd_test::child_pids("KorvaneHost").empty()) << stage.name;
    };
    const char* const kNotFound = "PluginConfigManager::get_plugin_config plugin id[";
    expect_refused({"before init", 4, ""});
    ASSERT_EQ(init(), 0);
    expect_refused({"without a record", 6, kNotFound});
    expect_refused({"asked again", 6, kNotFound});
    EXPECT_EQ(g_sdk.uninit(), 0);
    expect_refused({"after uninit", 4, ""});
}

// The same types, each with a built-in record whose entry file is in place
// with its md5. A null out pointer is refused before any load, so no host
// starts; a kind the factory registry does not know passes the record's
// checks and is refused with 6 where its host would be made.
TEST_F(BadInputTest, PositivePluginTypesWithARecordRefuseANullOutAndUnknownKinds) {
    const std::string library = dir_.file("res/plugins/libplugin.so");
    qmd_test::write_file(library, "not a library");
    std::vector<boost::property_tree::ptree> records;
    for (const PluginType& t : kPositiveTypes)
        records.push_back(qmd_test::make_record(
            t.type, 1,
            qmd_test::ext_info(
                {{"Resource:plugins/", "libplugin.so", com::pluginsystem::base::md5(qmd_test::read_file(library))}})));
    ASSERT_EQ(qmd_test::write_plugin_database(dir_.file("res/"), records), 0);
    ASSERT_EQ(init(), 0);
    for (const PluginType& t : kPositiveTypes) {
        std::string bundle;
        EXPECT_EQ(g_sdk.get_offline_bundle_path(t.type, &bundle), 0) << "the record is there: type " << t.type;
        EXPECT_EQ(bundle, library) << t.type;
        EXPECT_EQ(g_sdk.get_plugin_service(t.type, nullptr), 6) << t.type;
        if (t.hosted) continue;  // asked with an out value, it would start a host
        for (int round = 0; round < 2; ++round) {
            uint64_t service = 77;
            EXPECT_EQ(g_sdk.get_plugin_service(t.type, &service), 6) << t.type << ", round " << round;
            EXPECT_EQ(service, 77u) << t.type;
        }
    }
    ASSERT_TRUE(qmd_test::flush_logs(g_sdk));
    const std::vector<std::string> logs = Captured::get().logs();
    for (const char* refusal : {"get_plugin_config plugin id[", "load_plugin", "create_plugin_host plugin["})
        EXPECT_FALSE(Captured::contains(logs, refusal)) << refusal;
    EXPECT_TRUE(qmd_test::child_pids("KorvaneHost").empty());
}

namespace {

// What a log callback that calls back into the library saw.
struct Reentry {
    static void reset() {
        armed = false;
        done = false;
        results.clear();
        service = 77;
    }
    // On the first line after arming, calls every export from the logic loop.
    static void every_export(PluginSDKLogClass level, const char* text, int length) {
        Captured::on_log(level, text, length);
        if (!armed.exchange(false)) return;
        static std::string bundle = "untouched";
        results = {
            g_sdk.login(kLogin),
            g_sdk.set_common_param(R"({"channel":"in callback"})"),
            g_sdk.set_domain("127.0.0.1"),
            g_sdk.logout(),
            g_sdk.get_plugin_service(0, &service),
            g_sdk.get_plugin_service(1000, nullptr),
            g_sdk.get_plugin_service(3, &service),
            g_sdk.get_plugin_service(1003, &service),
            g_sdk.get_plugin_service(1004, &service),
            g_sdk.get_plugin_service(1005, &service),
            g_sdk.get_offline_bundle_path(1000, &bundle),
            g_sdk.get_offline_bundle_path(1000, nullptr),
            g_sdk.init(init_text.c_str(), &every_export, nullptr, nullptr),
            g_sdk.uninit(),
        };
        done = true;
    }
    // On the first line after arming, shuts the library down from the logic loop.
    static void uninit(PluginSDKLogClass level, const char* text, int length) {
        Captured::on_log(level, text, length);
        if (!armed.exchange(false)) return;
        results = {g_sdk.uninit(), g_sdk.login(kLogin), g_sdk.uninit()};
        done = true;
    }

    static std::atomic<bool> armed, done;
    static std::vector<int> results;
    static uint64_t service;
    static std::string init_text;
};
std::atomic<bool> Reentry::armed{false}, Reentry::done{false};
std::vector<int> Reentry::results;
uint64_t Reentry::service = 77;
std::string Reentry::init_text;

}  // namespace

TEST_F(BadInputTest, EveryExportFromInsideTheLogCallback) {
    Reentry::reset();
    Reentry::init_text = param();
    ASSERT_EQ(init(&Reentry::every_export), 0);
    Reentry::armed = true;
    ASSERT_EQ(g_sdk.set_domain("127.0.0.1"), 0);
    ASSERT_TRUE(qmd_test::wait_until([] { return Reentry::done.load(); }));
    // The nested init is already initialised and counts the loops once
    // more; the nested uninit matches it and tears the core down.
    EXPECT_EQ(Reentry::results, (std::vector<int>{0, 0, 0, 0, 6, 6, 6, 6, 6, 6, 6, 6, 0, 0}));
    EXPECT_EQ(Reentry::service, 77u);
    EXPECT_EQ(g_sdk.login(kLogin), 4) << "the nested uninit tore the core down";
    EXPECT_EQ(g_sdk.uninit(), 0);
    EXPECT_EQ(init(), 0) << "and the library starts again";
    EXPECT_TRUE(qmd_test::flush_logs(g_sdk));
}

// plugin_sdk_uninit from the log callback stops the loops from a handler
// of the logic loop itself: it must neither join that loop nor hang, and
// the library must start again afterwards.
TEST_F(BadInputTest, UninitFromInsideTheLogCallback) {
    struct Case {
        const char* name;
        int inits;  // the loops run until each is matched
    };
    for (const Case& c : {Case{"one init", 1}, Case{"two inits", 2}}) {
        Reentry::reset();
        for (int i = 0; i < c.inits; ++i) ASSERT_EQ(init(&Reentry::uninit), 0) << c.name;
        Reentry::armed = true;
        ASSERT_EQ(g_sdk.set_domain("127.0.0.1"), 0) << c.name;
        ASSERT_TRUE(qmd_test::wait_until([] { return Reentry::done.load(); })) << c.name;
        // The second uninit inside the callback is unpaired with one init.
        EXPECT_EQ(Reentry::results, (std::vector<int>{0, 4, 0})) << c.name;
        EXPECT_EQ(g_sdk.login(kLogin), 4) << c.name;
        EXPECT_TRUE(qmd_test::wait_until([&] { return started_threads().empty(); })) << c.name << ": loops left";

        ASSERT_EQ(init(), 0) << c.name;
        EXPECT_EQ(g_sdk.login(kLogin), 0) << c.name;
        EXPECT_TRUE(qmd_test::flush_logs(g_sdk)) << c.name << ": lines flow again";
        EXPECT_EQ(g_sdk.uninit(), 0) << c.name;
        EXPECT_TRUE(qmd_test::wait_until([&] { return started_threads().empty(); })) << c.name;
    }
}

// Several client threads shut the library down at once while others keep
// calling in, and while others start and stop it in pairs of their own.
TEST_F(BadInputTest, UninitRacingFromSeveralThreads) {
    std::atomic<int> unexpected{0};
    auto expect_one_of = [&](int result, std::initializer_list<int> allowed) {
        for (int code : allowed)
            if (result == code) return;
        ++unexpected;
    };
    // One database per start is enough here; each keyed open costs a key derivation.
    const std::string text = "{\"enable_plugin_update\":false," + param().substr(1);
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(g_sdk.init(text.c_str(), &Captured::on_log, nullptr, nullptr), 0);
        std::atomic<bool> go{false}, stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                expect_one_of(g_sdk.uninit(), {0});
            });
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&] {
                uint64_t service = 0;
                std::string bundle;
                while (!go) std::this_thread::yield();
                while (!stop) {
                    expect_one_of(g_sdk.login(kLogin), {0, 4});
                    expect_one_of(g_sdk.set_common_param(R"({"channel":"race"})"), {0, 4});
                    expect_one_of(g_sdk.set_domain("127.0.0.1"), {0, 4});
                    expect_one_of(g_sdk.get_plugin_service(-1, &service), {4, 6});
                    for (const int type : {3, 1003, 1004, 1005})
                        expect_one_of(g_sdk.get_plugin_service(type, &service), {4, 6});
                    if (service != 0) ++unexpected;
                    expect_one_of(g_sdk.get_offline_bundle_path(1000, &bundle), {4, 6});
                    expect_one_of(g_sdk.logout(), {0, 4});
                }
            });
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                for (int k = 0; k < 5; ++k) {
                    expect_one_of(g_sdk.init(text.c_str(), &Captured::on_log, nullptr, nullptr), {0});
                    expect_one_of(g_sdk.login(kLogin), {0, 4});
                    expect_one_of(g_sdk.uninit(), {0});
                }
            });
        go = true;
        for (size_t i = 0; i < threads.size(); ++i)
            if (i != 4 && i != 5) threads[i].join();
        stop = true;
        threads[4].join();
        threads[5].join();
        // Every init was matched (the extra uninits were harmless): the core
        // and the loops are gone, and a fresh start works.
        EXPECT_EQ(g_sdk.login(kLogin), 4) << "round " << round;
        EXPECT_TRUE(qmd_test::wait_until([&] { return started_threads().empty(); })) << "round " << round;
    }
    EXPECT_EQ(unexpected, 0);
    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(qmd_test::flush_logs(g_sdk));
}
