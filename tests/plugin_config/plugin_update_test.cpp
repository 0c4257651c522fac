// The update road inside the in-process SDK core: a pull reply's delete and
// update lists applied to the records, files and rows, and the update cycle
// through the scripted agent beside this program.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <atomic>
#include <memory>

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "base/base_processor.h"
#include "base/json_text.h"
#include "base/library_manager.h"
#include "base/message_loop_manager.h"
#include "base/platform_api_linux.h"
#include "framework/app_logic_center.h"
#include "framework/configmanager/plugin_config_cache_impl.h"
#include "framework/configmanager/plugin_config_manager.h"
#include "framework/configmanager/quillon_api.h"
#include "framework/plugin_system_implement.h"
#include "plugin_system/plugin_system.h"
#include "service_settings.h"
#include "tests/plugin_config/config_manager_fixture.h"
#include "tests/support/journal.h"
#include "tests/support/plugin_records.h"
#include "tests/support/process_holdings.h"
#include "tests/support/sdk_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace qb = com::pluginsystem::base;
namespace plugin = com::pluginsystem::plugin;
namespace fs = boost::filesystem;
using boost::property_tree::ptree;
using qmd_config_test::write_database;
using qmd_test::Captured;
using qmd_test::config_reply;
using qmd_test::ext_info;
using qmd_test::make_record;
using qmd_test::update_entry;
using qmd_test::write_file;

// Plugin id -> "ver" of the rows in the database of |dir|.
std::map<int, std::string> database_rows(const std::string& dir) {
    std::map<int, std::string> rows;
    // An id or version that is absent makes get() throw, which fails the test. Should an id occur
    // twice, the later row wins.
    for (const ptree& record : qmd_config_test::read_database(dir))
        rows[std::stoi(record.get<std::string>("id"))] = record.get<std::string>("ver");
    return rows;
}

// Waits until what the database loop holds now has run.
void drain_database_loop() {
    // The assertions here leave this helper and not the calling test, so a caller carries on after
    // a failure.
    const auto loops = qb::messageloop::message_loop_manager();
    ASSERT_TRUE(loops);
    // Shared with the handler because the wait can run out: a handler that ran after that would
    // otherwise write to a local that is gone.
    auto done = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(*loops->get_database_ios(), [done] { *done = true; });
    EXPECT_TRUE(qmd_test::wait_until([done] { return done->load(); }));
}

size_t count_events(int type) {
    // Held by value, so begin() and end() below belong to the same snapshot while other threads
    // may still raise events.
    const std::vector<qmd_test::Event> events = Captured::get().events();
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [type](const qmd_test::Event& e) { return e.type == type; }));
}

// The extension info of an offer: its files below |dest|, "exclusive_ver" and
// further members as given.
std::string offer_ext(const std::string& dest, const std::string& name, const std::string& extra = "") {
    // The arguments are pasted in as they are. |extra| has to end with a comma, and a backslash in
    // |dest| must already be escaped for JSON, or the text cannot be read.
    return R"({"exclusive_ver":"",)" + extra + R"("psign":"sig","file_list":[{"dest":")" + dest + R"(","name":")" +
           name + R"(","type":"1","md5":"0123456789abcdef0123456789abcdef","operation":"1","entry":"1"}]})";
}

// Runs the SDK core on scratch directories. installed() sets up what is on disk beforehand,
// offer() builds what a pull brings, apply() hands it to the manager, and cycle_ended() and
// user_versions() show how far the agent's threads have got.
class UpdateRoadTest : public qmd_config_test::ConfigManagerTest {
protected:
    void SetUp() override {
        ConfigManagerTest::SetUp();
        package_ = dir_.file("package");
        fs::create_directories(app_);
    }

    // Initialised with the app version 2.1.0 and no pull of its own.
    int init(bool with_main_app_dir = true, const std::string& module_dir = "") {
        std::string param = qmd_test::init_param(dir_, with_main_app_dir ? "" : "main_app_dir");
        // Position 1 is just behind the opening brace, so the new member goes first and needs the
        // comma after it.
        if (!module_dir.empty()) param.insert(1, R"("module_dir_name":")" + module_dir + R"(",)");
        const int code =
            plugin_sdk_init(param.c_str(), &Captured::on_log, &Captured::on_statistic, &Captured::on_event);
        if (code != 0) return code;
        EXPECT_EQ(plugin_sdk_set_common_param(R"({"app_version":"2.1.0"})"), 0);
        // Otherwise the timer could start a pull in the middle of a test and add events and log
        // lines to those being counted.
        manager()->stop_refresh_timer();
        return code;
    }

    // Enters behind the network: the reply is parsed and applied on the calling thread, with no
    // sequence number involved. on_refresh_config_return has a test of its own.
    void apply(const ptree& reply) {
        plugin::PullLists lists;
        std::string error;
        ASSERT_EQ(plugin::parse_pull_reply(reply, "linux_plugin_config", &lists, &error), 0) << error;
        manager()->apply_refresh_config(lists);
    }

    // An installed record below the cache directory, its entry file there.
    ptree installed(int id, int ver, bool with_file = true) {
        const std::string name = "lib" + std::to_string(id) + ".so";
        // Without the file the record claims an installation that is not on disk, which the update
        // list treats differently from an intact one.
        if (with_file) write_file(cache_ + "plugins/" + std::to_string(id) + "/" + name, "old library");
        return make_record(id, ver, ext_info({{"AppCache:plugins/" + std::to_string(id) + "/", name}}));
    }

    // An offer of |version| whose package (a directory of its own below the
    // packages) holds the library.
    ptree offer(int id, int version, const std::string& agent_script, bool with_package = true) {
        const std::string name = "lib" + std::to_string(id) + ".so";
        // For plugin 1000 in version 2 the directory is "1000-2", so offers of several versions
        // can exist side by side.
        const std::string package = package_ + "/" + std::to_string(id) + "-" + std::to_string(version);
        // The version is in the content, so reading the installed file tells which package it came
        // from.
        if (with_package) write_file(package + "/" + name, "library " + std::to_string(version));
        ptree entry = update_entry(id, version, offer_ext("AppCache:plugins/" + std::to_string(id) + "/", name));
        // What follows the # is the script the agent plays for this entity, such as
        // "after_adds=2;install=4". An empty one lets the install go ahead.
        entry.put("downloadurl", "file://" + package + "#" + agent_script);
        // A package of its own per version: never taken as config-only.
        std::string md5 = std::to_string(version);
        // The version is padded on the left with zeros to the 32 characters of an MD5: version 2
        // becomes 31 zeros and a 2.
        entry.put("filemd5", md5.insert(0, 32 - md5.size(), '0'));
        return entry;
    }

