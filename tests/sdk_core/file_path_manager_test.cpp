/*
 * Drives FilePathManager directly, without the SDK around it, on directories inside a temporary
 * folder. Initialization turns a JSON text into symbols such as AppCache and Temp, each standing
 * for a directory path that ends in one slash. The tests then go through these symbols to read,
 * convert, delete, replace and forget paths. Refused input gives 6 and success 0, and several
 * tests also check that a refusal left the output string or the disk as it was.
 */
#include "base/file_path_manager.h"

#include <string>

#include <gtest/gtest.h>

#include "base/platform_api_linux.h"
#include "base/util.h"
#include "tests/support/log_capture.h"
#include "tests/support/sdk_client.h"
#include "tests/support/temp_dir.h"

using com::pluginsystem::base::FilePathManager;
using qmd_test::LogCapture;
namespace base = com::pluginsystem::base;

namespace {

// Each test gets its own folder and a manager with nothing registered. dir_ is declared first, so
// it outlives manager_ on destruction.
class FilePathManagerTest : public ::testing::Test {
protected:
    // Builds the initialization JSON over dir_; drop_key names one key to leave out.
    std::string param(const std::string& drop_key = "") { return qmd_test::init_param(dir_, drop_key); }
    qmd_test::TempDir dir_;
    FilePathManager manager_;
};

}  // namespace

TEST_F(FilePathManagerTest, RegistersTheFourDirectories) {
    ASSERT_EQ(manager_.initialize(param()), 0);
    EXPECT_EQ(manager_.get_app_cache_path(), dir_.file("cache") + "/");
    EXPECT_EQ(manager_.get_temp_path(), dir_.file("tmp") + "/");
    EXPECT_EQ(manager_.get_resource_path(), dir_.file("res") + "/");
    EXPECT_EQ(manager_.get_main_app_path(), dir_.file("app") + "/");
    EXPECT_TRUE(base::is_path_exist(dir_.file("cache")));
    EXPECT_TRUE(base::is_path_exist(dir_.file("tmp")));
    EXPECT_FALSE(base::is_path_exist(dir_.file("res"))) << "the resource directory is not created";
}

// The cache and resource values already end in a slash and the tmp value does not, yet all three
// paths come out with exactly one. With no main directory given, the path falls back to the folder
// of the current library.
TEST_F(FilePathManagerTest, TrailingSeparatorAndDefaultMainDirectory) {
    const std::string text = R"({"app_cache_dir":")" + dir_.file("c") + R"(/","tmp_dir":")" + dir_.file("t") +
                             R"(","res_dir":")" + dir_.file("r") + R"(/"})";
    ASSERT_EQ(manager_.initialize(text), 0);
    EXPECT_EQ(manager_.get_app_cache_path(), dir_.file("c") + "/");
    EXPECT_EQ(manager_.get_temp_path(), dir_.file("t") + "/");
    EXPECT_EQ(manager_.get_resource_path(), dir_.file("r") + "/");
    EXPECT_EQ(manager_.get_main_app_path(), base::platform::get_current_library_path());
    EXPECT_EQ(manager_.get_main_app_path().back(), '/');
}

