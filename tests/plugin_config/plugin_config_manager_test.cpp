// The configuration manager inside the in-process SDK core: both databases,
// the choice of record, the refresh cycle and what reaches the update agent
// (the double beside this program).
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "base/file_path_manager.h"
#include "base/library_manager.h"
#include "base/message_loop_manager.h"
#include "framework/app_logic_center.h"
#include "framework/configmanager/plugin_config_cache_impl.h"
#include "framework/configmanager/plugin_config_manager.h"
#include "framework/configmanager/quillon_api.h"
#include "framework/plugin_system_implement.h"
#include "plugin_system/plugin_system.h"
#include "service_settings.h"
#include "tests/plugin_config/config_manager_fixture.h"
#include "tests/support/journal.h"
#include "tests/support/plugin_database.h"
#include "tests/support/plugin_records.h"
#include "tests/support/sdk_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace qb = com::pluginsystem::base;
namespace plugin = com::pluginsystem::plugin;
namespace fs = boost::filesystem;
using boost::property_tree::ptree;
using plugin::PluginRecordOrigin;
using qmd_config_test::read_database;
using qmd_config_test::write_database;
using qmd_test::Captured;
using qmd_test::ext_info;
using qmd_test::make_record;
using qmd_test::read_file;
using qmd_test::write_file;

// Runs the SDK core in this process against real files. A test writes the built-in and user
// databases, and the agent's script where it needs one, then calls init, asks the manager for
// records, timers and codes, and matches captured log lines. Whatever init is to load must be on
// disk before it. Database rows and the agent's journal are read back after plugin_sdk_uninit,
// when the core has let go of them.
const std::string kKey = com::pluginsystem::settings::kPluginDatabaseKey;

// Flips bytes inside page 2, where the table's rows live.
void damage(const std::string& path) {
    std::string bytes = read_file(path);
    // More than 12288 bytes guarantees that the range below lies inside the file, so the writes to
    // the string stay in bounds.
    ASSERT_GT(bytes.size(), 3u * 4096);
    // Covers offsets 4296 to 4355, 60 bytes in the second 4096-byte page, and leaves the first
    // page as it was. XOR with 0xff inverts every bit, so each byte is certain to change whatever
    // it held.
    for (size_t i = 4096 + 200; i < 4096 + 260; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0xff);
    write_file(path, bytes);
}

std::vector<ptree> many_records(int count) {
    std::vector<ptree> records;
    // The 300-character text is there for bulk: 40 records carry 12000 characters of it, which
    // helps the database reach the size damage() insists on.
    for (int id = 1; id <= count; ++id) records.push_back(make_record(id, 1, std::string(300, 'x')));
    return records;
}

class PluginConfigManagerTest : public qmd_config_test::ConfigManagerTest {
protected:
    int init(const qmd_test::InitSettings& settings = {}) { return init_with(settings); }

    // A record whose entry file lies below the given symbol, created when
    // |with_file| holds.
    ptree record(int id, int ver, const std::string& symbol, bool with_file, const std::string& cpu = "") {
        // The version is part of the name, so two versions of one plugin can lie side by side: id
        // 1000 at version 5 gives lib1000-5.so.
        const std::string name = "lib" + std::to_string(id) + "-" + std::to_string(ver) + ".so";
        // The folder has to agree with the symbol put into the record below. "Resource" goes under
        // res_ and any other symbol under cache_, so a wrong symbol would put the file where the
        // record does not point.
        if (with_file) write_file((symbol == "Resource" ? res_ : cache_) + "plugins/" + name, "library");
        return make_record(id, ver, ext_info({{symbol + ":plugins/", name}}, cpu));
    }
};

}  // namespace

