/*
 * Drives a real LibraryManager through registering, opening, symbol lookup, unloading and
 * unregistering, and checks the code that each step returns. Registration stores a path under an
 * id without opening anything; load_library and get_proc_addr open the file when it is needed, and
 * get_item shows which handles the entry holds afterwards. Every test has its own folder with a
 * copy of a small plugin, so files can be absent, appear later or be no library at all. The
 * manager is not installed for the whole process, except where initialize() needs that.
 */
#include "base/library_manager.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "base/platform_api_linux.h"
#include "tests/support/library_manager_double.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = boost::filesystem;
using com::pluginsystem::base::qmd::LibraryManager;

namespace {

// Serves purely as a registry key here; the file behind it is the test plugin.
const unsigned int kId = Library_Id_Zorp2p;
// Exported by the test plugin; calling it must return 42, which proves that the address found is
// the real function.
const char kSymbol[] = "qmd_test_answer";

using AnswerFunc = int (*)();

// A private folder with a copy of the test plugin and files that are not libraries.
class LibraryManagerTest : public ::testing::Test {
protected:
    // Prepares the two kinds of path that exist but cannot be opened as a library: a directory and
    // a text file. The temporary stream closes at the end of its statement, so the text is on disk
    // before a test runs.
    void SetUp() override {
        fs::create_directories(path("folder"));
        fs::copy_file(QMD_TEST_PLUGIN_LIB, path("plugin.so"));
        std::ofstream(path("not_a_library.so")) << "plain text";
        manager_ = boost::make_shared<LibraryManager>();
    }
    // Closes what a test left open while the folder with the plugin copy still exists.
    void TearDown() override { manager_->uninitialize(); }
    std::string path(const std::string& name) const { return dir_.file(name); }

    // Declared before manager_, so the folder is removed after the manager is gone.
    qmd_test::TempDir dir_;
    boost::shared_ptr<LibraryManager> manager_;
};

// One registration and one lookup with the code it must give.
struct LoadCase {
    const char* name;
    const char* file;  // inside the private folder; "" for an empty path
    // "DEP" stands for the built dependency library, whose path the test body fills in; other
    // entries are used as they are.
    std::vector<std::string> dependencies;
    const char* symbol;
    int expected;
};

// Makes failure messages show the case name instead of a dump of the struct's bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

class LibraryManagerCodeTest : public LibraryManagerTest, public ::testing::WithParamInterface<LoadCase> {};

// Checks three things per case: the returned code, the output pointer, and what the registry entry
// holds afterwards.
TEST_P(LibraryManagerCodeTest, GetProcAddrReportsTheCode) {
    const LoadCase& c = GetParam();
    std::vector<std::string> dependencies;
    for (const auto& d : c.dependencies) dependencies.push_back(d == "DEP" ? QMD_TEST_DEPENDENCY_LIB : d);
    ASSERT_EQ(manager_->register_library(kId, path(c.file), dependencies), PluginSDK_Succeed);

    // Starts as a non-null dummy, so a failed lookup passes only if get_proc_addr itself writes
    // null. An untouched pointer would still be 1.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(manager_->get_proc_addr(kId, c.symbol, &out), c.expected);
    EXPECT_EQ(out != nullptr, c.expected == PluginSDK_Succeed);
    if (c.expected == PluginSDK_Succeed) {
        EXPECT_EQ(reinterpret_cast<AnswerFunc>(out)(), 42);
    }

    LibraryManager::LibraryItem item;
    ASSERT_TRUE(manager_->get_item(kId, &item));
    // A missing symbol does not close the library: the file was opened properly, so its handle
    // stays for later lookups. The other failures must leave no handle.
    EXPECT_EQ(item.handle != nullptr, c.expected == PluginSDK_Succeed || c.expected == PluginSDK_Error_Proc_Not_Found);
    if (!item.handle) {
        // Matters most for "MissingDependency", where the first dependency can be loaded and the
        // second cannot: the entry must not keep a handle for the first.
        EXPECT_TRUE(item.dependency_handles.empty());
    }
}

// The codes tell the causes apart. A missing file, a directory and a missing dependency give
// Load_Library, a regular file that is no library gives Failed, and an opened library without the
// symbol gives Proc_Not_Found.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryManagerCodeTest,
    ::testing::Values(
        LoadCase{"Resolved", "plugin.so", {}, kSymbol, PluginSDK_Succeed},
        LoadCase{"WithDependency", "plugin.so", {"DEP"}, kSymbol, PluginSDK_Succeed},
        LoadCase{"MissingSymbol", "plugin.so", {}, "no_such_function", PluginSDK_Error_Proc_Not_Found},
        LoadCase{"MissingFile", "missing.so", {}, kSymbol, PluginSDK_Error_Load_Library},
        LoadCase{"Directory", "folder", {}, kSymbol, PluginSDK_Error_Load_Library},
        LoadCase{"NotALibrary", "not_a_library.so", {}, kSymbol, PluginSDK_Error_Failed},
        LoadCase{"EmptyDependency", "plugin.so", {"DEP", ""}, kSymbol, PluginSDK_Error_Param},
        LoadCase{
            "MissingDependency", "plugin.so", {"DEP", "/nonexistent/dep.so"}, kSymbol, PluginSDK_Error_Load_Library}),
    [](const auto& info) { return std::string(info.param.name); });

