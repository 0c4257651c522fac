// The record rules over records built here, with the SDK core initialised
// in-process for the web URL manager, the path registry and the library
// manager they consult.
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "base/file_path_manager.h"
#include "base/library_manager.h"
#include "base/message_loop_manager.h"
#include "framework/app_logic_center.h"
#include "framework/plugin_util.h"
#include "plugin_system/plugin_system.h"
#include "tests/support/plugin_records.h"
#include "tests/support/sdk_client.h"
#include "tests/support/sdk_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace base = com::pluginsystem::base;
namespace plugin = com::pluginsystem::plugin;
using boost::property_tree::ptree;
using qmd_test::Captured;
using qmd_test::ext_info;
using qmd_test::make_record;
using qmd_test::PluginFile;

// Starts the SDK core for each test and stops it afterwards, because the rules ask the core for
// versions, paths and registered libraries.
class PluginRulesTest : public qmd_test::SdkClientTest {
protected:
    PluginRulesTest() : SdkClientTest(qmd_test::linked_sdk()) {}

    void SetUp() override {
        SdkClientTest::SetUp();
        ASSERT_EQ(init_with({{"enable_plugin_update", "false"}}), 0);
        // The two versions that the version cases are measured against: application 2.1.0 and
        // system 10.0.1. Changing them changes the expected result of most of those cases.
        ASSERT_EQ(plugin_sdk_set_common_param(R"({"app_version":"2.1.0","sys_version":"10.0.1"})"), 0);
        // Read after init_with(), as the path manager belongs to the running core. Expected paths
        // are appended to it directly, so it has to end with a slash.
        res_ = base::get_file_path_manager()->get_resource_path();
    }
    // Stops the core as often as needed until its message loop is gone. The condition is tested
    // first, so a test that has already stopped the core is fine.
    void TearDown() override {
        while (base::messageloop::message_loop_manager()) plugin_sdk_uninit();
    }

    // Builds a valid record and then changes the named values. "<absent>" removes the key, which
    // is a different case from an empty value: an empty bound does not limit, while a record
    // without "state" is not enabled. put() also adds keys that the record did not have.
    static ptree record_with(const std::map<std::string, std::string>& values) {
        ptree record = make_record(1000, 1, ext_info({{"Resource:", "lib.so"}}));
        for (const auto& [key, value] : values) {
            if (value == "<absent>")
                record.erase(key);
            else
                record.put(key, value);
        }
        return record;
    }

    // Not being enabled is a normal answer: the call returns 0 and the verdict comes through the
    // output. It starts as true, so a false result must have been written by the function.
    static bool enabled(const ptree& record) {
        bool enable = true;
        EXPECT_EQ(plugin::is_plugin_enable(record, &enable), 0);
        return enable;
    }

    std::string res_;
};

}  // namespace

TEST_F(PluginRulesTest, StateVersionsAndListsDecideWhetherARecordApplies) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> values;
        bool enabled;
    };
    const Case cases[] = {
        {"plain", {}, true},
        {"state 0", {{"state", "0"}}, false},
        {"no state", {{"state", "<absent>"}}, false},
        {"end 0 never ends", {{"end_time", "0"}}, true},
        {"ended", {{"end_time", "1000"}}, false},
        {"not yet started", {{"start_time", std::to_string(std::time(nullptr) + 3600)}}, false},
        {"app at max", {{"app_version_max", "2.1.0"}}, true},
        {"app above max", {{"app_version_max", "2.0.9"}}, false},
        {"app at min", {{"app_version_min", "2.1.0"}}, true},
        {"app below min", {{"app_version_min", "2.1.1"}}, false},
        {"app list with star", {{"app_version_list", "1.0,*"}}, true},
        {"app in bar list", {{"app_version_list", "2.0.0|2.1.0"}}, true},
        {"app not in bar list", {{"app_version_list", "2.2.0|2.3.0"}}, false},
        {"app list compared as text", {{"app_version_list", "2.1|2.1.0.0"}}, false},
        {"single app version", {{"app_version_list", "2.1.0"}}, true},
        {"single other app version", {{"app_version_list", "2.2.0"}}, false},
        {"sys at max", {{"sys_version_max", "10.0.1"}}, true},
        {"sys above max", {{"sys_version_max", "10.0"}}, false},
        {"sys below min", {{"sys_version_min", "11"}}, false},
        {"sys in comma list", {{"sys_version_list", "9,10.0.1"}}, true},
        {"sys not in list", {{"sys_version_list", "9|11"}}, false},
        {"empty bounds do not limit", {{"app_version_max", ""}, {"sys_version_list", ""}}, true},
        {"black list ends at the unknown file version",
         {{"ext_info", R"({"black_plugin_ver":"1.0|2.1.0",)"
                       R"("file_list":[]})"}},
         true},
    };
    // Each case starts from the same default record, so its result comes from the listed values
    // alone.
    for (const Case& c : cases) EXPECT_EQ(enabled(record_with(c.values)), c.enabled) << c.name;
}