    // Plugin id -> "ver" of the user records the manager holds.
    std::map<int, std::string> user_versions() {
        std::map<int, std::string> versions;
        for (const auto& [id, record] : manager()->get_user_records()) versions[id] = record.get<std::string>("ver");
        return versions;
    }

    // Nothing with the agent and nothing left to write.
    bool cycle_ended() {
        // All three have to be empty. The entities can be gone while records still wait for the
        // write at the end of the cycle. The three calls are separate looks at a state other
        // threads change, so tests poll this.
        return manager()->get_update_entities().empty() && manager()->get_pending_records().empty() &&
               manager()->get_config_only_ids().empty();
    }

    // The calls the agent received, one line each. It outlives a single init, so tests that loop
    // over cases clear it between them.
    qmd_test::Journal journal_{"QUILLON_DOUBLE_JOURNAL"};
    // Outside the cache, so clearing the cache between cases leaves the packages in place.
    std::string package_;
};

}  // namespace

// Each case gives plugin 1000 a record with another dest, puts a file where that dest leads and
// has the plugin deleted. The record goes in each of them; the directory goes only where the case
// says so.
TEST_F(UpdateRoadTest, DeleteListRemovesOnlyAPluginsOwnDirectory) {
    // MainApp defaults to the library's own directory when the client names none.
    const std::string library_dir = qb::platform::get_current_library_path();
    const std::string certificate = library_dir + "resources/cacert.pem";
    // Two cases point MainApp at the library's real directory. The certificate is checked after
    // each case to show that its resources were not swept away with a plugin.
    if (!fs::exists(certificate)) write_file(certificate, "certificates");
    struct Case {
        const char* name;
        std::string dest;
        std::string directory;  // what the entry names, made beforehand
        bool removed;
        // When false, init leaves main_app_dir out of the parameters, so that MainApp falls back
        // to the library's directory.
        bool with_main_app_dir = true;
        std::string module_dir = "";                    // of the user database, when not the default
        std::pair<std::string, std::string> link = {};  // a link made beforehand, and where it leads
    };
    // The paths here end with a slash because file names are appended to them directly.
    const std::string outside = dir_.file("outside") + "/";
    // The place a dest leads to counts, not its spelling. The link into the temporary folder is
    // refused although Temp:work/ itself may be removed. "AppCache:plugins/" is below the cache,
    // but with the module directory "plugins/db" it holds the user database and has to stay.
    const Case cases[] = {
        {"a plugin directory below the cache", "AppCache:plugins/1000/", cache_ + "plugins/1000/", true},
        {"a plugin directory below the temporary folder", "Temp:work/", tmp_ + "work/", true},
        {"the cache root", "AppCache:", cache_, false},
        {"the cache root with a dot", "AppCache:./", cache_, false},
        {"the user database's directory", "AppCache:resources/", user_dir_, false},
        {"the resource root", "Resource:", res_, false},
        {"the client's directory in capitals", "MAINAPP:", app_, false},
        {"a climbing path", "AppCache:plugins/1000/../../", cache_, false},
        {"backslashes", "AppCache:plugins\\1000\\", cache_ + "plugins/1000/", true},
        {"climbing with backslashes", "AppCache:plugins\\1000\\..\\..\\", cache_, false},
        {"a place through a link outside every root",
         "AppCache:plugins/link/",
         outside,
         false,
         true,
         "",
         {cache_ + "plugins/link", outside}},
        {"a cache folder linked into the temporary folder",
         "AppCache:plugins/link/",
         tmp_ + "work/",
         false,
         true,
         "",
         {cache_ + "plugins/link", tmp_ + "work"}},
        {"a folder holding the user database's", "AppCache:plugins/", cache_ + "plugins/", false, true, "plugins/db"},
        {"an absolute name", cache_ + "plugins/1000/", cache_ + "plugins/1000/", false},
        {"the library's resources", "MainApp:resources/", library_dir + "resources/", false, false},
        {"the library's directory", "MainApp:", library_dir, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link and not what it leads to, so the link of an earlier case goes
        // with the cache while its target needs a removal of its own.
        fs::remove_all(cache_);
        fs::remove_all(tmp_);
        fs::remove_all(outside);
        const std::string user_dir = c.module_dir.empty() ? user_dir_ : cache_ + c.module_dir + "/";
        ptree record = make_record(1000, 3, ext_info({{c.dest, "lib1000.so"}}));
        write_database(user_dir, {record});
        // A built-in record that is not on the delete list; its row has to be there at the end of
        // each case.
        write_database(res_, {make_record(1003, 1, ext_info({{"Resource:plugins/", "lib1003.so"}}))});
        write_file(c.directory + "lib1000.so", "library");
        // The file was written to the real directory before this, so the link leads to something
        // that could be lost. create_symlink does not make parent folders, hence the line before
        // it.
        if (!c.link.first.empty()) {
            fs::create_directories(fs::path(c.link.first).parent_path());
            fs::create_symlink(c.link.second, c.link.first);
        }
        ASSERT_EQ(init(c.with_main_app_dir, c.module_dir), 0);
        // Makes sure the record was loaded; without this, its absence after the delete would prove
        // nothing.
        ASSERT_EQ(manager()->get_user_records().count(1000), 1u);

        apply(config_reply("[1000]", {}));
        EXPECT_EQ(fs::exists(c.directory + "lib1000.so"), !c.removed);
        EXPECT_EQ(manager()->get_user_records().count(1000), 0u) << "the record goes whatever its files";
        // The row is removed on the database loop, so the work queued there is allowed to finish
        // before the checks go on.
        drain_database_loop();
        if (!c.removed) {
            EXPECT_TRUE(
                Captured::get().wait_for_log("PluginConfigManager::delete_plugin_file refused dest[" + c.dest + "]"));
        }
        // The databases are read after uninit, when the library has finished its writes and closed
        // them.
        ASSERT_EQ(plugin_sdk_uninit(), 0);
        EXPECT_EQ(database_rows(user_dir).count(1000), 0u);
        EXPECT_EQ(database_rows(res_).count(1003), 1u);
        EXPECT_TRUE(fs::exists(certificate));
        // A refusal logged for this case must not satisfy the wait_for_log of the next one.
        Captured::get().clear();
    }
}

// The list mixes the kinds: 1003 has a built-in record only and is left alone, "abc" is logged and
// passed over, and "1004" is accepted as a text and deleted even though it comes after the bad
// one.
TEST_F(UpdateRoadTest, DeleteListTouchesUserRecordsOnlyAndNamesWhatItCannotRead) {
    write_database(user_dir_, {installed(1000, 3), installed(1004, 2)});
    write_database(res_, {make_record(1003, 1, ext_info({{"Resource:plugins/", "lib1003.so"}}))});
    ASSERT_EQ(init(), 0);
    apply(config_reply(R"([1003, "abc", "1004"])", {}));
    EXPECT_TRUE(
        Captured::get().wait_for_log("PluginConfigManager::process_delete_plugin_config plugin id[abc] invalid"));
    EXPECT_EQ(manager()->get_default_records().count(1003), 1u);
    EXPECT_EQ(manager()->get_user_records().count(1000), 1u);
    EXPECT_EQ(manager()->get_user_records().count(1004), 0u);
    EXPECT_TRUE(fs::exists(cache_ + "plugins/1000/lib1000.so"));
    // The plugin's whole directory is gone, not just the library in it, while the neighbour's is
    // untouched.
    EXPECT_FALSE(fs::exists(cache_ + "plugins/1004"));
    // One event for the list as a whole, not one for each id in it.
    EXPECT_TRUE(qmd_test::wait_until([] { return count_events(0) == 1; }));
    drain_database_loop();
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    const std::map<int, std::string> rows = database_rows(user_dir_);
    EXPECT_EQ(rows.count(1000), 1u);
    EXPECT_EQ(rows.count(1004), 0u);
}

// An accepted offer shows up as one pending record and one entity; a refused one leaves neither.
// The client runs as app version 2.1.0, which init() sets.
TEST_F(UpdateRoadTest, UpdateListAcceptsOnlyNewerVersionsForThisClient) {
    struct Case {
        const char* name;
        int builtin_ver;  // 0: none
        int user_ver;     // 0: none
        // False leaves the user record in place without its entry file, as if someone had deleted
        // it.
        bool user_file;
        int offered;
        std::string extra;  // further members of the extension info
        std::string dest;
        std::string file_name;
        bool accepted;
    };
    const std::string mine = "AppCache:plugins/1000/";
    // The offer must be newer than both known versions: 5 beats the user's 3 but not the built-in
    // 7, so it is refused. The same version is taken again only when its file vanished.
    // exclusive_ver is a list divided by | that shuts out the versions named in it. The dest with
    // backslashes is escaped twice: four in the source are two in the JSON and one in the value.
    const Case cases[] = {
        {"a plugin not known yet", 0, 0, true, 1, "", mine, "lib1000.so", true},
        {"the installed version again", 0, 5, true, 5, "", mine, "lib1000.so", false},
        {"a newer version", 0, 5, true, 6, "", mine, "lib1000.so", true},
        {"the installed version whose file vanished", 0, 5, false, 5, "", mine, "lib1000.so", true},
        {"the built-in version again", 7, 0, true, 7, "", mine, "lib1000.so", false},
        {"newer than the built-in version", 7, 0, true, 8, "", mine, "lib1000.so", true},
        {"newer than the user's, older than the built-in", 7, 3, true, 5, "", mine, "lib1000.so", false},
        {"another processor", 0, 0, true, 1, R"("cpu_type":"x86",)", mine, "lib1000.so", false},
        {"this processor", 0, 0, true, 1, R"("cpu_type":"x64",)", mine, "lib1000.so", true},
        {"this app version excluded", 0, 0, true, 1, R"("exclusive_ver":"2.0.0|2.1.0",)", mine, "lib1000.so", false},
        {"other app versions excluded", 0, 0, true, 1, R"("exclusive_ver":"2.2.0|2.3.0",)", mine, "lib1000.so", true},
        {"a dest climbing with backslashes", 0, 0, true, 1, "", "AppCache:plugins\\\\..\\\\..\\\\", "lib1000.so",
         false},
        {"a dest climbing with slashes", 0, 0, true, 1, "", "AppCache:plugins/../../", "lib1000.so", false},
        {"a climbing name", 0, 0, true, 1, "", mine, "../../lib1000.so", false},
        {"an unknown symbol", 0, 0, true, 1, "", "Elsewhere:plugins/", "lib1000.so", false},
        {"the cache root itself", 0, 0, true, 1, "", "AppCache:", "lib1000.so", true},
        {"a dest naming the parent", 0, 0, true, 1, "", "AppCache:..", "lib1000.so", false},
        {"a dest ending in the parent", 0, 0, true, 1, "", "AppCache:plugins/..", "lib1000.so", false},
        {"a name below a folder", 0, 0, true, 1, "", mine, "sub/lib1000.so", false},
        {"a place through a link outside the cache", 0, 0, true, 1, "", "AppCache:link/", "lib1000.so", false},
        {"a place through a link inside the cache", 0, 0, true, 1, "", "AppCache:alias/", "lib1000.so", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache_);
        fs::remove_all(res_);
        std::vector<ptree> builtin;
        if (c.builtin_ver)
            builtin.push_back(make_record(1000, c.builtin_ver, ext_info({{"Resource:plugins/", "lib1000.so"}})));
        // Written even when there is no built-in record, so a case without one starts from an
        // empty database and not from the rows of the case before.
        write_database(res_, builtin);
        if (c.builtin_ver) write_file(res_ + "plugins/lib1000.so", "built-in library");
        // installed() also writes the library file into the cache, so this has to come after the
        // cache was cleared.
        write_database(user_dir_, c.user_ver ? std::vector<ptree>{installed(1000, c.user_ver, c.user_file)}
                                             : std::vector<ptree>{});
        fs::create_directories(cache_ + "plugins");
        // "link" leads out of the cache and "alias" to a folder inside it. Both exist in each
        // case, but only the last two offers go through them.
        fs::create_symlink(dir_.file("outside"), cache_ + "link");
        fs::create_symlink(cache_ + "plugins", cache_ + "alias");
        ASSERT_EQ(init(), 0);

        // Extras that bring their own exclusive_ver get the empty one at the front cut out below;
        // it is 19 characters long with its comma.
        std::string ext = offer_ext(c.dest, c.file_name, c.extra);
        // A member given twice: the later one counts, as the reader keeps the last.
        if (c.extra.find("exclusive_ver") != std::string::npos) ext.replace(ext.find(R"("exclusive_ver":"",)"), 19, "");
        apply(config_reply("[]", {update_entry(1000, c.offered, ext)}));
        EXPECT_EQ(manager()->get_pending_records().count(1000), c.accepted ? 1u : 0u);
        EXPECT_EQ(manager()->get_update_entities().size(), c.accepted ? 1u : 0u);
        ASSERT_EQ(plugin_sdk_uninit(), 0);
        Captured::get().clear();
    }
}

// The version is compared before the extension info is required to be usable. Offers 4 and 5 are
// not newer than the installed 5, so "{}" and "[1,2]" do no harm, although for a newer offer the
// missing exclusive_ver would end the list.
TEST_F(UpdateRoadTest, StaleEntryWithoutUsableExtensionInfoIsPassedOverAlone) {
    write_database(user_dir_, {installed(1000, 5)});
    ASSERT_EQ(init(), 0);
    apply(config_reply("[]", {update_entry(1000, 4, "{}"), update_entry(1000, 5, "[1,2]"),
                              update_entry(1003, 2, offer_ext("AppCache:plugins/1003/", "lib1003.so"))}));
    EXPECT_EQ(manager()->get_pending_records().count(1003), 1u) << "the good entry after them";
    EXPECT_TRUE(Captured::get().wait_for_log(
        "PluginConfigManager::process_update_plugin_config plugin_id[1000] version[4] not newer, skipped"));
    EXPECT_TRUE(Captured::get().wait_for_log(
        "PluginConfigManager::process_update_plugin_config plugin_id[1000] version[5] not newer, skipped"));
    // The two bad extension infos were passed over quietly and not met as a structural fault.
    EXPECT_FALSE(Captured::contains(Captured::get().logs(), "parse exception["));
}

// The entry's own id is 1000. The pending record and the entity both have to carry 1004, or the
// end of the update would look for the wrong plugin.
TEST_F(UpdateRoadTest, PluginIdOfTheExtensionInfoNamesThePlugin) {
    ASSERT_EQ(init(), 0);
    apply(config_reply("[]",
                       {update_entry(1000, 2, offer_ext("AppCache:plugins/", "lib.so", R"("plugin_id":"1004",)"))}));
    const plugin::PluginConfigManager::Records pending = manager()->get_pending_records();
    ASSERT_EQ(pending.count(1004), 1u);
    EXPECT_EQ(pending.at(1004).get<std::string>("id"), "1004");
    EXPECT_EQ(manager()->get_update_entities().begin()->second, 1004);
}

// Two kinds of fault stop the list at different times. A missing exclusive_ver is found in a first
// look, before anything is staged, so even the good entry ahead of it is lost. A missing mtime is
// found while staging, so what came before it stays and what comes after is not reached.
TEST_F(UpdateRoadTest, StructuralFaultsEndTheListAtTheirStep) {
    const ptree good = update_entry(1000, 2, offer_ext("AppCache:plugins/", "lib1000.so"));
    ptree no_exclusive = update_entry(1003, 2, R"({"file_list":[]})");
    ptree no_mtime = update_entry(1003, 2, offer_ext("AppCache:plugins/", "lib1003.so"));
    no_mtime.erase("mtime");
    const ptree after = update_entry(1004, 2, offer_ext("AppCache:plugins/", "lib1004.so"));

    ASSERT_EQ(init(), 0);
    apply(config_reply("[]", {good, no_exclusive}));
    EXPECT_TRUE(manager()->get_pending_records().empty()) << "nothing of the list is applied";
    EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::process_update_plugin_config parse exception["));

    // The good entry can be offered again because the first list left nothing pending.
    apply(config_reply("[]", {good, no_mtime, after}));
    const plugin::PluginConfigManager::Records pending = manager()->get_pending_records();
    EXPECT_EQ(pending.count(1000), 1u) << "staged before the fault";
    // The sum covers both the faulty entry and the sound one behind it.
    EXPECT_EQ(pending.count(1003) + pending.count(1004), 0u);
    EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::update_plugin_config key[mtime] missing"));
}

// A later pull comes while an earlier package is still with the agent. The
// earlier entity's end lands on the earlier record only; an offer of the same
// plugin is passed over for that pull; what the earlier list left for the end
// of its cycle is still written. The pull after that installs the newer version.
TEST_F(UpdateRoadTest, LaterListWhileAnEarlierPackageIsWithTheAgent) {
    // Installed before every case; offered again as the same package.
    const ptree stored = installed(1004, 3);
    ptree stored_ext;
    // The stored file list is offered again unchanged, with just the exclusive_ver an offer needs,
    // so the manager finds nothing to download and updates the record alone.
    qb::read_json_text(stored.get<std::string>("ext_info"), stored_ext);
    stored_ext.put("exclusive_ver", "");
    const ptree config_only = update_entry(1004, 4, qmd_test::ext_info_text(stored_ext));
    struct Case {
        const char* name;
        std::vector<ptree> earlier;  // its first package waits for the later list's entity
        std::vector<ptree> later;
        bool skipped;                      // the later offer of plugin 1000
        std::map<int, std::string> ended;  // user records once both lists' cycles ended
    };
    // "after_adds=2" holds the first package back until a second entity has been added, which is
    // plugin 1003 of the later list. In the first two cases version 3 of plugin 1000 arrives
    // during that time and is passed over, so the cycle ends with version 2 or, when the install
    // fails, with no record. In the last case 1004 goes from 3 to 4 although the later list does
    // not name it.
    const Case cases[] = {
        {"the same plugin again, the earlier package installs",
         {offer(1000, 2, "after_adds=2")},
         {offer(1000, 3, ""), offer(1003, 2, "")},
         true,
         {{1000, "2"}, {1003, "2"}, {1004, "3"}}},
        {"the same plugin again, the earlier install fails",
         {offer(1000, 2, "after_adds=2;install=4")},
         {offer(1000, 3, ""), offer(1003, 2, "")},
         true,
         {{1003, "2"}, {1004, "3"}}},
        {"another plugin, the earlier package installs",
         {offer(1000, 2, "after_adds=2")},
         {offer(1003, 2, "")},
         false,
         {{1000, "2"}, {1003, "2"}, {1004, "3"}}},
        {"a config-only record of the earlier list",
         {offer(1000, 2, "after_adds=2"), config_only},
         {offer(1003, 2, "")},
         false,
         {{1000, "2"}, {1003, "2"}, {1004, "4"}}},
    };
    const std::string library = cache_ + "plugins/1000/lib1000.so";
    const std::string skipped =
        "PluginConfigManager::update_plugin_config plugin[1000] still with the update agent, skipped";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache_);
        journal_.clear();
        write_database(user_dir_, {installed(1004, 3)});
        ASSERT_EQ(init(), 0);
        apply(config_reply("[]", c.earlier));
        // Applied without waiting in between: the first package cannot end before this list stages
        // its own entity.
        apply(config_reply("[]", c.later));
        if (c.skipped) {
            EXPECT_TRUE(Captured::get().wait_for_log(skipped));
        }
        // Both are polled together, since the records change on the agent's thread and an empty
        // cycle alone does not show which versions came out of it.
        EXPECT_TRUE(qmd_test::wait_until([&] { return cycle_ended() && user_versions() == c.ended; }));
        // Files and records have to agree: the installed library is the one of the recorded
        // version, and a failed install leaves no library behind.
        if (c.ended.count(1000)) {
            EXPECT_EQ(qmd_test::read_file(library), "library " + c.ended.at(1000));
        } else {
            EXPECT_FALSE(fs::exists(library)) << "files without their record";
        }

        // Plugin 1000 is no longer with the agent, so the version that may have been skipped is
        // accepted this time.
        apply(config_reply("[]", {offer(1000, 3, "")}));
        std::map<int, std::string> last = c.ended;
        last[1000] = "3";
        EXPECT_TRUE(qmd_test::wait_until([&] { return cycle_ended() && user_versions() == last; }));
        EXPECT_EQ(qmd_test::read_file(library), "library 3");
        // The agent's thread posts the write just after the records change.
        EXPECT_TRUE(qmd_test::wait_until([&] { return database_rows(user_dir_) == last; }));
        ASSERT_EQ(plugin_sdk_uninit(), 0);
        EXPECT_EQ(database_rows(user_dir_), last);
        for (const std::string& line : journal_.lines()) EXPECT_EQ(line.find(" unknown"), std::string::npos) << line;
        // Checked after the third pull as well, so that offer must not have been skipped either.
        if (!c.skipped) {
            EXPECT_FALSE(Captured::contains(Captured::get().logs(), skipped));
        }
        Captured::get().clear();
    }
}