TEST_F(FilePathManagerTest, MissingOrEmptyRequiredKeys) {
    LogCapture log;
    struct Case {
        std::string drop_key;
        std::string line;
    };
    const Case cases[] = {
        {"app_cache_dir", "FilePathManager::initialize app_cache_dir not found"},
        {"tmp_dir", "FilePathManager::initialize tmp_dir not found"},
        {"res_dir", "FilePathManager::initialize res_dir not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drop_key);
        // A new manager for each case, so the empty temp path below cannot be affected by an
        // earlier case.
        FilePathManager manager;
        EXPECT_EQ(manager.initialize(param(c.drop_key)), 6);
        EXPECT_TRUE(log.wait_for_part(LogCapture::kAnyLevel, c.line));
        EXPECT_EQ(manager.get_temp_path(), "") << "nothing is registered before all three keys are read";
    }
    EXPECT_TRUE(base::is_path_exist(dir_.file("cache"))) << "created before res_dir was found missing";
    // A required key with an empty value is refused just like a missing one, and so is text that
    // does not parse.
    FilePathManager empty_value;
    EXPECT_EQ(empty_value.initialize(R"({"app_cache_dir":"","tmp_dir":"t","res_dir":"r"})"), 6);
    EXPECT_EQ(FilePathManager().initialize("not json"), 6);
}

// The part before the colon picks the directory and the rest is appended with backslashes turned
// into slashes, so "MainApp:a\b" ends in "app/a/b". A name that merely begins with two dots, as in
// "a/..b", is accepted. "a\..\..\etc" goes down one level and up two, which leaves the directory,
// so it is refused.
TEST_F(FilePathManagerTest, ConvertSymbolPaths) {
    ASSERT_EQ(manager_.initialize(param()), 0);
    const std::string main = dir_.file("app") + "/";
    struct Case {
        std::string symbolic;
        int result;
        std::string real;
    };
    const Case cases[] = {
        {"Temp:", 0, dir_.file("tmp") + "/"},
        {"AppCache", 0, dir_.file("cache") + "/"},
        {"Resource:lib/plugin.so", 0, dir_.file("res") + "/lib/plugin.so"},
        {"MainApp:a\\b", 0, main + "a/b"},
        {"MainApp:a/..b", 0, main + "a/..b"},
        {"Nope:x", 6, "untouched"},
        {":x", 6, "untouched"},
        {"", 6, "untouched"},
        {"apcache:x", 6, "untouched"},
        // No symbolic path climbs out of its directory.
        {"Resource:../x", 6, "untouched"},
        {"Resource:a\\..\\..\\etc", 6, "untouched"},
        {"MainApp:..", 6, "untouched"},
    };
    for (const Case& c : cases) {
        // Set again for each case: a refused conversion must leave the caller's string alone.
        std::string real = "untouched";
        EXPECT_EQ(manager_.convert_symbol_path(c.symbolic, real), c.result) << c.symbolic;
        EXPECT_EQ(real, c.real) << c.symbolic;
    }
}

TEST_F(FilePathManagerTest, DeleteRefusesARegisteredDirectoryItself) {
    ASSERT_EQ(manager_.initialize(param()), 0);
    // The nested folder makes the later deletion of "AppCache:plugin" prove that a directory with
    // contents is removed whole.
    ASSERT_EQ(base::create_dir(dir_.file("cache/plugin/sub")), 0);
    ASSERT_EQ(base::create_dir(dir_.file("app")), 0);
    // Different spellings of a root itself: "AppCache:plugin/.." steps down and back up, so it
    // names the cache directory again.
    for (const std::string root : {"AppCache:", "AppCache", "MainApp:./", "MainApp:.", "Temp:/", "AppCache:plugin/.."})
        EXPECT_EQ(manager_.delete_symbol_path(root), 6) << root;
    EXPECT_TRUE(base::is_path_exist(dir_.file("app")));
    EXPECT_EQ(manager_.delete_symbol_path("AppCache:plugin"), 0);
    EXPECT_FALSE(base::is_path_exist(dir_.file("cache/plugin")));
    EXPECT_TRUE(base::is_path_exist(dir_.file("cache")));
}

TEST_F(FilePathManagerTest, UninitializeForgetsEverySymbol) {
    LogCapture log;
    ASSERT_EQ(manager_.initialize(param()), 0);
    EXPECT_EQ(manager_.register_symbol_path("", "/x/"), 6);
    // Registering a known symbol again succeeds and replaces its path.
    EXPECT_EQ(manager_.register_symbol_path("Temp", "/replaced/"), 0);
    EXPECT_EQ(manager_.get_temp_path(), "/replaced/");
    manager_.uninitialize();
    EXPECT_EQ(manager_.get_app_cache_path(), "");
    EXPECT_TRUE(log.wait_for_part(LogCapture::kAnyLevel, "FilePathManager unregister symbol path[AppCache]"));
}