TEST_F(PluginRulesTest, TimeWindowIncludesBothEnds) {
    // Retried until no second boundary falls between the record and the check.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The same second is used as start and as end, so either bound being exclusive would
        // disable one of the two records.
        const std::time_t now = std::time(nullptr);
        const bool start_ok = enabled(record_with({{"start_time", std::to_string(now)}}));
        const bool end_ok = enabled(record_with({{"end_time", std::to_string(now)}}));
        // If the clock has moved, the checks may have run in a later second than the one in the
        // records, and the end case could rightly fail; the results are dropped and a new attempt
        // is made.
        if (std::time(nullptr) != now) continue;
        EXPECT_TRUE(start_ok);
        EXPECT_TRUE(end_ok);
        return;
    }
    FAIL() << "the clock moved on every attempt";
}

TEST_F(PluginRulesTest, IsInListSplitsAtCommaFirstThenBar) {
    struct Case {
        const char* value;
        const char* list;
        bool in;
    };
    // A comma anywhere makes it the sole separator: "a|b,c" has the entries "a|b" and "c", so
    // "a|b" is found and "a" is not. Empty entries are passed over, as in ",,1,". An empty value
    // is in no list, not even "*", and entries match as a whole, so "1" is not in "10".
    const Case cases[] = {
        {"2.2.0", "2.1.0|2.2.0", true},
        {"2.3.0", "2.1.0|2.2.0", false},
        {"7", "*", true},
        {"a|b", "a|b,c", true},
        {"a", "a|b,c", false},
        {"", "*", false},
        {"1", "", false},
        {"1", ",,1,", true},
        {"1", "1", true},
        {"1", "10", false},
    };
    for (const Case& c : cases) EXPECT_EQ(plugin::is_in_list(c.value, c.list), c.in) << c.value << " in " << c.list;
}

TEST_F(PluginRulesTest, ArchitectureMatchesWhenEitherSideIsEmptyOrTheyAreEqual) {
    // The expectations hold for an x64 build, as the log line checked below says. The comparison
    // is case-sensitive, so "X64" does not match, and an empty type fits every architecture.
    const std::pair<const char*, bool> cases[] = {{"x86", false}, {"", true}, {"x64", true}, {"X64", false}};
    for (const auto& [cpu, match] : cases) {
        const ptree record = make_record(1000, 1, ext_info({{"Resource:", "lib.so"}}, cpu));
        EXPECT_EQ(plugin::is_plugin_arc_match(record), match) << cpu;
    }
    EXPECT_TRUE(Captured::get().wait_for_log("is_plugin_arc_match current_arch[x64] not cpu_type[x86]"));
}

TEST_F(PluginRulesTest, IdAndVersionWithPluginIdOverridingId) {
    int id = 0;
    // "plugin_id" inside ext_info wins over the record's own "id": 1004 replaces 1000. The next
    // call has ext_info without that key and falls back to 1000.
    EXPECT_EQ(plugin::get_plugin_id(make_record(1000, 1, R"({"plugin_id":1004})"), &id), 0);
    EXPECT_EQ(id, 1004);
    EXPECT_EQ(plugin::get_plugin_id(make_record(1000, 1, R"({"psign":"s"})"), &id), 0);
    EXPECT_EQ(id, 1000);
    id = 0;
    // An empty ext_info is not valid JSON, so the call fails although the output already holds 3.
    // Callers must go by the return code and not by whether the id was set.
    EXPECT_EQ(plugin::get_plugin_id(make_record(3, 1, ""), &id), 6);
    EXPECT_EQ(id, 3) << "set from \"id\" before ext_info is looked at";
    EXPECT_EQ(plugin::get_plugin_id(make_record(3, 1, R"({"plugin_id":"many"})"), &id), 6);

    int ver = -1;
    EXPECT_EQ(plugin::get_plugin_ver(make_record(3, 12, ""), &ver), 0);
    EXPECT_EQ(ver, 12);
    ptree no_ver = make_record(3, 12, "");
    // Without "ver" there is no default version; the call fails with 6.
    no_ver.erase("ver");
    EXPECT_EQ(plugin::get_plugin_ver(no_ver, &ver), 6);
    EXPECT_TRUE(Captured::get().wait_for_log("get_plugin_ver ver not found"));
}