TEST_F(UpdateRoadTest, SamePackageIsStoredAtOnceWithoutTheAgent) {
    ptree record = installed(1000, 3);
    // Set to the values the offer carries, the MD5 in other letter case. If size, MD5 or files
    // differed, the package would count as a new one and go to the agent.
    record.put("md5", "0123456789abcdef0123456789abcdef");
    record.put("size", "4096");
    write_database(user_dir_, {record});
    ASSERT_EQ(init(), 0);
    // The same files, the same MD5 in capitals, the same size.
    ptree ext;
    qb::read_json_text(record.get<std::string>("ext_info"), ext);
    ext.put("exclusive_ver", "");
    apply(config_reply("[]", {update_entry(1000, 4, qmd_test::ext_info_text(ext))}));
    // Checked right after apply() without waiting, because no agent thread takes part in this
    // update.
    EXPECT_EQ(manager()->get_user_records().at(1000).get<std::string>("ver"), "4");
    EXPECT_TRUE(manager()->get_config_only_ids().empty()) << "written at the end of the list";
    EXPECT_TRUE(qmd_test::wait_until([] { return count_events(0) >= 2; })) << "the reply, then the write";
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    EXPECT_EQ(database_rows(user_dir_).at(1000), "4");
    // No entity was even created, so nothing was downloaded or installed again.
    EXPECT_TRUE(journal_.lines_starting("quillon_plugin_init").empty());
}

