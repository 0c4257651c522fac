// The C interface driven in-process, where a test can also reach the
// event and statistics paths that plugin hosting and configuration use.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "base/file_path_manager.h"
#include "base/http_engine.h"
#include "base/internal_log.h"
#include "base/message_loop_manager.h"
#include "base/util.h"
#include "base/util_request_header.h"
#include "framework/app_logic_center.h"
#include "framework/exit_manager.h"
#include "framework/plugin_system_implement.h"
#include "framework/sdk_core.h"
#include "framework/weburl/web_url_manager.h"
#include "plugin_system/plugin_system.h"
#include "service_settings.h"
#include "tests/support/hang_guard.h"
#include "tests/support/sdk_client.h"
#include "tests/support/sdk_fixture.h"
#include "tests/support/temp_dir.h"

namespace base = com::pluginsystem::base;
namespace settings = com::pluginsystem::settings;
using qmd_test::Captured;

namespace {

class SdkInterfaceTest : public qmd_test::SdkClientTest {
protected:
    SdkInterfaceTest() : SdkClientTest(qmd_test::linked_sdk()) {}

    void TearDown() override {
        while (base::messageloop::message_loop_manager()) plugin_sdk_uninit();
    }
    int init(PluginSDKLogCallback log = &Captured::on_log, bool with_crash_report_url = true) {
        return init_with({}, log, with_crash_report_url);
    }
};

}  // namespace

TEST_F(SdkInterfaceTest, NullLogCallbackSilencesLogsAndStatistics) {
    ASSERT_EQ(init(nullptr), 0);
    EXPECT_EQ(internal_log(PluginSDKLog_Info, "silenced line"), 0);
    statistic_log(PluginSDKLog_Detail, "user_statistic::opstat", "op=silenced@#type=t@#count=$1", "");

    // A later init turns logging on; everything before the marker was dropped.
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(internal_log(PluginSDKLog_Info, "marker line"), 1);
    statistic_log(PluginSDKLog_Detail, "user_statistic::opstat", "op=marker@#type=t@#count=$1", "");
    ASSERT_TRUE(Captured::get().wait_for_log("marker line"));
    ASSERT_TRUE(Captured::get().wait_for_statistic("op=marker"));
    EXPECT_FALSE(Captured::contains(Captured::get().logs(), "silenced"));
    EXPECT_EQ(Captured::get().statistics(),
              std::vector<std::string>{"32|user_statistic::opstat|op=marker@#type=t@#count=$1|"});
}

TEST_F(SdkInterfaceTest, PluginUnloadedEventBytes) {
    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(base::notify_plugin_unloaded(1004));
    EXPECT_TRUE(base::notify_plugin_unloaded(1000));
    const std::vector<qmd_test::Event> events = Captured::get().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, 1);
    EXPECT_EQ(events[0].data, "{\"id\":\"1004\"}\n");
    EXPECT_EQ(events[0].length, 14);
    EXPECT_EQ(events[1].data, "{\"id\":\"1000\"}\n");
}

TEST_F(SdkInterfaceTest, ConfigUpdatedEventEvenWhenTheHostUpdateFails) {
    // Without "crash_report_url" the host manager has no lookup, so its
    // update reports 4; the client still hears of the new configuration.
    ASSERT_EQ(init(&Captured::on_log, false), 0);
    boost::shared_ptr<com::pluginsystem::plugin::PluginSystem> plugin_system = base::get_plugin_system();
    ASSERT_TRUE(plugin_system);
    EXPECT_EQ(plugin_system->on_plugin_config_update(), 4);
    const std::vector<qmd_test::Event> events = Captured::get().events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 0);
    EXPECT_EQ(events[0].length, 0);
    EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::initialize report url not found"));
    // Login still reaches the web URL manager.
    ASSERT_EQ(plugin_sdk_login(R"({"uk":"77","cookies":[],"sign_key":"eA==","qrts":"q"})"), 0);
    EXPECT_EQ(base::get_web_url_manager()->get_uk(), "77");
}