TEST_F(PluginConfigManagerTest, LookupChoosesBetweenUserAndBuiltInRecords) {
    struct Case {
        const char* name;
        int builtin_ver;  // 0: no built-in record
        int user_ver;     // 0: no user record
        bool user_file;
        const char* user_cpu;
        PluginRecordOrigin origin;
        const char* ver;
    };
    // A user record must win on version, file and processor together. Version 5 beats 3 with its
    // file present, but loses when the file is gone or the record names x86, and a tie at 4 goes
    // to the built-in record. With no built-in record to fall back on, the user record is still
    // returned, reporting version 0 because its file is missing.
    const Case cases[] = {
        {"higher user version with its file", 3, 5, true, "", PluginRecordOrigin::User, "5"},
        {"higher user version without its file", 3, 5, false, "", PluginRecordOrigin::Builtin, "3"},
        {"higher user version for another processor", 3, 5, true, "x86", PluginRecordOrigin::Builtin, "3"},
        {"equal versions", 4, 4, true, "", PluginRecordOrigin::Builtin, "4"},
        {"lower user version", 4, 2, true, "", PluginRecordOrigin::Builtin, "4"},
        {"user record alone, file gone", 0, 5, false, "", PluginRecordOrigin::User, "0"},
        {"built-in record alone", 2, 0, true, "", PluginRecordOrigin::Builtin, "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one temporary directory. Without this, lib1000-5.so from the first case
        // would still exist in the second, which needs it to be absent.
        fs::remove_all(res_);
        fs::remove_all(cache_);
        std::vector<ptree> builtin, user;
        if (c.builtin_ver) builtin.push_back(record(1000, c.builtin_ver, "Resource", true));
        if (c.user_ver) user.push_back(record(1000, c.user_ver, "AppCache", c.user_file, c.user_cpu));
        // Both databases are written even when a version of 0 left the vector empty, so a case
        // without a record means an empty database, not a missing one.
        write_database(res_, builtin);
        write_database(user_dir_, user);
        ASSERT_EQ(init(), 0);

        ptree found;
        // Starts as User, so the rows expecting Builtin pass only if the call really sets it.
        PluginRecordOrigin origin = PluginRecordOrigin::User;
        ASSERT_EQ(qb::get_plugin_system()->get_plugin_config(1000, found, &origin), 0);
        EXPECT_EQ(origin, c.origin);
        EXPECT_EQ(found.get<std::string>("ver"), c.ver);
        // Each case needs its own shutdown, because the next one deletes the folders and
        // initialises again.
        ASSERT_EQ(plugin_sdk_uninit(), 0);
    }
}

TEST_F(PluginConfigManagerTest, UnknownIdLeavesTheRecordAndTheBundlePathAlone) {
    write_database(res_, {record(1000, 1, "Resource", true), make_record(1004, 1, R"({"psign":"s"})")});
    ASSERT_EQ(init(), 0);
    ptree found;
    // A marker in the output record shows that a failed lookup neither clears nor overwrites what
    // the caller passed in.
    found.put("id", "kept");
    EXPECT_EQ(manager()->get_plugin_config(3, found), 6);
    EXPECT_EQ(found.get<std::string>("id"), "kept");
    EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::get_plugin_config plugin id[3] not found"));

    std::string bundle = "untouched";
    EXPECT_EQ(plugin_sdk_get_offline_bundle_path(3, &bundle), 6);
    EXPECT_EQ(plugin_sdk_get_offline_bundle_path(1004, &bundle), 6) << "a record without a file list";
    EXPECT_EQ(bundle, "untouched");
    // The successful call comes last because it replaces the marker text that the two failures had
    // to leave in place.
    EXPECT_EQ(plugin_sdk_get_offline_bundle_path(1000, &bundle), 0);
    EXPECT_EQ(bundle, res_ + "plugins/lib1000-1.so");
}

TEST_F(PluginConfigManagerTest, MissingEntryFileGivesVersionZeroInMemoryOnly) {
    write_database(user_dir_, {record(1000, 7, "AppCache", false)});
    ASSERT_EQ(init(), 0);
    // The loaded copy drops to version 0 while the stored row keeps 7, as the read after shutdown
    // confirms. A restored file can therefore count with its real version at a later start.
    EXPECT_EQ(manager()->get_user_records().at(1000).get<std::string>("ver"), "0");
    EXPECT_TRUE(Captured::get().wait_for_log(
        "check_reset_plugin_version plugin file not exist, ver:7, path: " + cache_ + "plugins/lib1000-7.so"));
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    const std::vector<ptree> rows = read_database(user_dir_);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get<std::string>("ver"), "7");
}

TEST_F(PluginConfigManagerTest, LoadingKeepsTheFirstRecordOfAnIdAndDropsForeignOnes) {
    ptree first = record(1000, 1, "Resource", true);
    // The row id is 2000, but the ext_info set on the next line says plugin 1000, the same as the
    // first record. If this one replaced the first, the version checked below would be 9 instead
    // of 1.
    ptree second = make_record(2000, 9, ext_info({{"Resource:plugins/", "lib1000-1.so"}}));
    second.put("ext_info", R"({"plugin_id":1000,"file_list":[]})");
    ptree foreign = record(1003, 1, "Resource", true, "arm64");
    // An empty ext_info carries no plugin id, so there is nothing to file the record under.
    ptree no_id = make_record(1004, 1, "");
    write_database(res_, {first, second, foreign, no_id});
    ASSERT_EQ(init(), 0);
    const plugin::PluginConfigManager::Records loaded = manager()->get_default_records();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.at(1000).get<std::string>("ver"), "1");
    // The logged count is of rows read, not records kept: four were written and one survives the
    // loading.
    EXPECT_TRUE(Captured::get().wait_for_log("process_query_plugin_default_config_complete 4"));
    EXPECT_TRUE(Captured::get().wait_for_log("process_query_plugin_config_complete no plugin"));
}