TEST_F(PluginRulesTest, UnreadableExtInfoFailsEveryParserWithItsOwnLine) {
    // The text breaks off as JSON right after the brace, so each parser fails before it looks for
    // a key.
    const ptree record = make_record(1000, 1, "{not json");
    int id = 0;
    std::string text;
    bool flag = false;
    EXPECT_EQ(plugin::get_plugin_id(record, &id), 6);
    EXPECT_EQ(plugin::get_plugin_cpu_type(record, &text), 6);
    EXPECT_EQ(plugin::get_plugin_file_sign_and_eh(record, &text, &flag), 6);
    // The same string serves as both outputs, which is harmless here since the parse fails first.
    // The file map is optional and may be null.
    EXPECT_EQ(plugin::get_plugin_file_path_and_md5(record, &text, &text, nullptr), 6);
    EXPECT_EQ(plugin::is_plugin_in_black_list(record, &flag), 6);
    EXPECT_EQ(plugin::register_library(1000, record), 6);
    // Each function logs under its own name, so the loop can build the expected line from the name
    // and the shared remainder.
    for (const char* function : {"get_plugin_id", "get_plugin_cpu_type", "get_plugin_file_sign_and_eh",
                                 "get_plugin_file_path_and_md5", "is_plugin_in_black_list", "register_library"})
        EXPECT_TRUE(Captured::get().wait_for_log(std::string(function) + " parse ext_info[{not json] exception["))
            << function;
}

TEST_F(PluginRulesTest, SignatureAndMd5Switch) {
    struct Case {
        const char* ext;
        int code;
        bool eh;
    };
    // "0" switches eh off, while an empty value or another number such as 2 switches it on. A
    // missing or non-numeric eh is an error, and so is a missing psign; neither falls back to a
    // default.
    const Case cases[] = {
        {R"({"psign":"abc","eh":"0"})", 0, false},   {R"({"psign":"abc","eh":""})", 0, true},
        {R"({"psign":"abc","eh":2})", 0, true},      {R"({"psign":"abc"})", 6, false},
        {R"({"psign":"abc","eh":"off"})", 6, false}, {R"({"eh":"1"})", 6, false},
    };
    for (const Case& c : cases) {
        std::string psign;
        bool eh = false;
        EXPECT_EQ(plugin::get_plugin_file_sign_and_eh(make_record(1, 1, c.ext), &psign, &eh), c.code) << c.ext;
        // The outputs are compared on success alone; after a failure their content is left open.
        if (c.code == 0) {
            EXPECT_EQ(eh, c.eh) << c.ext;
            EXPECT_EQ(psign, "abc");
        }
    }
}