// An unknown id is refused, and the output pointer is still set to null. With a known id, bad
// arguments are refused before the file is touched, as the null handle at the end shows.
TEST_F(LibraryManagerTest, RequestsThatNeverReachTheLoader) {
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(manager_->get_proc_addr(999, kSymbol, &out), PluginSDK_Error_Library_Not_Registered);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(manager_->load_library(999), PluginSDK_Error_Library_Not_Registered);

    ASSERT_EQ(manager_->register_library(kId, path("plugin.so")), PluginSDK_Succeed);
    EXPECT_EQ(manager_->get_proc_addr(kId, "", &out), PluginSDK_Error_Param);
    EXPECT_EQ(manager_->get_proc_addr(kId, kSymbol, nullptr), PluginSDK_Error_Param);
    LibraryManager::LibraryItem item;
    ASSERT_TRUE(manager_->get_item(kId, &item));
    EXPECT_EQ(item.handle, nullptr);
}

TEST_F(LibraryManagerTest, FailuresWriteTheirLines) {
    // Must exist before the first failing call, since the expected list starts with that call's
    // line.
    qmd_test::LogCapture capture;
    // The path is part of the last expected line. Resolving it first, and registering that same
    // form, keeps the comparison exact even if the temporary folder is reached through a symbolic
    // link.
    const std::string not_library = fs::canonical(path("not_a_library.so")).string();
    void* out = nullptr;
    EXPECT_EQ(manager_->register_library(kId, ""), PluginSDK_Error_Param);
    EXPECT_EQ(manager_->register_library(kId, "", {}), PluginSDK_Error_Param);
    EXPECT_EQ(manager_->get_proc_addr(kId, "", &out), PluginSDK_Error_Param);
    EXPECT_EQ(manager_->get_proc_addr(kId, kSymbol, nullptr), PluginSDK_Error_Param);
    // Accepted, because the two refused registrations above left no entry under this id.
    manager_->register_library(kId, not_library);
    EXPECT_EQ(manager_->load_library(kId), PluginSDK_Error_Failed);
    // Compares the full list in order: one line for each failing call and none for the successful
    // registration. The numbers in brackets are part of the text, so a change to them in the
    // manager must be repeated here.
    EXPECT_EQ(capture.sync_texts(), (std::vector<std::string>{
                                        "ASSERT FAIL @ source/pluginsystem/base/library_manager(52)",
                                        "ASSERT FAIL @ source/pluginsystem/base/library_manager(68)",
                                        "ASSERT FAIL @ source/pluginsystem/base/library_manager(240)",
                                        "ASSERT FAIL @ source/pluginsystem/base/library_manager(241)",
                                        "open_library failed[" + not_library + "]",
                                    }));
}

// The second call fails because the id is taken, not because other.so is missing: registration
// accepts paths where no file exists.
TEST_F(LibraryManagerTest, DuplicateRegistrationKeepsTheFirstPath) {
    EXPECT_EQ(manager_->register_library(kId, path("plugin.so")), PluginSDK_Succeed);
    EXPECT_EQ(manager_->register_library(kId, path("other.so")), PluginSDK_Error_Failed);
    LibraryManager::LibraryItem item;
    ASSERT_TRUE(manager_->get_item(kId, &item));
    EXPECT_EQ(item.path, path("plugin.so"));
}

// With a dependency list, a second registration replaces the entry, unlike the form without one.
// The new path takes effect only at the next opening: loading still succeeds on the old handle,
// and after the unload it fails on missing.so.
TEST_F(LibraryManagerTest, RegistrationWithDependenciesUpdatesAnOpenItemLater) {
    ASSERT_EQ(manager_->register_library(kId, path("plugin.so")), PluginSDK_Succeed);
    ASSERT_EQ(manager_->load_library(kId), PluginSDK_Succeed);
    EXPECT_EQ(manager_->register_library(kId, path("missing.so"), {"x"}), PluginSDK_Succeed);
    // Still open under the old handle until unloaded.
    EXPECT_EQ(manager_->load_library(kId), PluginSDK_Succeed);
    EXPECT_EQ(manager_->unload_library(kId), PluginSDK_Succeed);
    EXPECT_EQ(manager_->load_library(kId), PluginSDK_Error_Load_Library);
}

// A failed opening is not remembered, and no new registration is needed once the file is there.
TEST_F(LibraryManagerTest, AFileThatAppearsLaterIsOpenedByTheNextCall) {
    ASSERT_EQ(manager_->register_library(kId, path("late.so")), PluginSDK_Succeed);
    void* out = nullptr;
    EXPECT_EQ(manager_->get_proc_addr(kId, kSymbol, &out), PluginSDK_Error_Load_Library);
    fs::copy_file(QMD_TEST_PLUGIN_LIB, path("late.so"));
    EXPECT_EQ(manager_->get_proc_addr(kId, kSymbol, &out), PluginSDK_Succeed);
}

