// The SDK library's P2P adapter and the cache directory it starts the
// kernel on. (Its own file: the adapter's header brings the platform's
// "base" namespace, which the interface tests alias.)
#include "sdk/zorp2p_util_manager.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/library_manager.h"
#include "framework/app_logic_center.h"
#include "plugin_system/plugin_system.h"
#include "test_doubles/zorp2p/zorp2p_double.h"
#include "tests/support/sdk_test_support.h"

namespace {

using qmd_test::Captured;

// The path manager's cache directory ends in "/"; the adapter gets it
// without, and the kernel's first start-up carries exactly that.
TEST(SdkP2pAdapterTest, KernelStartsOnTheCacheDirectoryWithoutItsTrailingSlash) {
    qmd_test::TempDir dir;
    const std::string journal = dir.sub("p2p_journal.txt");
    setenv(zorp2p_double::kJournalVariable, journal.c_str(), 1);
    ASSERT_EQ(plugin_sdk_init(qmd_test::init_param(dir, "", true).c_str(), &Captured::on_log, &Captured::on_statistic,
                              &Captured::on_event),
              0);
    auto libraries = com::pluginsystem::base::get_library_manager();
    ASSERT_TRUE(libraries);
    libraries->register_library(Library_Id_Zorp2p, QMD_ZORP2P_DOUBLE);
    auto p2p = com::pluginsystem::base::get_zor_p2p_manager();
    ASSERT_TRUE(p2p);
    p2p->zorp2p_set_speed_limit(1);  // starts the kernel first
    std::string first;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (first.empty() && std::chrono::steady_clock::now() < give_up) {
        std::ifstream lines(journal);
        std::getline(lines, first);
        if (first.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    plugin_sdk_uninit();
    unsetenv(zorp2p_double::kJournalVariable);
    EXPECT_EQ(first, "zorp2p_init_ex kind=10 reserved=0 config=" + dir.sub("cache"));
}

}  // namespace