// The event tells the client that a reply was handled, even when it brought nothing. There is no
// second event because nothing is written.
TEST_F(UpdateRoadTest, EmptyListsRaiseOneEventAndChangeNothing) {
    write_database(user_dir_, {installed(1000, 3)});
    ASSERT_EQ(init(), 0);
    apply(config_reply("[]", {}));
    EXPECT_TRUE(qmd_test::wait_until([] { return count_events(0) == 1; }));
    EXPECT_EQ(manager()->get_user_records().at(1000).get<std::string>("ver"), "3");
    EXPECT_TRUE(journal_.lines_starting("quillon_plugin_init").empty());
}

// A completion is matched with its pull by the sequence number. A foreign number is answered with
// 6; for the current one the result is 0 even when the reply is useless, and the trouble shows in
// the log alone.
TEST_F(UpdateRoadTest, PullCompletionChecksItsIdAndItsReply) {
    ASSERT_EQ(init(), 0);
    const int64_t current = manager()->refresh_sequence();
    // A well-formed reply, so the number is the only reason to turn it down.
    EXPECT_EQ(manager()->on_refresh_config_return(current + 5, 0, config_reply("[]", {})), 6);

    ptree broken;
    broken.put("data.group.linux_plugin_config", "{deletelist");
    EXPECT_EQ(manager()->on_refresh_config_return(current, 0, broken), 0);
    EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigProcessor::on_refresh_config_return exception["));
    EXPECT_TRUE(Captured::get().wait_for_log("data[] cookie[" + std::to_string(current) + "]"));

    // With an error code the reply is not looked at as lists, so an empty tree is enough here.
    EXPECT_EQ(manager()->on_refresh_config_return(current, 31045, ptree()), 0);
    EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::on_refresh_config_return error[31045] cookie[" +
                                             std::to_string(current) + "]"));
    // Has to come before the good reply below, which raises the one event this test expects.
    EXPECT_EQ(count_events(0), 0u) << "no list was applied";

    // The failed completions did not use the sequence number up: the same one is still accepted
    // with a sound reply.
    EXPECT_EQ(manager()->on_refresh_config_return(current, 0, config_reply("[]", {})), 0);
    EXPECT_TRUE(qmd_test::wait_until([] { return count_events(0) == 1; }));
}