TEST_F(SdkInterfaceTest, ExitingSilencesEventsAndLinesDuringTeardown) {
    ASSERT_EQ(init(), 0);
    boost::shared_ptr<base::ExitManager> exit_manager = base::ExitManager::instance();
    // A job on the database loop waits for the flag, then tries to talk to
    // the client; the loops are joined only after it has returned.
    std::atomic<int> delivered{-1}, logged{-1};
    std::atomic<bool> started{false};
    boost::asio::post(*base::messageloop::message_loop_manager()->get_database_ios(), [&] {
        started = true;
        qmd_test::wait_until([&] { return exit_manager->is_exit(); });
        delivered = base::notify_event(0, "") ? 1 : 0;
        logged = internal_log(PluginSDKLog_Info, "line while exiting");
    });
    // Queued work is dropped when the loops stop: let the job begin first.
    ASSERT_TRUE(qmd_test::wait_until([&] { return started.load(); }));
    exit_manager->set_exit();  // the event callback is still installed
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(logged, 0);
    EXPECT_TRUE(Captured::get().events().empty());
    EXPECT_FALSE(base::get_web_url_manager());

    // The next start begins with the flag clear.
    EXPECT_FALSE(base::ExitManager::instance()->is_exit());
    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(base::notify_event(0, ""));
}

TEST_F(SdkInterfaceTest, AfterUninitNothingIsDelivered) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    EXPECT_FALSE(base::notify_event(1, "x"));
    EXPECT_FALSE(base::get_web_url_manager());
    EXPECT_FALSE(base::get_file_path_manager());
    EXPECT_FALSE(base::get_library_manager());
    EXPECT_FALSE(base::get_request_identity()) << "requests still go out as the client";
    EXPECT_TRUE(Captured::get().events().empty());
}

TEST_F(SdkInterfaceTest, UninitLeavesTheMembersAllocatedButTornDown) {
    ASSERT_EQ(init(), 0);
    // A reference the way a concurrent export holds one.
    boost::shared_ptr<com::pluginsystem::plugin::AppLogicCenter> core = base::g_object_sdk_core().get_object();
    ASSERT_TRUE(core);
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    ASSERT_TRUE(core->get_file_path_manager());
    EXPECT_EQ(core->get_file_path_manager()->get_app_cache_path(), "");
    ASSERT_TRUE(core->get_web_url_manager());
    std::string url;
    EXPECT_EQ(core->get_web_url_manager()->get_plugin_config_url(url), 4) << "roots cleared";
    ASSERT_TRUE(core->get_plugin_system());
    EXPECT_FALSE(core->get_plugin_system()->get_host_manager());
    EXPECT_FALSE(core->get_plugin_system()->get_config_manager());
    EXPECT_TRUE(core->get_library_manager());
}

TEST_F(SdkInterfaceTest, CoreMembersAndRequestHeaders) {
    std::string agent = "unchanged", cookies = "unchanged";
    base::get_user_agent_header(agent, cookies);
    EXPECT_EQ(agent, "unchanged") << "no core, nothing written";

    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(base::get_http_engine());
    EXPECT_EQ(base::get_request_identity(), base::get_web_url_manager()) << "requests go out as the web URL manager";
    EXPECT_TRUE(base::get_library_manager());
    ASSERT_TRUE(base::get_file_path_manager());
    EXPECT_EQ(base::get_file_path_manager()->get_app_cache_path(), dir_.file("cache") + "/");

    ASSERT_EQ(plugin_sdk_set_common_param(R"({"ua":"agent/7"})"), 0);
    ASSERT_EQ(plugin_sdk_login(
                  R"({"uk":"1","cookies":["qrts=abc","other=1","x=1;domain=.kept"],"sign_key":"eA==","qrts":"q"})"),
              0);
    ASSERT_EQ(plugin_sdk_set_domain("other.test"), 0);
    agent = "stale";
    cookies = "stale";
    base::get_user_agent_header(agent, cookies);
    EXPECT_EQ(agent, "User-Agent: agent/7");
    const std::string sep = base::COOKIE_SEPARATOR;
    EXPECT_EQ(cookies, std::string("qrts=abc;domain=.") + settings::kDefaultDomain + sep +
                           "qrts=abc;domain=other.test" + sep + "other=1" + sep + "x=1;domain=.kept");

    // On the default domain the login cookie gets one line only.
    ASSERT_EQ(plugin_sdk_set_domain(settings::kDefaultDomain), 0);
    cookies = "prefix";
    base::build_login_cookie_text({"qrts=abc"}, cookies);
    EXPECT_EQ(cookies, std::string("prefix") + sep + "qrts=abc;domain=." + settings::kDefaultDomain);
}