TEST_F(PluginRulesTest, FileListGivesTheLastEntryAndTheFirstMd5OfEachPath) {
    // The five entries cover separate rules. The backslash in the first becomes a slash in the
    // path. data.bin appears twice and keeps its first digest, the one made of twos. skipped.so
    // has an empty digest and is left out of the map. first.so and second.so are both marked as
    // entry files, and the later one is returned.
    const ptree record =
        make_record(1000, 1,
                    ext_info({{"Resource:p2p\\", "first.so", "11111111111111111111111111111111", "1"},
                              {"Resource:p2p/", "data.bin", "22222222222222222222222222222222", ""},
                              {"Resource:p2p/", "data.bin", "33333333333333333333333333333333", "0"},
                              {"Resource:p2p/", "skipped.so", "", "1"},
                              {"Resource:p2p/", "second.so", "44444444444444444444444444444444", "1"}}));
    std::string path = "before", md5 = "before";
    std::map<std::string, std::string> files;
    ASSERT_EQ(plugin::get_plugin_file_path_and_md5(record, &path, &md5, &files), 0);
    EXPECT_EQ(path, res_ + "p2p/second.so");
    EXPECT_EQ(md5, "44444444444444444444444444444444");
    const std::map<std::string, std::string> expected = {{res_ + "p2p/first.so", "11111111111111111111111111111111"},
                                                         {res_ + "p2p/data.bin", "22222222222222222222222222222222"},
                                                         {res_ + "p2p/second.so", "44444444444444444444444444444444"}};
    EXPECT_EQ(files, expected);

    // Without a file the outputs stay as they were.
    path = "kept";
    // An empty file list is not an error: the call returns 0 and writes nothing, so a caller has
    // to preset the path to notice it.
    EXPECT_EQ(plugin::get_plugin_file_path_and_md5(make_record(1, 1, R"({"file_list":[]})"), &path, &md5, &files), 0);
    EXPECT_EQ(path, "kept");
    // "entry" has to be readable as a number or flag; "yes" fails the whole call and not just this
    // file.
    EXPECT_EQ(plugin::get_plugin_file_path_and_md5(make_record(1, 1,
                                                               R"({"file_list":[{"dest":"Resource:",)"
                                                               R"("name":"a","md5":"m","entry":"yes"}]})"),
                                                   &path, &md5, &files),
              6);

    // The first entry file is the one registered.
    ASSERT_EQ(plugin::register_library(1000, record), 0);
    base::qmd::LibraryManager::LibraryItem item;
    ASSERT_TRUE(base::get_library_manager()->get_item(1000, &item));
    // The opposite choice to get_plugin_file_path_and_md5(), which returned second.so for this
    // same record. With more than one entry file the two functions name different libraries.
    EXPECT_EQ(item.path, res_ + "p2p/first.so");
    EXPECT_EQ(plugin::unregister_library(1000), 0);
    // Unregistering removes the item, so a lookup by the same id fails afterwards.
    EXPECT_FALSE(base::get_library_manager()->get_item(1000, &item));
}

TEST_F(PluginRulesTest, FilePathsStayInsideTheirSymbolDirectory) {
    struct Case {
        const char* dest;
        const char* name;
        const char* resolved;  // below the resource directory; null: refused with 6
    };
    // dest and name are joined without adding a separator: "Resource:plugins" with "lib.so" gives
    // "pluginslib.so". Each part is also judged by itself. "Resource:.." with "libx.so" would join
    // to the plain name "..libx.so", yet it is refused because dest read as a directory means the
    // parent. A name may hold no separator of either kind, and doubled slashes, "./", an unknown
    // symbol or a missing colon are refused as well.
    const Case cases[] = {
        {"Resource:plugins/", "lib.so", "plugins/lib.so"},
        {"Resource:plugins\\p2p\\", "lib.so", "plugins/p2p/lib.so"},
        {"Resource:", "lib.so", "lib.so"},
        {"Resource:plugins/codecs/", "libx.so", "plugins/codecs/libx.so"},
        {"Resource:plugins", "lib.so", "pluginslib.so"},
        // The agent takes "dest" as a directory and "name" as one file in it.
        {"Resource:plugins/", "codecs/libx.so", nullptr},
        {"Resource:plugins/", "codecs\\libx.so", nullptr},
        {"Resource:..", "libx.so", nullptr},
        {"Resource:plugins/..", "libx.so", nullptr},
        {"Resource:plugins\\..", "libx.so", nullptr},
        {"Resource:/etc/", "passwd", nullptr},
        {"Resource:", "/etc/passwd", nullptr},
        {"Resource:plugins//", "lib.so", nullptr},
        {"Resource:plugins/", "codecs//libx.so", nullptr},
        {"Resource:./", "lib.so", nullptr},
        {"Resource:plugins/", "./lib.so", nullptr},
        {"Resource:../", "lib.so", nullptr},
        {"Resource:plugins/", "../../lib.so", nullptr},
        {"Resource:plugins\\..\\", "lib.so", nullptr},
        {"Resource:plugins/", "codecs/", nullptr},
        {"Resource:plugins/", "..", nullptr},
        {"Unknown:plugins/", "lib.so", nullptr},
        {"Resource", "lib.so", nullptr},
    };
    for (const Case& c : cases) {
        // The preset text shows that a refused path leaves the output as it was, so a caller never
        // receives a half-built path.
        std::string path = "untouched";
        const int code = plugin::resolve_plugin_file_path(c.dest, c.name, &path);
        if (c.resolved) {
            EXPECT_EQ(code, 0) << c.dest << c.name;
            EXPECT_EQ(path, res_ + c.resolved) << c.dest << c.name;
        } else {
            EXPECT_EQ(code, 6) << c.dest << c.name;
            EXPECT_EQ(path, "untouched") << c.dest << c.name;
        }
        // Both users of the path go through the same rule.
        const ptree record = make_record(1000, 1, ext_info({{c.dest, c.name}}));
        std::string entry = "none";
        EXPECT_EQ(plugin::get_plugin_file_path_and_md5(record, &entry, nullptr, nullptr), c.resolved ? 0 : 6)
            << c.dest << c.name;
        EXPECT_EQ(plugin::register_library(1003, record), c.resolved ? 0 : 6) << c.dest << c.name;
        // Frees the id for the next case. The result is ignored, since after a refusal nothing was
        // registered under it.
        plugin::unregister_library(1003);
    }
}