// However an entity ends, it is cleaned up once, it is not left for uninit to remove, and its
// record reaches the database only if the install succeeded.
TEST_F(UpdateRoadTest, AgentFlowsEndEveryEntityOnceAndWriteOnlyInstalledRecords) {
    struct Case {
        const char* name;
        std::string entity;  // the entity's script
        std::string agent;   // the agent's function results
        bool with_package;
        bool written;
        // False when the agent hands out no entity at all, so there is no clean-up to wait for or
        // to count.
        bool has_entity;
    };
    // The agent may call back while quillon_add_entity is still running. With "sync" the install
    // has already ended when the call returns 1, so the record stays written in spite of the
    // refusal. With "late" no end has come by then, so the refusal itself has to clear the update
    // away.
    const Case cases[] = {
        {"installed from the agent's thread", "", "", true, true, true},
        {"installed inside quillon_add_entity", "sync", "", true, true, true},
        {"the check failing", "check=3", "", true, false, true},
        {"the download failing", "download=7", "", true, false, true},
        {"the install failing", "install=4", "", true, false, true},
        {"a package without its file", "", "", false, false, true},
        {"installed inside quillon_add_entity, then refused", "sync", "quillon_add_entity=1", true, true, true},
        {"refused before any end", "late", "quillon_add_entity=1", true, false, true},
        {"the check failing inside quillon_add_entity", "sync;check=3", "", true, false, true},
        {"no entity handed out", "", "quillon_plugin_init=null", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The library and the package of the case before would otherwise make a failed install
        // look like a good one.
        fs::remove_all(cache_);
        fs::remove_all(package_);
        journal_.clear();
        script(c.agent);
        ASSERT_EQ(init(), 0);
        apply(config_reply("[]", {offer(1000, 2, c.entity, c.with_package)}));
        if (c.has_entity) {
            // The ends can arrive on the agent's thread; the clean-up is the sign that the manager
            // is through with the entity.
            EXPECT_TRUE(journal_.wait_for_count("quillon_plugin_cleanup", 1));
        }
        if (c.written) {
            // One event for the reply and at least one for the write of the record.
            EXPECT_TRUE(qmd_test::wait_until([] { return count_events(0) >= 2; }));
            ptree found;
            ASSERT_EQ(manager()->get_plugin_config(1000, found), 0);
            EXPECT_EQ(found.get<std::string>("ver"), "2");
            std::string bundle;
            // Asks through the public interface, so the path a client would load is the one whose
            // content is checked.
            EXPECT_EQ(plugin_sdk_get_offline_bundle_path(1000, &bundle), 0);
            EXPECT_EQ(bundle, cache_ + "plugins/1000/lib1000.so");
            EXPECT_EQ(qmd_test::read_file(bundle), "library 2");
        }
        EXPECT_TRUE(manager()->get_update_entities().empty());
        ASSERT_EQ(plugin_sdk_uninit(), 0);
        EXPECT_EQ(database_rows(user_dir_).count(1000), c.written ? 1u : 0u);
        // A second clean-up of the same entity would show up here as a count of 2.
        EXPECT_EQ(journal_.lines_starting("quillon_plugin_cleanup").size(), c.has_entity ? 1u : 0u);
        for (const std::string& line : journal_.lines()) EXPECT_EQ(line.find(" unknown"), std::string::npos) << line;
        EXPECT_TRUE(journal_.lines_starting("quillon_remove_entity").empty()) << "nothing left to remove";
        Captured::get().clear();
    }
}

// A plugin that installed must not depend on the others of its pull. Its record is written when
// its own install ends, and the failure of the second does not take it back.
TEST_F(UpdateRoadTest, InstalledPackageIsWrittenAtOnceAndAgainWhenTheCycleEnds) {
    ASSERT_EQ(init(), 0);
    // The first installs once both are with the agent; the second fails after it.
    apply(config_reply("[]", {offer(1000, 2, "after_adds=2"), offer(1003, 2, "after_installs=1;install=4")}));
    EXPECT_TRUE(journal_.wait_for_count("quillon_plugin_cleanup", 2));
    // The reply, the first plugin's write, the final write.
    EXPECT_TRUE(qmd_test::wait_until([] { return count_events(0) >= 3; }));
    // The failed plugin's record was dropped as well, not kept for a later write.
    EXPECT_TRUE(manager()->get_pending_records().empty());
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    const std::map<int, std::string> rows = database_rows(user_dir_);
    EXPECT_EQ(rows.count(1000), 1u);
    EXPECT_EQ(rows.count(1003), 0u);
    EXPECT_FALSE(fs::exists(cache_ + "plugins/1003/lib1003.so"));
}

// "late" keeps the ends back until the entity is removed, so they arrive while the manager is
// closing.
TEST_F(UpdateRoadTest, CallbacksAfterUninitializeAreIgnored) {
    ASSERT_EQ(init(), 0);
    apply(config_reply("[]", {offer(1000, 2, "late")}));
    // The entity has to be out still at this point, or uninit would have nothing to remove.
    ASSERT_EQ(manager()->get_update_entities().size(), 1u);
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    // Removing the entity let its ends come; the manager took none of them.
    const std::vector<std::string> lines = journal_.lines();
    const auto removed = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("quillon_remove_entity", 0) == 0;
    });
    ASSERT_NE(removed, lines.end());
    // The search starts at the removal and not at the top of the journal, so it proves that the
    // install end came after it.
    EXPECT_NE(
        std::find_if(removed, lines.end(), [](const std::string& line) { return line.rfind("end install", 0) == 0; }),
        lines.end());
    EXPECT_EQ(journal_.lines_starting("quillon_plugin_cleanup").size(), 1u);
    // The end was a successful install as far as the agent is concerned, yet the update was
    // already given up and must not be stored.
    EXPECT_EQ(database_rows(user_dir_).count(1000), 0u);
}