TEST_F(PluginConfigManagerTest, UserDatabaseLivesInTheModuleDirectory) {
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(manager()->module_dir_name(), "resources");
    // The test wrote no user database, so both the folder and the file come from init.
    EXPECT_TRUE(fs::exists(user_dir_ + "KorvaneModuleList.db"));
    EXPECT_TRUE(manager()->has_refresh_timer());
    ASSERT_EQ(plugin_sdk_uninit(), 0);

    // Starts again with another folder name, which takes the place of the default "resources"
    // below the cache.
    ASSERT_EQ(init({{"module_dir_name", "modules"}}), 0);
    EXPECT_TRUE(fs::exists(cache_ + "modules/KorvaneModuleList.db"));
}

TEST_F(PluginConfigManagerTest, UpdatesOffMeansNoUserDatabaseNoTimerAndOnlyTheAgentCleanup) {
    // Set up before init, so that agent calls made during initialisation would be recorded too.
    qmd_test::Journal journal("QUILLON_DOUBLE_JOURNAL");
    write_database(res_, {record(1000, 2, "Resource", true)});
    ASSERT_EQ(init({{"enable_plugin_update", "false"}}), 0);
    EXPECT_FALSE(manager()->updates_enabled());
    EXPECT_FALSE(manager()->get_user_database());
    EXPECT_FALSE(manager()->has_refresh_timer());
    EXPECT_FALSE(fs::exists(user_dir_));
    EXPECT_EQ(plugin_sdk_set_common_param(R"({"ua":"agent"})"), 0);
    // With updates off this reports success without reaching the agent. The journal check at the
    // end proves it, since it holds no quillon_setopt line.
    EXPECT_EQ(manager()->update_common_param(), 0);
    ptree found;
    EXPECT_EQ(manager()->get_plugin_config(1000, found), 0);
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    EXPECT_EQ(journal.lines(), std::vector<std::string>{"quillon_global_cleanup"});
}

TEST_F(PluginConfigManagerTest, UnreadableUpdateSwitchKeepsItsDefaultAndNamesTheKey) {
    ASSERT_EQ(init({{"enable_plugin_update", "perhaps"}}), 0);
    EXPECT_TRUE(manager()->updates_enabled());
    EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::initialize enable_plugin_update invalid"));
    // Goes through every captured line, because the rejected value must not be logged anywhere;
    // the message names the key alone.
    for (const std::string& line : Captured::get().logs()) EXPECT_EQ(line.find("perhaps"), std::string::npos);
}

TEST_F(PluginConfigManagerTest, TheAgentGetsInitialisedAndTheCommonParametersAsJson) {
    qmd_test::Journal journal("QUILLON_DOUBLE_JOURNAL");
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(plugin_sdk_set_common_param(R"({"ua":"client/1.0"})"), 0);
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    ptree sent;
    // A ptree keeps insertion order and the result is compared as text, so these four entries must
    // stay in the order in which the manager sends them.
    sent.put("main_app_path", dir_.file("app") + "/");
    sent.put("app_cache_path", cache_);
    sent.put("system_temp_path", dir_.file("tmp") + "/");
    sent.put("user_agent", "User-Agent: client/1.0");
    std::ostringstream json;
    // Using Boost's own writer reproduces its escaping, such as "\/" for each slash in the paths.
    // Passing false turns off indentation but still leaves one line break at the end.
    boost::property_tree::write_json(json, sent, false);
    std::string text = json.str();
    ASSERT_EQ(text.back(), '\n');
    text.replace(text.size() - 1, 1, "\\n");  // as the journal writes a line break
    // The list is compared whole, so it also shows that init sends no parameters by itself: the
    // single quillon_setopt comes from the plugin_sdk_set_common_param call.
    const std::vector<std::string> expected = {
        "quillon_global_init",
        "quillon_setopt entity=(nil) option=10030 value=" + text,
        "quillon_global_cleanup",
    };
    EXPECT_EQ(journal.lines(), expected);
}