// No plugin database nor update agent is in place here: each call fails
// with a code and its line.
TEST_F(SdkInterfaceTest, MissingSubsystemsFailWithTheirLines) {
    ASSERT_EQ(init(), 0);
    uint64_t service = 7;
    std::string bundle = "untouched";
    struct Case {
        const char* name;
        std::function<int()> call;
        int result;
        const char* line;
    };
    const Case cases[] = {
        {"service", [&] { return plugin_sdk_get_plugin_service(1000, &service); }, 6,
         "PluginConfigManager::get_plugin_config plugin id[1000] not found"},
        {"service id 0", [&] { return plugin_sdk_get_plugin_service(0, &service); }, 6,
         "ASSERT FAIL @ framework/pluginmanager/plugin_host_manager("},
        {"bundle", [&] { return plugin_sdk_get_offline_bundle_path(1004, &bundle); }, 6,
         "PluginConfigManager::get_plugin_config plugin id[1004] not found"},
        {"common parameters", [] { return plugin_sdk_set_common_param(R"({"ua":"a"})"); }, 0,
         "ASSERT FAIL @ framework/configmanager/plugin_config_manager("},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_TRUE(Captured::get().wait_for_log(c.line)) << c.name;
    }
    EXPECT_EQ(service, 7u);
    EXPECT_EQ(bundle, "untouched");

    // The host manager's configuration lookup leaves the record as it was.
    boost::property_tree::ptree record;
    record.put("id", "kept");
    EXPECT_EQ(base::get_plugin_system()->get_plugin_config(1000, record), 6);
    EXPECT_EQ(record.get<std::string>("id"), "kept");
}

TEST_F(SdkInterfaceTest, WithoutCrashReportUrlPluginLoadsStopAtTheMissingLookup) {
    ASSERT_EQ(init(&Captured::on_log, false), 0);
    uint64_t service = 0;
    EXPECT_EQ(plugin_sdk_get_plugin_service(1000, &service), 4);
    EXPECT_EQ(plugin_sdk_set_common_param(R"({"ua":"a"})"), 0);
}

// A setting that does not convert keeps its default; every other key is
// still read and the library initialises.
TEST_F(SdkInterfaceTest, UnconvertibleSettingsKeepTheirDefaults) {
    const std::string param = qmd_test::init_param_with(dir_, {{"enable_remote_process", "maybe"},
                                                               {"max_crash_count_to_close_remote_process", "many"},
                                                               {"enable_plugin_update", "perhaps"}});
    ASSERT_EQ(plugin_sdk_init(param.c_str(), &Captured::on_log, nullptr, &Captured::on_event), 0);
    for (const char* line : {"PluginHostManager::initialize enable_remote_process invalid, default kept",
                             "PluginHostManager::initialize max_crash_count_to_close_remote_process invalid",
                             "PluginConfigManager::initialize enable_plugin_update invalid, default kept"})
        EXPECT_TRUE(Captured::get().wait_for_log(line)) << line;
    // The host manager went on to the crash report URL: loads get past the
    // lookup check to the lookup itself (no record here).
    uint64_t service = 0;
    EXPECT_EQ(plugin_sdk_get_plugin_service(1000, &service), 6);
}

TEST_F(SdkInterfaceTest, RejectedCommonParametersStillReturnZero) {
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(plugin_sdk_set_common_param("{broken"), 0);
    EXPECT_EQ(plugin_sdk_login("{broken"), 0);
    EXPECT_TRUE(Captured::get().wait_for_log("WebUrlManager::set_common_param param invalid (invalid JSON, 7 bytes)"));
    // The rejected text still reached the configuration manager.
    EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::update_common_param "));
}