// A write of the database loop that ends while uninit removes the entities
// (here: one that waits for the removal) finds no record of the update it
// abandons, which would otherwise pass for installed.
TEST_F(UpdateRoadTest, AWriteEndingDuringUninitializeLeavesAnAbandonedUpdateUnwritten) {
    // The clean-up after the removal takes long enough for the write to end.
    script("quillon_plugin_cleanup_delay_ms=300");
    ASSERT_EQ(init(), 0);
    apply(config_reply("[]", {offer(1000, 2, "late")}));
    ASSERT_EQ(manager()->get_update_entities().size(), 1u);
    std::atomic<bool> wrote{false};
    // The manager is captured by value, so it stays alive until the handler has run, even if
    // uninit lets go of it first.
    ASSERT_TRUE(com::pluginsystem::base::messageloop::post_to_database_loop([this, &wrote, manager = manager()] {
        // Holds the database loop until the removal has begun, then saves while the slowed
        // clean-up is still going on. That is the moment at which an abandoned record could be
        // mistaken for an installed one.
        journal_.wait_for_count("quillon_remove_entity", 1);
        manager->save_updated_configs();
        wrote = true;
    }));
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    // Shows that uninit waited for the handler. Without it the test could pass with the write not
    // having happened at all.
    EXPECT_TRUE(wrote);
    EXPECT_EQ(database_rows(user_dir_).count(1000), 0u);
}