TEST_F(PluginConfigManagerTest, AgentRefusalsAndAMissingAgentBecomeCodes) {
    // Has to be written before init, which is when the agent's start is refused.
    script("quillon_global_init=2;quillon_setopt=5");
    ASSERT_EQ(init(), 0) << "a refused agent start does not fail initialisation";
    EXPECT_TRUE(manager()->get_user_database());
    // The agent's refusal comes back as the general code 1, not as the 7 that map_quillon_code
    // gives for 5.
    EXPECT_EQ(manager()->update_common_param(), 1);
    // The double reads its script at each call, so the new result applies without restarting the
    // SDK.
    script("quillon_setopt=0");
    EXPECT_EQ(manager()->update_common_param(), 0);

    // From here on the agent is missing rather than refusing. The start wrapper then answers 4,
    // the plugin wrapper a null pointer, and update_common_param the same 1 as for a refusal.
    ASSERT_EQ(qb::get_library_manager()->unregister_library(1001), 0);
    EXPECT_EQ(plugin::quillon_global_init(), 4);
    EXPECT_EQ(plugin::quillon_plugin_init(), nullptr);
    EXPECT_EQ(manager()->update_common_param(), 1);
    EXPECT_TRUE(Captured::get().wait_for_log("ASSERT FAIL @ framework/configmanager/plugin_config_manager("));
}

TEST(QuillonCodeTest, AgentCodesMapToSdkCodes) {
    // The index is the agent's code and the element the SDK's: 2 becomes 4, 5 becomes 7, and 6, 7
    // and 8 all become 6.
    const int expected[] = {0, 1, 4, 1, 5, 7, 6, 6, 6, 1, 1};
    for (int code = 0; code <= 10; ++code) EXPECT_EQ(plugin::map_quillon_code(code), expected[code]) << code;
    // Codes just outside the table, above and below, fall back to 1, so an unexpected agent value
    // is never taken for success.
    EXPECT_EQ(plugin::map_quillon_code(11), 1);
    EXPECT_EQ(plugin::map_quillon_code(-1), 1);
}

TEST_F(PluginConfigManagerTest, EndingCallbacksReachTheManagerNamedByTheirUserData) {
    ASSERT_EQ(init(), 0);
    plugin::AgentClient* const client = manager()->agent_client();
    // The first argument is how a callback finds its manager. With null there is none to tell, so
    // error 5 must leave no trace in the log.
    plugin::quillon_check_end_callback(nullptr, 7, 5);
    // Here the user data is valid, yet this callback reports nothing, so error 6 must not show up
    // either.
    plugin::quillon_ignored_callback(client, 7, 6, "ignored");
    plugin::quillon_check_end_callback(client, 11, 0, "further", 1);
    plugin::quillon_download_end_callback(client, 12, 3);
    plugin::quillon_install_end_callback(client, 13, 0);
    EXPECT_TRUE(Captured::get().wait_for_log("16 PluginConfigManager::on_update_check_end error[0]"));
    EXPECT_TRUE(Captured::get().wait_for_log("64 PluginConfigManager::on_update_download_end error[3]"));
    EXPECT_TRUE(Captured::get().wait_for_log("16 PluginConfigManager::on_update_install_end error[0]"));
    // Absence is checked after the waits for the three later calls, since looking too early could
    // miss a line still on its way.
    EXPECT_FALSE(Captured::contains(Captured::get().logs(), "error[5]"));
    EXPECT_FALSE(Captured::contains(Captured::get().logs(), "error[6]"));
}

