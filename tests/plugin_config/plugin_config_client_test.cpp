// The client's view of the plugin records: libqmd loaded with dlopen, its
// built-in database the one the build's tool wrote, and no update agent
// beside the library.
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "plugin_system/plugin_system.h"
#include "tests/support/sdk_client.h"
#include "tests/support/sdk_fixture.h"
#include "tests/support/temp_dir.h"

using qmd_test::Captured;

namespace {

namespace fs = boost::filesystem;

// Opens the library once for the whole suite, then gives each test a resource folder with the
// tool's database and one plugin file in it. Those files are written before init_with runs, so the
// library starts with them in place. The tests call through the exported function table and check
// return codes, the caller's string and captured log lines.
const qmd_test::SdkExports& g_sdk = qmd_test::client_library().exports();

class PluginConfigClientTest : public qmd_test::SdkLibraryTest {
protected:
    static void SetUpTestSuite() { open_library(QMD_LIBRARY_PATH); }
    void SetUp() override {
        SdkLibraryTest::SetUp();
        res_ = dir_.file("res") + "/";
        // Creates the parents as well, which the copy and the stream below need, since neither
        // makes a missing folder.
        fs::create_directories(res_ + "plugins/p2p");
        fs::copy_file(std::string(QMD_TOOL_DATABASE_DIR) + "/KorvaneModuleList.db", res_ + "KorvaneModuleList.db");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before init_with.
        std::ofstream(res_ + "plugins/p2p/libzorp2p.so") << "library";
        ASSERT_EQ(init_with(), 0);
    }

    std::string res_;
};

}  // namespace

TEST_F(PluginConfigClientTest, OfflineBundlePathAnswersFromTheBuiltInRecords) {
    std::string bundle = "untouched";
    EXPECT_EQ(g_sdk.get_offline_bundle_path(1003, &bundle), 6) << "unknown plugin";
    EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::get_plugin_config plugin id[1003] not found"));
    // Returns the same 6 as the unknown id, so the log line is what tells the two causes apart.
    EXPECT_EQ(g_sdk.get_offline_bundle_path(1004, &bundle), 6) << "a record without a file list";
    EXPECT_TRUE(Captured::get().wait_for_log("get_plugin_file_path_and_md5 parse ext_info["));
    EXPECT_EQ(bundle, "untouched");
    EXPECT_EQ(g_sdk.get_offline_bundle_path(1000, &bundle), 0);
    EXPECT_EQ(bundle, res_ + "plugins/p2p/libzorp2p.so");
}

TEST_F(PluginConfigClientTest, WithoutAnAgentLibraryTheLibraryStillWorks) {
    // The agent's start failed during init and says so; the rest works.
    EXPECT_TRUE(Captured::get().wait_for_log("ASSERT FAIL @ framework/configmanager/plugin_config_manager("));
    EXPECT_EQ(g_sdk.set_common_param(R"({"ua":"a"})"), 0);
    std::string bundle;
    EXPECT_EQ(g_sdk.get_offline_bundle_path(1000, &bundle), 0);
    EXPECT_TRUE(fs::exists(dir_.file("cache") + "/resources/KorvaneModuleList.db"));
}