// The agent may call back after its clean-up returned, with the user data it
// was given: by then the manager is gone.
TEST_F(UpdateRoadTest, CallbacksAfterTheAgentsCleanupFindNoManager) {
    ASSERT_EQ(init(), 0);
    apply(config_reply("[]", {offer(1000, 2, "late")}));
    // The journal line is the test's way to the two pointers the agent was given; they are needed
    // after the manager is gone.
    const std::vector<std::string> clients = journal_.lines_starting("quillon_setclient");
    ASSERT_EQ(clients.size(), 1u);
    void* entity = nullptr;
    void* user_data = nullptr;
    ASSERT_EQ(std::sscanf(clients[0].c_str(), "quillon_setclient entity=%p user_data=%p", &entity, &user_data), 2);
    // A weak pointer, because a strong one would itself keep the manager alive and the check below
    // could not succeed.
    const boost::weak_ptr<plugin::PluginConfigManager> closed = manager();
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    EXPECT_TRUE(closed.expired());

    ASSERT_EQ(init(), 0);  // a library that logs again
    const uintptr_t handle = reinterpret_cast<uintptr_t>(entity);
    // The three ends are called directly with the old user data. Since no manager stands behind it
    // any more, each call has to find that out and return without touching anything.
    plugin::quillon_check_end_callback(user_data, handle, 0);
    plugin::quillon_download_end_callback(user_data, handle, 7);
    plugin::quillon_install_end_callback(user_data, handle, 0);
    EXPECT_TRUE(
        qmd_test::wait_until([] { return Captured::get().count_logs("after its manager closed, ignored") == 3u; }));
    // The calls stopped before the manager's own handlers, and the manager of the second init was
    // not taken for the old one either.
    EXPECT_FALSE(Captured::contains(Captured::get().logs(), "PluginConfigManager::on_update_"));
    EXPECT_TRUE(manager()->get_pending_records().empty());
}

// The agent's copy fails only when its last bytes are written at close, as
// on a full disk: the install fails and no record is written.
TEST_F(UpdateRoadTest, InstallFailingAtTheCopysCloseIsAFailedInstall) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ASSERT_EQ(init(), 0);
    // The agent's own idea of the cache folder: where "full" is the full device.
    const std::wstring roots = L"{\"app_cache_path\":\"/dev/\"}";
    // Set after init(), with no entity, so it concerns the agent as a whole. The agent now puts
    // "AppCache:" plus "full" at /dev/full, which refuses what is written to it, while the manager
    // still looks in its own cache.
    ASSERT_EQ(plugin::quillon_setopt(nullptr, com::pluginsystem::quillon::Quillon_Opt_Common_Param, roots.c_str()), 0);
    write_file(package_ + "/full/full", "library");
    ptree entry = update_entry(1000, 2, offer_ext("AppCache:", "full"));
    entry.put("downloadurl", "file://" + package_ + "/full#");
    apply(config_reply("[]", {entry}));
    // The agent reports the failed copy as an install end with an error, and the manager has to
    // treat it like any other failed install.
    EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::on_update_install_end error[9]"));
    EXPECT_TRUE(qmd_test::wait_until([this] { return cycle_ended(); }));
    EXPECT_EQ(manager()->get_user_records().count(1000), 0u);
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    EXPECT_EQ(database_rows(user_dir_).count(1000), 0u);
}

TEST_F(UpdateRoadTest, MissingAgentSkipsTheOffer) {
    ASSERT_EQ(init(), 0);
    // With the library taken out of the registry the manager finds no agent to give the package
    // to.
    ASSERT_EQ(qb::get_library_manager()->unregister_library(1001), 0);
    apply(config_reply("[]", {offer(1000, 2, "")}));
    // The pending record must be gone as well: with no entity out, the next end of cycle would
    // write it as if it were installed.
    EXPECT_TRUE(manager()->get_pending_records().empty());
    EXPECT_TRUE(manager()->get_update_entities().empty());
    EXPECT_TRUE(Captured::get().wait_for_log("ASSERT FAIL @ framework/configmanager/plugin_config_manager("));
}