// Links inside a root are followed as far as the place exists: it must stay
// within the real directory of its own symbol.
TEST_F(PluginRulesTest, FilePathsDoNotLeaveTheirRootThroughALink) {
    namespace fs = boost::filesystem;
    // A second root with a symbol of its own, used to show that a link from one root into another
    // does not count as staying inside.
    const std::string cache = base::get_file_path_manager()->get_app_cache_path();
    const std::string elsewhere = dir_.file("elsewhere");
    fs::create_directories(elsewhere);
    fs::create_directories(res_ + "plugins");
    fs::create_directories(cache + "plugins");
    fs::create_symlink(elsewhere, res_ + "out");
    fs::create_symlink(res_ + "plugins", res_ + "alias");
    // The target does not exist, so a check that merely asked whether the path exists would take
    // this for a file still to be created. The link itself has to be followed and judged by where
    // it points.
    fs::create_symlink(elsewhere + "/missing.so", res_ + "plugins/dangling.so");
    fs::create_symlink(elsewhere + "/gone", res_ + "plugins/gone");
    fs::create_symlink(cache + "plugins", res_ + "cache");
    // alias stays allowed because its target lies in the resource directory, and a file that does
    // not exist yet is allowed because its parent does and is inside. The others lead out: to a
    // foreign folder, through a dangling link as the file or as its directory, or into the cache
    // root.
    const struct {
        const char* dest;
        const char* name;
        bool resolved;
    } cases[] = {
        {"Resource:alias/", "lib.so", true},         {"Resource:plugins/", "not-there-yet.so", true},
        {"Resource:out/", "lib.so", false},          {"Resource:plugins/", "dangling.so", false},
        {"Resource:plugins/gone/", "lib.so", false}, {"Resource:cache/", "lib.so", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dest) + c.name);
        std::string path = "untouched";
        EXPECT_EQ(plugin::resolve_plugin_file_path(c.dest, c.name, &path), c.resolved ? 0 : 6);
        if (c.resolved) {
            // Skips the nine characters of "Resource:". The result keeps the path as written,
            // "alias/lib.so", and is not replaced by the link's target "plugins/lib.so".
            EXPECT_EQ(path, res_ + (c.dest + 9) + c.name);
        } else {
            EXPECT_EQ(path, "untouched");
        }
        const ptree record = make_record(1000, 1, ext_info({{c.dest, c.name}}));
        std::string entry;
        // The record parser has to refuse the same links, so the rule cannot be passed by by going
        // through ext_info.
        EXPECT_EQ(plugin::get_plugin_file_path_and_md5(record, &entry, nullptr, nullptr), c.resolved ? 0 : 6);
    }
    EXPECT_TRUE(Captured::get().wait_for_log("FilePathManager::convert_confined_symbol_path[Resource:out/lib.so]"));
}

TEST_F(PluginRulesTest, WithoutTheCoreTheRulesSayWhatIsMissing) {
    // Stops the core that SetUp() started, so the calls below run without its managers and answer
    // 4 where they need one.
    plugin_sdk_uninit();
    const ptree record = make_record(1000, 1, ext_info({{"Resource:", "lib.so"}}));
    bool enable = true;
    std::string path;
    EXPECT_EQ(plugin::is_plugin_enable(record, &enable), 4);
    // Preset to true above, so this proves that the function writes false even when it fails; a
    // caller that ignores the code does not enable the plugin.
    EXPECT_FALSE(enable);
    // The architecture check reads just the record and the build's own type, so it still answers
    // without the core.
    EXPECT_TRUE(plugin::is_plugin_arc_match(record));
    EXPECT_EQ(plugin::get_plugin_file_path_and_md5(record, &path, nullptr, nullptr), 4);
    EXPECT_EQ(plugin::unregister_library(1000), 4);
}