TEST_F(SdkInterfaceTest, SetDomainPinsItsThreeHostsWithTheHttpEngine) {
    ASSERT_EQ(init(), 0);
    boost::shared_ptr<com::pluginsystem::base::http::HttpEngine> engine = base::get_http_engine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(plugin_sdk_set_domain("pinned.test"), 0);
    // add_domain answers 2 for a host it already has.
    for (const std::string& host : com::pluginsystem::plugin::WebUrlManager::get_pinned_hosts("pinned.test"))
        EXPECT_EQ(engine->add_domain(host), 2) << host;
    EXPECT_EQ(engine->add_domain("not-pinned.test"), 0);
}

TEST_F(SdkInterfaceTest, CommonParametersHandTheProxyToTheHttpEngineInOrder) {
    ASSERT_EQ(init(), 0);
    struct Case {
        const char* json;
        int type, port;
        const char* host;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {R"({"proxy_type":1,"proxy_host":"127.0.0.1","proxy_port":8080,"proxy_user":"pu","proxy_password":"pp"})", 1,
         8080, "127.0.0.1", "pu", "pp"},
        // What the client gave; the transfer drops a password without a user.
        {R"({"proxy_type":3,"proxy_host":"127.0.0.2","proxy_port":1080,"proxy_user":"","proxy_password":"only"})", 3,
         1080, "127.0.0.2", "", "only"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(plugin_sdk_set_common_param(c.json), 0);
        const auto proxy = base::get_http_engine()->get_proxy();
        EXPECT_EQ(proxy.type, c.type) << c.json;
        EXPECT_EQ(proxy.host, c.host) << c.json;
        EXPECT_EQ(proxy.port, c.port) << c.json;
        EXPECT_EQ(proxy.user, c.user) << c.json;
        EXPECT_EQ(proxy.password, c.password) << c.json;
    }
}

TEST_F(SdkInterfaceTest, AppStoreFlagIsOnlyReadOnRequest) {
    EXPECT_FALSE(base::is_mac_appstore());
    const std::string param = R"({"app_cache_dir":")" + dir_.file("c") + R"(","tmp_dir":")" + dir_.file("t") +
                              R"(","res_dir":")" + dir_.file("r") + R"(","mac_apptore":true})";
    ASSERT_EQ(plugin_sdk_init(param.c_str(), &Captured::on_log, nullptr, nullptr), 0);
    EXPECT_FALSE(base::is_mac_appstore()) << "initialisation does not read the key";
    boost::shared_ptr<com::pluginsystem::plugin::AppLogicCenter> core = base::g_object_sdk_core().get_object();
    ASSERT_TRUE(core);
    EXPECT_EQ(core->read_mac_appstore(""), 6);
    EXPECT_EQ(core->read_mac_appstore(R"({"other":1})"), 0);
    EXPECT_FALSE(base::is_mac_appstore());
    EXPECT_EQ(core->read_mac_appstore(param), 0);
    EXPECT_TRUE(base::is_mac_appstore());
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    EXPECT_FALSE(core->is_mac_appstore()) << "uninitialize clears it";
    EXPECT_FALSE(base::is_mac_appstore());
}