// Checks the text handed to the agent character by character, since the agent reads it with a
// parser of its own. "late" keeps the entity from finishing meanwhile.
TEST_F(UpdateRoadTest, TheAgentGetsThePackageWithDoubledBackslashes) {
    ASSERT_EQ(init(), 0);
    ptree entry = update_entry(1000, 2, offer_ext("AppCache:plugins\\\\1000\\\\", "lib1000.so"));
    entry.put("downloadurl", "file://" + package_ + "#late");
    apply(config_reply("[]", {entry}));
    // The 0x picks the options set on an entity and leaves out those set without one.
    const std::vector<std::string> options = journal_.lines_starting("quillon_setopt entity=0x");
    // An assertion, because the lines below index up to options[9].
    ASSERT_EQ(options.size(), 10u) << "the description, then nine callbacks";
    // The writer of property trees escapes a slash as \/, which JSON readers take as a plain
    // slash.
    EXPECT_NE(options[0].find(R"("package_url":"file:\/\/)"), std::string::npos) << options[0];
    // The MD5 goes out in capitals. Members are compared together with their neighbours, so their
    // order is checked too.
    EXPECT_NE(
        options[0].find(R"("package_md5":"0123456789ABCDEF0123456789ABCDEF","package_sign":"sig","package_type":"2")"),
        std::string::npos)
        << options[0];
    // One backslash of the place is two in the agent's text, four in its JSON.
    EXPECT_NE(options[0].find(R"("dest":"AppCache:plugins\\\\1000\\\\")"), std::string::npos) << options[0];
    const char* order[] = {"20020", "20030", "20040", "20050", "20060", "20070", "20080", "20090", "20100"};
    // Position 0 is the description, so callback i is found at i + 1. The description has to come
    // first.
    for (size_t i = 0; i < 9; ++i) EXPECT_NE(options[i + 1].find(std::string("option=") + order[i]), std::string::npos);
}

TEST_F(UpdateRoadTest, RecordsPostedJustBeforeUninitAreWrittenAndTheDatabasesClose) {
    ASSERT_EQ(init(), 0);
    // A plain pointer is enough for the handler below: it runs inside this very loop, which
    // therefore exists while the handler does.
    boost::asio::io_context* const database_loop = qb::messageloop::message_loop_manager()->get_database_ios().get();
    const boost::weak_ptr<plugin::PluginConfigManager> left = manager();
    // The database loop stays busy while the install's write queues behind
    // it: until the loops are stopped, or a moment for a teardown that waits.
    boost::asio::post(*database_loop, [database_loop] {
        // The limit of one second is for a teardown that waits for the queue before it stops the
        // loops. Without it, the handler and uninit would wait for each other forever.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!database_loop->stopped() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // "sync" ends the install before apply() returns, so the write is already queued behind the
    // busy handler when uninit starts.
    apply(config_reply("[]", {offer(1000, 2, "sync")}));
    ASSERT_EQ(plugin_sdk_uninit(), 0);
    // A teardown that stopped the loop and dropped its queue would lose this row, although the
    // files are installed.
    EXPECT_EQ(database_rows(user_dir_).count(1000), 1u) << "the installed package's record";
    EXPECT_TRUE(left.expired()) << "the databases were closed and let the manager go";
}

// A pull reply within the reply cap costs a bounded amount of memory from
// its body to its staging, however its values are spread over the texts
// inside it: a dozen extension infos just under the bound each, one as
// large as the bound allows, one offer with a file list of that size, many
// small offers.
TEST_F(UpdateRoadTest, AReplyWithinTheCapPeaksUnderAHundredMegabytes) {
    // An extension info that is acceptable apart from its size, with the psign an offer carries.
    // One 0 stands in the text already, so the loop starts at 1.
    const auto padded = [](size_t values) {
        std::string ext = R"({"exclusive_ver":"","psign":"sig","file_list":[],"pad":[0)";
        for (size_t i = 1; i < values; ++i) ext += ",0";
        return ext + "]}";
    };
    std::string files;
    // Five members for each file make 25 000 values, plus the 5 000 objects around them. This load
    // is real files to be checked and staged, not padding that is thrown away.
    for (int i = 0; i < 5000; ++i)
        files += (i ? "," : "") + std::string(R"({"dest":"AppCache:plugins/1000/","name":"f)") + std::to_string(i) +
                 R"(.so","type":"1","md5":"0123456789abcdef0123456789abcdef","operation":"1"})";
    const std::string many_files = R"({"exclusive_ver":"","psign":"sig","file_list":[)" + files + "]}";
    struct Case {
        const char* name;
        std::vector<ptree> entries;
    };
    // The cases put their weight in different places. Of the twelve large texts one can be read
    // within the shared bound, but all of them are carried in the reply.
    const Case cases[] = {
        {"twelve extension infos of 40 000 values", std::vector<ptree>(12, update_entry(1000, 2, padded(40000)))},
        {"one extension info of 49 000 values", {update_entry(1000, 2, padded(49000))}},
        {"one offer of 5 000 files", {update_entry(1000, 2, many_files)}},
        {"1 300 small offers",
         std::vector<ptree>(1300, update_entry(1000, 2, offer_ext("AppCache:plugins/1000/", "lib1000.so")))},
    };
    ASSERT_EQ(init(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the measured part, so the cost of writing the body is not counted as the
        // manager's.
        const std::string body = qmd_test::ext_info_text(config_reply("[]", c.entries));
        // Keeps the cases honest: a body over the cap would say nothing about replies the library
        // accepts.
        ASSERT_LE(body.size(), qb::BaseProcessor::kMaxReplySize);
        // What an earlier case freed would hide this one's growth.
        malloc_trim(0);
        // The tree of the reply lives until the block ends, so it overlaps with the parsing and
        // staging as it does in a real pull.
        const long growth = qmd_test::peak_heap_growth_kib([&] {
            ptree reply;
            qb::read_json_text(body, reply);
            // The current sequence number, since a stale one would be turned down before anything
            // is parsed and the growth would look small.
            EXPECT_EQ(manager()->on_refresh_config_return(manager()->refresh_sequence(), 0, reply), 0);
        });
        // The growth is in KiB, so the limit is 102 400 KiB, which is 100 MiB.
        EXPECT_LT(growth, 100 * 1024) << "KiB of peak growth for " << body.size() << " bytes";
    }
}

// One pull hands the agent only packages of plugins this library hosts or
// holds a record of (here a built-in one without a host), and only a few of
// them; what it passes over is named in one line, not one per offer.
TEST_F(UpdateRoadTest, OnePullStagesABoundedNumberOfKnownPlugins) {
    constexpr size_t kCap = plugin::PluginConfigManager::kMaxOffersPerPull;
    std::vector<ptree> bundles;
    // Four more bundles than one pull may stage; with a cap of 16 the ids run from 2001 to 2020.
    for (int id = 2001; id <= 2000 + static_cast<int>(kCap) + 4; ++id)
        bundles.push_back(make_record(id, 1, ext_info({{"Resource:bundles/", "b" + std::to_string(id)}})));
    struct Case {
        const char* name;
        std::vector<ptree> builtin;
        std::vector<int> offered;
        std::set<int> staged;
        const char* skipped_line;
    };
    std::vector<int> many;
    for (int id = 1; id <= 1400; ++id) many.push_back(id);
    std::vector<int> over;
    std::set<int> first;
    for (const ptree& bundle : bundles) {
        over.push_back(bundle.get<int>("id"));
        // Offers are taken in the order of the list until the cap is reached, so the first 16 ids,
        // 2001 to 2016, are the ones staged.
        if (first.size() < kCap) first.insert(bundle.get<int>("id"));
    }
    // Of 1 400 ids five are known, 77 through its built-in record, which leaves 1 395. The line
    // names the first 16 skipped ids and then stops; 3 is absent because it was staged. The second
    // line contains the cap as the number 16, so the text has to change along with the constant.
    const Case cases[] = {
        {"1 400 ids",
         {make_record(77, 1, ext_info({{"Resource:bundles/", "b77"}}))},
         many,
         {3, 77, 1000, 1003, 1004},
         "PluginConfigManager::process_update_plugin_config 1395 offers for plugins neither hosted nor configured "
         "skipped, ids[1,2,4,5,6,7,8,9,10,11,12,13,14,15,16,17,...]"},
        {"more known plugins than one pull stages", bundles, over, first,
         "PluginConfigManager::process_update_plugin_config 4 offers over the 16 of one pull skipped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal_.clear();
        write_database(res_, c.builtin);
        ASSERT_EQ(init(), 0);
        std::vector<ptree> entries;
        // "late" keeps the staged entities out while they are counted. The package files are left
        // out because no install gets that far.
        for (const int id : c.offered) entries.push_back(offer(id, 2, "late", false));
        apply(config_reply("[]", entries));
        std::set<int> staged;
        for (const auto& [id, record] : manager()->get_pending_records()) staged.insert(id);
        EXPECT_EQ(staged, c.staged);
        // Records, entities and calls to the agent have to match: an offer that was passed over
        // must not have cost the agent an entity first.
        EXPECT_EQ(manager()->get_update_entities().size(), c.staged.size());
        EXPECT_EQ(journal_.lines_starting("quillon_plugin_init").size(), c.staged.size());
        EXPECT_TRUE(Captured::get().wait_for_log(c.skipped_line));
        EXPECT_EQ(Captured::get().count_logs(c.skipped_line), 1u);
        // Counts by the name of the function alone, so a different line about a single offer would
        // be noticed as well.
        EXPECT_EQ(Captured::get().count_logs("PluginConfigManager::process_update_plugin_config"), 1u)
            << "one line for what was passed over";
        ASSERT_EQ(plugin_sdk_uninit(), 0);
        Captured::get().clear();
    }
}