TEST_F(PluginConfigManagerTest, DamagedUserDatabaseIsMovedAsideAndRecreated) {
    write_database(user_dir_, many_records(40));
    damage(user_dir_ + "KorvaneModuleList.db");
    const std::string damaged = read_file(user_dir_ + "KorvaneModuleList.db");
    // An older file already holds the target name. It must give way to the newly damaged one, or
    // the move would fail and the comparison below would find the old text.
    write_file(user_dir_ + "KorvaneModuleList.db.corrupt", "an older one");

    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(manager()->has_refresh_timer());
    // Comparing all bytes shows that the damaged file was kept exactly as found, not repaired or
    // rewritten.
    EXPECT_EQ(read_file(user_dir_ + "KorvaneModuleList.db.corrupt"), damaged);
    EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigCacheImpl::move_aside_damaged[" + user_dir_));
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    EXPECT_EQ(read_database(user_dir_).size(), 0u) << "a fresh database in its place";
}

TEST_F(PluginConfigManagerTest, DamagedBuiltInDatabaseIsLeftAlone) {
    write_database(res_, many_records(40));
    damage(res_ + "KorvaneModuleList.db");
    const std::string damaged = read_file(res_ + "KorvaneModuleList.db");
    ASSERT_EQ(init(), 0) << "the user database opened";
    // An unreadable built-in database counts as having no records, and init still succeeds on the
    // strength of the user one.
    EXPECT_TRUE(manager()->get_default_records().empty());
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    EXPECT_EQ(read_file(res_ + "KorvaneModuleList.db"), damaged);
    // Unlike the user database, the one in the resource folder is neither renamed nor replaced.
    EXPECT_FALSE(fs::exists(res_ + "KorvaneModuleList.db.corrupt"));
}

TEST_F(PluginConfigManagerTest, UserDatabaseWithAnotherKeyIsMovedAsideAndRecreated) {
    fs::create_directories(user_dir_);
    {
        // The inner scope destroys this object before the file is read and before init opens the
        // same path. The key has the usual 32 characters but a different value, so the file is
        // intact and yet cannot be opened with the manager's key.
        plugin::PluginConfigCacheImpl other({});
        ASSERT_EQ(other.open(user_dir_.c_str(), "11111111111111111111111111111111"), 0);
        other.uninitialize();
    }
    const std::string before = read_file(user_dir_ + "KorvaneModuleList.db");
    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(qb::get_plugin_system()->get_host_manager()) << "plugin hosting started";
    EXPECT_TRUE(manager()->has_refresh_timer());
    EXPECT_EQ(read_file(user_dir_ + "KorvaneModuleList.db.corrupt"), before);
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    EXPECT_EQ(read_database(user_dir_).size(), 0u) << "a fresh database in its place";
}

TEST_F(PluginConfigManagerTest, UserDatabaseThatCannotBeHadLeavesUpdatesOffForThisStart) {
    qmd_test::Journal journal("QUILLON_DOUBLE_JOURNAL");
    write_database(res_, {record(1000, 2, "Resource", true)});
    fs::create_directories(cache_);
    // A plain file named "resources" occupies the path of user_dir_, so the folder cannot be
    // created and there is no damaged database to move aside.
    write_file(cache_ + "resources", "a file where the folder should be");
    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(qb::get_plugin_system()->get_host_manager()) << "plugin hosting started";
    EXPECT_FALSE(manager()->updates_enabled());
    EXPECT_FALSE(manager()->get_user_database());
    EXPECT_FALSE(manager()->has_refresh_timer());
    EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::initialize user database[" + user_dir_ +
                                             "] unavailable[3], updates off until the next start"));
    ptree found;
    // Losing the user database does not affect lookups in the built-in one.
    EXPECT_EQ(manager()->get_plugin_config(1000, found), 0);
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    // The agent sees the same as with updates switched off by setting: its cleanup and no start.
    EXPECT_EQ(journal.lines(), std::vector<std::string>{"quillon_global_cleanup"});
    EXPECT_EQ(read_file(cache_ + "resources"), "a file where the folder should be");
}

TEST_F(PluginConfigManagerTest, FailedPullsKeepTheCycleGoing) {
    // The test starts no timer itself; init alone sets the cycle going.
    ASSERT_EQ(init(), 0);
    // The tests' build pulls 1 s after start, then every 2 s; nothing listens
    // at the loopback root, so every attempt fails and each pull ends.
    EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::on_refresh_config_return error["));
    EXPECT_TRUE(
        Captured::get().wait_for_log("BaseProcessor::start url = https://127.0.0.1/rest/1.0/operation/kfg/pull?"));
    EXPECT_TRUE(Captured::get().wait_for_log(R"(param={"app_ids": [105]} cookie=1)"));
}

TEST_F(PluginConfigManagerTest, InitializeWithoutCallbackOpensNothing) {
    ASSERT_EQ(init({{"enable_plugin_update", "false"}}), 0);
    // A second manager, separate from the one the core owns, so its state comes purely from the
    // calls made here.
    boost::shared_ptr<plugin::PluginConfigManager> fresh(new plugin::PluginConfigManager());
    // An empty callback is refused with 6 before any database is opened, which is why the default
    // database is still unset afterwards.
    EXPECT_EQ(fresh->initialize("{}", plugin::PluginConfigManager::UpdatedCallback()), 6);
    EXPECT_FALSE(fresh->get_default_database());
    // Without a successful initialize there is no timer to start or stop, and both calls answer 2.
    EXPECT_EQ(fresh->start_refresh_timer(1), 2);
    EXPECT_EQ(fresh->stop_refresh_timer(), 2);
    int length = 0;
    // The key comes back as a terminated string, with its length of 32 passed out through the
    // reference argument.
    EXPECT_EQ(std::string(manager()->get_db_key(length)), kKey);
    EXPECT_EQ(length, 32);
}
