// The SDK core running in this process with the update-agent double beside
// the program: a client's folders, the agent's script, the manager.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "base/message_loop_manager.h"
#include "framework/app_logic_center.h"
#include "framework/configmanager/plugin_config_manager.h"
#include "framework/plugin_system_implement.h"
#include "plugin_system/plugin_system.h"
#include "tests/support/plugin_database.h"
#include "tests/support/sdk_client.h"
#include "tests/support/sdk_fixture.h"
#include "tests/support/temp_dir.h"

namespace qmd_config_test {

// Writes |records| into the plugin database of |dir| (ending with "/").
inline void write_database(const std::string& dir, const std::vector<boost::property_tree::ptree>& records) {
    ASSERT_EQ(qmd_test::write_plugin_database(dir, records), 0);
}

inline std::vector<boost::property_tree::ptree> read_database(const std::string& dir) {
    std::vector<boost::property_tree::ptree> records;
    EXPECT_EQ(qmd_test::read_plugin_database(dir, &records), 0);
    return records;
}

class ConfigManagerTest : public qmd_test::SdkClientTest {
protected:
    ConfigManagerTest() : SdkClientTest(qmd_test::linked_sdk()) {}

    void SetUp() override {
        SdkClientTest::SetUp();
        script_ = dir_.file("quillon-script");
        setenv("QUILLON_DOUBLE_SCRIPT", script_.c_str(), 1);
        res_ = dir_.file("res") + "/";
        cache_ = dir_.file("cache") + "/";
        app_ = dir_.file("app") + "/";
        tmp_ = dir_.file("tmp") + "/";
        user_dir_ = cache_ + "resources/";
        boost::filesystem::create_directories(res_);
    }
    void TearDown() override {
        while (com::pluginsystem::base::messageloop::message_loop_manager()) plugin_sdk_uninit();
        unsetenv("QUILLON_DOUBLE_SCRIPT");
    }

    // The agent's function results, read at each of its calls.
    void script(const std::string& text) { qmd_test::write_file(script_, text); }

    boost::shared_ptr<com::pluginsystem::plugin::PluginConfigManager> manager() {
        return com::pluginsystem::base::get_plugin_system()->get_config_manager();
    }

    std::string script_;
    // The folders of the client's initialisation text; the user database's
    // directory below the cache.
    std::string res_;
    std::string cache_;
    std::string app_;
    std::string tmp_;
    std::string user_dir_;
};

}  // namespace qmd_config_test
