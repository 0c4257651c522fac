/*
 * Pins what the Linux platform functions return for paths, descriptor sets, bounded copies,
 * process probes, library loading and counted text conversion. The tests call the free functions
 * directly and share no fixture. State that belongs to the whole process is put back within the
 * test that changes it: the current directory is restored and the forked child is reaped. The
 * library test needs a loadable plugin whose path comes from a build macro.
 */
#include "base/platform_api_linux.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

namespace platform = com::pluginsystem::base::platform;

// realpath resolves the /proc link to the running binary; keeping the last slash turns "/a/b/test"
// into "/a/b/", the form the path functions are compared with.
std::string executable_directory() {
    char resolved[PATH_MAX];
    EXPECT_NE(realpath("/proc/self/exe", resolved), nullptr);
    std::string path(resolved);
    return path.substr(0, path.rfind('/') + 1);
}

TEST(PlatformPathTest, ModuleDirectoryIsAbsoluteWhateverTheCurrentDirectory) {
    const std::string expected = executable_directory();
    EXPECT_EQ(platform::get_current_library_path(), expected);
    EXPECT_EQ(platform::get_res_file_path(), expected + "resources/");

    char before[PATH_MAX];
    ASSERT_NE(getcwd(before, sizeof(before)), nullptr);
    // From "/" a path built on the current directory would differ, so the repeated query shows
    // that it isn't.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(platform::get_current_library_path(), expected);
    ASSERT_EQ(chdir(before), 0);
}

TEST(PlatformFdSetTest, AnswersWhetherAnyDescriptorIsPresent) {
    fd_set set;
    // Starting from all ones makes fd_zero do real work; on an already empty set a call that did
    // nothing would pass too.
    memset(&set, 0xff, sizeof(set));
    platform::fd_zero(&set);
    EXPECT_FALSE(platform::fd_is_set(&set));
    // 1023 is the highest descriptor an fd_set holds on Linux, so a scan that stops early would
    // miss it.
    FD_SET(1023, &set);
    EXPECT_TRUE(platform::fd_is_set(&set));
    platform::fd_zero(&set);
    EXPECT_FALSE(platform::fd_is_set(&set));
    platform::fd_zero(nullptr);
    EXPECT_FALSE(platform::fd_is_set(nullptr));
}

struct CopyCase {
    unsigned int destination_size;
    unsigned int source_size;
    size_t copied;
};

void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << c.destination_size << " into " << c.source_size;
}

class PlatformMemoryCopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(PlatformMemoryCopyTest, CopiesTheSmallerSize) {
    const char source[] = "0123456789";
    char destination[16];
    memset(destination, '.', sizeof(destination));
    EXPECT_EQ(platform::memory_copy(destination, GetParam().destination_size, source, GetParam().source_size),
              destination);
    // Dots beyond the copied part reveal a write past the smaller size: sizes 4 and 10 must give
    // "0123" and eight dots. The range constructor is used because destination has no terminator.
    EXPECT_EQ(std::string(destination, destination + 12),
              std::string(source, GetParam().copied) + std::string(12 - GetParam().copied, '.'));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlatformMemoryCopyTest,
                         ::testing::Values(CopyCase{4, 10, 4}, CopyCase{10, 4, 4}, CopyCase{10, 10, 10},
                                           CopyCase{0, 10, 0}));

TEST(PlatformProcessTest, RunningMeansSignalZeroCanBeSent) {
    EXPECT_TRUE(platform::is_process_running(getpid()));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and stdio flushing that the child inherited from the test
    // process.
    if (child == 0) _exit(0);
    // Ended but not reaped: still there.
    siginfo_t info;
    // WNOWAIT leaves the ended child waitable, so its process id still exists for the next check;
    // the waitpid below then frees it.
    ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(platform::is_process_running(child));
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(platform::is_process_running(child));
}

// What a failed launch leaves as its process id names no process, although
// kill() would accept it as a process group.
TEST(PlatformProcessTest, NoProcessIdIsNotRunning) {
    // To kill(), 0 means the caller's own group and -1 every process it may signal, so probing
    // with signal zero alone would report success.
    for (int pid : {0, -1, -static_cast<int>(getpgrp())}) {
        EXPECT_FALSE(platform::is_process_running(pid)) << pid;
    }
}

TEST(PlatformValuesTest, FixedValuesAndPlaceholders) {
    EXPECT_EQ(platform::get_plugin_config_param(), 105);
    EXPECT_EQ(platform::get_plugin_config_key(), "linux_plugin_config");
    EXPECT_EQ(platform::get_local_path_seperator(), '/');
    EXPECT_EQ(platform::get_file_version("/bin/sh"), "");
    EXPECT_EQ(platform::get_system_version(), "");
    std::string output = "kept";
    EXPECT_TRUE(platform::verify_signature("a", "b", output));
    EXPECT_EQ(output, "kept");
    const int64_t first = platform::get_tick_count();
    platform::sleep(2);
    // A negative duration has to return; taken as a huge unsigned one it would hang the test here.
    platform::sleep(-5);
    EXPECT_GE(platform::get_tick_count(), first);
}

TEST(PlatformLibraryTest, OpenResolveAndClose) {
    qmd_test::LogCapture capture;
    EXPECT_EQ(platform::open_library(""), nullptr);
    EXPECT_EQ(platform::open_library("/nonexistent/libnothing.so"), nullptr);
    // Two opens failed but one line is expected: the empty name is turned down without logging.
    EXPECT_EQ(capture.sync_texts(), std::vector<std::string>{"open_library failed[/nonexistent/libnothing.so]"});

    void* handle = platform::open_library(QMD_TEST_PLUGIN_LIB);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(platform::get_library_func_addr(handle, ""), nullptr);
    EXPECT_EQ(platform::get_library_func_addr(nullptr, "qmd_test_answer"), nullptr);
    void* answer = platform::get_library_func_addr(handle, "qmd_test_answer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(reinterpret_cast<int (*)()>(answer)(), 42);
    platform::close_library(handle);
    platform::close_library(nullptr);
}

TEST(PlatformTextTest, CountedFormsConvertTheGivenUnits) {
    EXPECT_EQ(platform::wstring_to_utf8string(nullptr, 0), "");
    EXPECT_EQ(platform::utf8string_to_wstring(nullptr, 0), L"");
    // The count is in units of the input: two wide characters give three bytes here, and three
    // bytes give two wide characters below.
    EXPECT_EQ(platform::wstring_to_utf8string(L"\u00e9xyz", 2), "\xc3\xa9x");
    EXPECT_EQ(platform::utf8string_to_wstring("\xc3\xa9xyz", 3), L"\u00e9x");
    // Null is accepted with a count of 0, as above, but not with a count that promises data.
    EXPECT_THROW(platform::wstring_to_utf8string(nullptr, 3), std::invalid_argument);
    EXPECT_THROW(platform::utf8string_to_wstring("abc", -1), std::invalid_argument);
}

}  // namespace