// A teardown that throws (its last step, made to throw) still counts the
// loops down, clears the exit flag and lets the library come back to life.
// A client's boost thread with an interruption pending is no failure: no
// join of the teardown throws on it, and the request stays pending.
TEST_F(SdkInterfaceTest, TeardownThatThrowsStillClearsTheExitFlag) {
    using com::pluginsystem::plugin::AppLogicCenter;
    struct Case {
        const char* name;
        bool interrupted_client;
        int code;
    };
    const Case cases[] = {
        {"a teardown step throws", false, 1},
        {"the client's thread is interrupted", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(init(), 0);
        std::atomic<int> result{-1};
        std::atomic<bool> still_requested{false};
        if (c.interrupted_client) {
            boost::thread client([&result, &still_requested] {
                while (!boost::this_thread::interruption_requested()) boost::this_thread::yield();
                result = plugin_sdk_uninit();
                still_requested = boost::this_thread::interruption_requested();
            });
            client.interrupt();
            client.join();
        } else {
            AppLogicCenter::step_hook = [](int step) {
                if (step == -8) throw std::runtime_error("last step failed");
            };
            result = plugin_sdk_uninit();
            AppLogicCenter::step_hook = nullptr;
        }
        EXPECT_EQ(result, c.code);
        EXPECT_EQ(still_requested, c.interrupted_client) << "the client's interruption request is kept";
        EXPECT_FALSE(base::messageloop::message_loop_manager()) << "the loops were counted down";
        EXPECT_FALSE(base::ExitManager::instance()->is_exit());

        Captured::get().clear();
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(internal_log(PluginSDKLog_Info, "line after the failed teardown"), 1);
        EXPECT_TRUE(Captured::get().wait_for_log("line after the failed teardown"));
        EXPECT_TRUE(base::notify_event(0, ""));
        EXPECT_EQ(Captured::get().events().size(), 1u);
        ASSERT_EQ(plugin_sdk_uninit(), 0);
    }
}

namespace {
boost::weak_ptr<com::pluginsystem::plugin::PluginSystem> g_half_built_plugin_system;
}  // namespace

// A member that throws after the plugin system has started: the half-built
// core is torn down, not left with its managers holding the plugin system.
TEST_F(SdkInterfaceTest, ALaterMemberThatThrowsTearsDownWhatWasStarted) {
    using com::pluginsystem::plugin::AppLogicCenter;
    AppLogicCenter::step_hook = [](int step) {
        if (step != 9) return;
        g_half_built_plugin_system = base::get_plugin_system();
        throw std::runtime_error("member failed");
    };
    const int result = init();
    AppLogicCenter::step_hook = nullptr;
    EXPECT_EQ(result, 4);
    EXPECT_TRUE(Captured::get().wait_for_log("64 AppLogicCenter::initialize exception[member failed]"));
    EXPECT_TRUE(Captured::get().wait_for_log("64 initialize error=5"));
    EXPECT_FALSE(base::get_web_url_manager());
    EXPECT_FALSE(base::get_request_identity()) << "the half-built core's identity is still installed";
    EXPECT_TRUE(g_half_built_plugin_system.lock() == nullptr) << "its managers still hold the plugin system";

    ASSERT_EQ(init(), 0) << "a later init starts over";
    EXPECT_TRUE(base::get_plugin_system()->get_host_manager());
}

namespace {

// A client callback that blocks until told to go on, noting overlaps.
struct BlockingClient {
    static std::atomic<int> inside, most_inside, calls;
    static std::atomic<bool> go_on;
    static void callback(int, const char*, int) {
        most_inside = std::max(most_inside.load(), ++inside);
        ++calls;
        while (!go_on) std::this_thread::yield();
        --inside;
    }
    static void reset() {
        inside = most_inside = calls = 0;
        go_on = false;
    }
};
std::atomic<int> BlockingClient::inside, BlockingClient::most_inside, BlockingClient::calls;
std::atomic<bool> BlockingClient::go_on;

}  // namespace

// The event-callback lock is held while the client runs: one callback at a
// time, and clearing the callback waits for one that is running.
TEST_F(SdkInterfaceTest, OneEventCallbackAtATimeAndClearingWaitsForIt) {
    BlockingClient::reset();
    ASSERT_EQ(
        plugin_sdk_init(qmd_test::init_param(dir_).c_str(), &Captured::on_log, nullptr, &BlockingClient::callback), 0);
    std::thread first([] { base::notify_event(0, ""); });
    ASSERT_TRUE(qmd_test::wait_until([] { return BlockingClient::inside == 1; }));
    std::atomic<bool> second_returned{false}, cleared{false};
    std::thread second([&] {
        base::notify_event(1, "x");
        second_returned = true;
    });
    std::thread clearing([&] {
        base::set_event_callback(nullptr);
        cleared = true;
    });
    // Long enough for a callback outside the lock to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(cleared) << "the clearing waits for the running callback";
    EXPECT_EQ(BlockingClient::calls, 1);
    BlockingClient::go_on = true;
    first.join();
    second.join();
    clearing.join();
    EXPECT_EQ(BlockingClient::most_inside, 1);
    EXPECT_TRUE(second_returned);
    // The second raiser either ran after the first or found the callback cleared.
    EXPECT_LE(BlockingClient::calls, 2);
    EXPECT_FALSE(base::notify_event(0, "")) << "no callback after it was cleared";
}

namespace {

std::atomic<bool> g_in_transfer_callback{false}, g_database_raising{false}, g_uninit_returned{false};
std::atomic<int> g_uninit_calls{0}, g_calls_after_uninit{0};

// Calls plugin_sdk_uninit from inside the first event, once the database
// loop is about to raise its own.
void uninit_from_callback(int, const char*, int) {
    if (g_uninit_returned) ++g_calls_after_uninit;
    if (g_uninit_calls++ != 0) return;
    g_in_transfer_callback = true;
    while (!g_database_raising) std::this_thread::yield();
    plugin_sdk_uninit();
    g_uninit_returned = true;
}

}  // namespace

// Clients call plugin_sdk_uninit from their event callback. While another
// loop waits to raise an event, that must neither hang nor let the waiting
// event reach the client after plugin_sdk_uninit has returned.
TEST_F(SdkInterfaceTest, UninitFromTheEventCallbackWhileAnotherLoopRaisesOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(qmd_test::kHangGuard.count());
            if (plugin_sdk_init(qmd_test::init_param(dir_).c_str(), nullptr, nullptr, &uninit_from_callback) != 0)
                std::_Exit(3);
            std::atomic<int> database_delivered{-1};
            auto loops = base::messageloop::message_loop_manager();
            boost::asio::post(*loops->get_transfer_ios(), [] { base::notify_event(0, ""); });
            boost::asio::post(*loops->get_database_ios(), [&database_delivered] {
                while (!g_in_transfer_callback) std::this_thread::yield();
                g_database_raising = true;
                database_delivered = base::notify_event(0, "") ? 1 : 0;
            });
            loops.reset();
            while (!g_uninit_returned || database_delivered < 0) std::this_thread::yield();
            std::fprintf(stderr, "database event delivered=%d, calls after uninit=%d\n", database_delivered.load(),
                         g_calls_after_uninit.load());
            boost::filesystem::remove_all(dir_.path());
            std::_Exit(database_delivered == 0 && g_calls_after_uninit == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "database event delivered=0, calls after uninit=0");
}

namespace {

boost::shared_ptr<com::pluginsystem::plugin::AppLogicCenter> g_core_in_teardown;
std::atomic<int> g_host_manager_when_engine_done{-1}, g_engine_add_when_plugins_done{-1};

}  // namespace

// The HTTP engine stops before the plugin system, and the plugin system
// before the library manager closes the libraries.
TEST_F(SdkInterfaceTest, TeardownStopsTheHttpEngineBeforeThePluginSystem) {
    using com::pluginsystem::plugin::AppLogicCenter;
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(plugin_sdk_set_domain("order.test"), 0);
    g_core_in_teardown = base::g_object_sdk_core().get_object();
    ASSERT_TRUE(g_core_in_teardown);
    AppLogicCenter::step_hook = [](int step) {
        if (step == -2)
            g_host_manager_when_engine_done = g_core_in_teardown->get_plugin_system()->get_host_manager() ? 1 : 0;
        // 0: the engine had already forgotten its hosts.
        if (step == -3)
            g_engine_add_when_plugins_done = g_core_in_teardown->get_http_engine()->add_domain("order.test");
    };
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    AppLogicCenter::step_hook = nullptr;
    g_core_in_teardown.reset();
    EXPECT_EQ(g_host_manager_when_engine_done, 1) << "the plugin system was still up when the engine stopped";
    EXPECT_EQ(g_engine_add_when_plugins_done, 0) << "the engine was down when the plugin system stopped";
}