// Follows one entry through its whole life. Unloading closes the library and its dependency but
// keeps the registration, so the next lookup can open it again; only unregistering removes the
// entry.
TEST_F(LibraryManagerTest, UnloadAndUnregisterAndReopen) {
    EXPECT_EQ(manager_->unload_library(kId), PluginSDK_Error_Failed);
    EXPECT_EQ(manager_->unregister_library(kId), PluginSDK_Error_Failed);

    ASSERT_EQ(manager_->register_library(kId, path("plugin.so"), {QMD_TEST_DEPENDENCY_LIB}), PluginSDK_Succeed);
    void* out = nullptr;
    ASSERT_EQ(manager_->get_proc_addr(kId, kSymbol, &out), PluginSDK_Succeed);
    LibraryManager::LibraryItem item;
    ASSERT_TRUE(manager_->get_item(kId, &item));
    EXPECT_EQ(item.dependency_handles.size(), 1u);

    EXPECT_EQ(manager_->unload_library(kId), PluginSDK_Succeed);
    // The item is a snapshot, so it has to be fetched again to see the effect of the unload.
    ASSERT_TRUE(manager_->get_item(kId, &item));
    EXPECT_EQ(item.handle, nullptr);
    EXPECT_TRUE(item.dependency_handles.empty());

    // The address from before the unload must not be called any more, so the lookup is repeated
    // before the function is used.
    EXPECT_EQ(manager_->get_proc_addr(kId, kSymbol, &out), PluginSDK_Succeed);
    EXPECT_EQ(reinterpret_cast<AnswerFunc>(out)(), 42);
    EXPECT_EQ(manager_->unload_library(kId), PluginSDK_Succeed);
    EXPECT_EQ(manager_->unregister_library(kId), PluginSDK_Succeed);
    // With a null item pointer, get_item just tells whether the id is registered.
    EXPECT_FALSE(manager_->get_item(kId, nullptr));
}

// Covers an open entry and one that was only registered; both must go. TearDown calls
// uninitialize() again, so a second call on an empty registry has to work.
TEST_F(LibraryManagerTest, UninitializeEmptiesTheRegistry) {
    ASSERT_EQ(manager_->register_library(kId, path("plugin.so")), PluginSDK_Succeed);
    ASSERT_EQ(manager_->register_library(Library_Id_Asr, path("missing.so")), PluginSDK_Succeed);
    ASSERT_EQ(manager_->load_library(kId), PluginSDK_Succeed);
    manager_->uninitialize();
    EXPECT_FALSE(manager_->get_item(kId, nullptr));
    EXPECT_FALSE(manager_->get_item(Library_Id_Asr, nullptr));
}

// A bare name is the file of that name in the current directory, never a
// library that the loader would find on its own search path.
TEST_F(LibraryManagerTest, RelativePathIsTheFileInTheCurrentDirectory) {
    // The current directory belongs to the whole process. It is put back at the end, and the
    // checks in between are EXPECTs, because a failed ASSERT would return early and leave later
    // tests in a folder about to be deleted.
    const fs::path before = fs::current_path();
    fs::current_path(dir_.path());
    EXPECT_EQ(manager_->register_library(kId, "plugin.so"), PluginSDK_Succeed);
    // The system loader would find this name on its search path. The load must fail because the
    // private folder has no such file.
    EXPECT_EQ(manager_->register_library(Library_Id_Asr, "libc.so.6"), PluginSDK_Succeed);
    EXPECT_EQ(manager_->load_library(kId), PluginSDK_Succeed);
    EXPECT_EQ(manager_->load_library(Library_Id_Asr), PluginSDK_Error_Load_Library);
    fs::current_path(before);
}

TEST_F(LibraryManagerTest, InitializeRegistersTheUpdateAgentBesideTheModule) {
    // The process's application object, as the deliverables provide it.
    qmd_test::install_library_manager(manager_);
    // Needs the installed manager; without one it fails, as the next test shows. An EXPECT keeps
    // the uninstall below from being skipped on failure.
    EXPECT_EQ(manager_->initialize(), PluginSDK_Succeed);
    qmd_test::install_library_manager(nullptr);
    LibraryManager::LibraryItem item;
    ASSERT_TRUE(manager_->get_item(Library_Id_Quillon, &item));
    // The name is appended directly, so the module path has to end in a slash.
    EXPECT_EQ(item.path, com::pluginsystem::base::platform::get_current_library_path() + "libquillon.so");
    EXPECT_EQ(item.path.front(), '/');
}

// Relies on the fixture not installing its manager. The logged line comes from the platform code,
// not the library manager, and the failure must leave no half-made entry behind.
TEST_F(LibraryManagerTest, InitializeWithoutAnApplicationObjectReports1) {
    qmd_test::LogCapture capture;
    EXPECT_EQ(manager_->initialize(), PluginSDK_Error_Failed);
    EXPECT_FALSE(manager_->get_item(Library_Id_Quillon, nullptr));
    EXPECT_EQ(capture.sync_texts(),
              std::vector<std::string>{"ASSERT FAIL @ source/pluginsystem/base/platform_api_linux(138)"});
}

}  // namespace
