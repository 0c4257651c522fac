// The SDK library's P2P adapter and the cache directory it starts the
// kernel on.
#include "sdk/zorp2p_util_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/library_manager.h"
#include "framework/app_logic_center.h"
#include "plugin_system/plugin_system.h"
#include "test_doubles/zorp2p/zorp2p_double.h"
#include "tests/support/journal.h"
#include "tests/support/sdk_client.h"
#include "tests/support/temp_dir.h"

namespace {

using qmd_test::Captured;

// The path manager's cache directory ends in "/"; the adapter gets it
// without, and the kernel's first start-up carries exactly that.
TEST(SdkP2pAdapterTest, KernelStartsOnTheCacheDirectoryWithoutItsTrailingSlash) {
    qmd_test::TempDir dir;
    qmd_test::Journal journal(zorp2p_double::kJournalVariable);
    ASSERT_EQ(plugin_sdk_init(qmd_test::init_param(dir, "", true).c_str(), &Captured::on_log, &Captured::on_statistic,
                              &Captured::on_event),
              0);
    auto libraries = com::pluginsystem::base::get_library_manager();
    ASSERT_TRUE(libraries);
    libraries->register_library(Library_Id_Zorp2p, QMD_ZORP2P_DOUBLE);
    auto p2p = com::pluginsystem::base::get_zor_p2p_manager();
    ASSERT_TRUE(p2p);
    p2p->zorp2p_set_speed_limit(1);  // starts the kernel first
    EXPECT_TRUE(journal.wait_for_count("", 1));
    const std::vector<std::string> lines = journal.lines();
    plugin_sdk_uninit();
    EXPECT_EQ(lines.empty() ? "" : lines.front(), "zorp2p_init_ex kind=10 reserved=0 config=" + dir.file("cache"));
}

}  // namespace
