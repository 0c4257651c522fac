// The client calling back into the library from its event callback, on the
// logic loop where the host manager raises event 1. In-process: no event
// can be raised through the C interface without a host to lose.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/message_loop_manager.h"
#include "framework/sdk_core.h"
#include "plugin_system/plugin_system.h"
#include "tests/support/hang_guard.h"
#include "tests/support/sdk_client.h"
#include "tests/support/sdk_fixture.h"
#include "tests/support/temp_dir.h"

namespace base = com::pluginsystem::base;
using qmd_test::Captured;

namespace {

const char kLogin[] = R"({"uk":"7","cookies":["c=1"],"sign_key":"eA==","qrts":"q"})";

std::atomic<int> g_events{0};
std::atomic<bool> g_done{false};
std::vector<int> g_results;
std::string g_init_text;

// Calls every export from inside the first event; plugin_sdk_uninit last.
void every_export(int, const char*, int) {
    if (g_events++ != 0) return;
    uint64_t service = 77;
    std::string bundle = "untouched";
    g_results = {
        plugin_sdk_login(kLogin),
        plugin_sdk_set_common_param(R"({"channel":"in callback"})"),
        plugin_sdk_set_domain("127.0.0.1"),
        plugin_sdk_logout(),
        plugin_sdk_get_plugin_service(0, &service),
        plugin_sdk_get_offline_bundle_path(1000, &bundle),
        // Already initialised; it replaces this very callback and counts the loops.
        plugin_sdk_init(g_init_text.c_str(), &Captured::on_log, nullptr, &every_export),
        plugin_sdk_uninit(),
        plugin_sdk_login(kLogin),
        plugin_sdk_uninit(),
    };
    // Raised from inside the callback after the shutdown: never delivered.
    g_results.push_back(base::notify_plugin_unloaded(1004) ? 1 : 0);
    g_done = true;
}

class EventReentryTest : public qmd_test::SdkClientTest {
protected:
    EventReentryTest() : SdkClientTest(qmd_test::linked_sdk()) {}

    void SetUp() override {
        SdkClientTest::SetUp();
        g_events = 0;
        g_done = false;
        g_results.clear();
        g_init_text = qmd_test::init_param(dir_);
    }
    void TearDown() override {
        while (base::messageloop::message_loop_manager()) plugin_sdk_uninit();
    }
};

}  // namespace

TEST_F(EventReentryTest, EveryExportAndUninitFromTheEventCallbackOnTheLogicLoop) {
    ASSERT_EQ(plugin_sdk_init(g_init_text.c_str(), &Captured::on_log, nullptr, &every_export), 0);
    ASSERT_TRUE(base::messageloop::post_to_logic_loop([] { base::notify_plugin_unloaded(1000); }));
    ASSERT_TRUE(qmd_test::wait_until([] { return g_done.load(); }));
    EXPECT_EQ(g_results, (std::vector<int>{0, 0, 0, 0, 6, 6, 0, 0, 4, 0, 0}));
    EXPECT_EQ(g_events, 1);
    // The inner uninit that matched the first init stopped the loops from
    // the logic loop's own thread; they are gone, and the library restarts.
    EXPECT_TRUE(qmd_test::wait_until([] { return !base::messageloop::message_loop_manager(); }));
    EXPECT_EQ(plugin_sdk_login(kLogin), 4);
    ASSERT_EQ(plugin_sdk_init(g_init_text.c_str(), &Captured::on_log, nullptr, &Captured::on_event), 0);
    EXPECT_TRUE(base::notify_plugin_unloaded(1003));
    ASSERT_EQ(Captured::get().events().size(), 1u);
    EXPECT_EQ(Captured::get().events()[0].data, "{\"id\":\"1003\"}\n");
}
