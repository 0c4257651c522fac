// KorvaneHost end to end: started as the SDK library starts it, serving the
// stand-in P2P kernel; what the client is answered and what the kernel got.
#include "mojom/plugin.mojom.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "test_doubles/zorp2p/zorp2p_double.h"
#include "tests/support/host_process.h"
#include "tests/support/ipc_environment.h"
#include "tests/support/journal.h"
#include "tests/support/temp_dir.h"

namespace {

namespace mojom = com::pluginsystem::plugin::mojom;
using mojom::ErrorCodeEnum;
using qmd_test::HostProcess;
using qmd_test::Journal;
using qmd_test::Reply;
using qmd_test::ServerRemote;

// Exit status of a host whose start-up failed; an orderly stop ends with 0.
constexpr int kStartupFailed = 255;

// Starts real host processes against the kernel double. What the client was answered is checked
// through replies, and what the kernel was asked is checked through the journal the double writes.
class HostP2pTest : public ::testing::Test {
protected:
    // The cache path also steers the double: a test that passes "/cache-fail" gets a kernel whose
    // initialisation fails.
    HostProcess::Launch launch_for(const std::string& library = QMD_ZORP2P_DOUBLE,
                                   const std::string& app_cache_path = "/var/cache/p2p") {
        HostProcess::Launch launch;
        launch.switches = qmd_test::host_switches(1000, library, app_cache_path);
        return launch;
    }

    // A running host with its first task pipe bound as the p2pServer remote.
    void start(HostProcess::Launch launch) {
        ASSERT_TRUE(host_.launch(std::move(launch)));
        // The host end of a fresh pipe travels over the bootstrap pipe, and the end kept here
        // becomes the remote. Requests may be sent at once, before the host has bound its end.
        auto pipe = host_.send_task_pipe();
        ASSERT_TRUE(pipe.is_valid());
        p2p_ = std::make_unique<ServerRemote<mojom::p2pServer>>(std::move(pipe));
    }
    void start() { start(launch_for()); }

    // Every job posted before it has run on the host's logic loop.
    uint32_t speed_limit() {
        // Serves as a barrier as much as a query. Without a reply the expectation fails and 0 is
        // returned, the same value an uninitialised kernel gives, so the failed expectation is
        // what tells the two apart.
        Reply<uint32_t> reply;
        (*p2p_)->zorp2p_get_speed_limit(reply.callback());
        auto values = reply.wait();
        EXPECT_TRUE(values.has_value());
        return values ? std::get<0>(*values) : 0;
    }

    // The directives travel in the text the kernel receives as `text_4`, where the double reads
    // them as instructions for this task. The value 42 comes back later in the task's information.
    static mojom::CreateInfoPtr create_info(const std::string& directives, uint64_t value = 42) {
        return mojom::CreateInfo::New("http://files/a.iso", "a.iso", "/downloads", directives, value, true, false);
    }

    // The tail of a journal line that carries the host's own cookie. A new host numbers its
    // requests from 1, independently of the cookies the client chose.
    std::string user(int host_cookie) { return " user=" + std::to_string(host_cookie); }

    qmd_test::IpcEnvironment ipc_;
    qmd_test::TempDir dir_;
    // The host finds the journal through an environment variable it inherits, so this has to exist
    // before the launch.
    Journal journal_{zorp2p_double::kJournalVariable};
    HostProcess host_;
    // Declared last and therefore destroyed first: the task pipe closes while `host_` still
    // exists.
    std::unique_ptr<ServerRemote<mojom::p2pServer>> p2p_;
};

// ---- start-up ---------------------------------------------------------------

struct StartupCase {
    const char* name;
    std::vector<std::string> switches;
    bool pass_channel = true;
};

// Callers pass the prefix with its equals sign, so a switch whose name merely begins the same way
// is kept.
std::vector<std::string> without(const std::string& prefix, std::vector<std::string> switches) {
    std::vector<std::string> kept;
    for (auto& s : switches) {
        if (s.rfind(prefix, 0) != 0) kept.push_back(s);
    }
    return kept;
}

// Replaces the switch of the same name and adds nothing when there is none. The name runs up to
// and including the equals sign: "--plugin_id=0" gives "--plugin_id=", which matches
// "--plugin_id=1000". The replacement must contain an equals sign, since an empty name would match
// every switch.
std::vector<std::string> with(const std::string& replacement, std::vector<std::string> switches) {
    const std::string name = replacement.substr(0, replacement.find('=') + 1);
    for (auto& s : switches) {
        if (s.rfind(name, 0) == 0) s = replacement;
    }
    return switches;
}

// A complete, valid set, so that each failing case differs from it in one respect.
std::vector<std::string> good_switches() {
    return qmd_test::host_switches(1000, QMD_ZORP2P_DOUBLE, "/cache");
}

class HostStartupFailureTest : public HostP2pTest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(HostStartupFailureTest, EndsWithStatus255) {
    HostProcess::Launch launch;
    launch.switches = GetParam().switches;
    launch.pass_channel = GetParam().pass_channel;
    // The process itself starts in every case; the refusal shows only in its exit status.
    ASSERT_TRUE(host_.launch(std::move(launch)));
    EXPECT_EQ(host_.wait_for_exit(), kStartupFailed);
}

// 4294968296 is 2^32 + 1000. Cut down to 32 bits it would become 1000, the id of the valid case,
// so the range has to be checked before the number is narrowed.
INSTANTIATE_TEST_SUITE_P(
    Switches, HostStartupFailureTest,
    ::testing::Values(StartupCase{"NoSwitches", {}},
                      StartupCase{"NoPluginId", without("--plugin_id=", good_switches())},
                      StartupCase{"EmptyPluginId", with("--plugin_id=", good_switches())},
                      StartupCase{"PluginIdZero", with("--plugin_id=0", good_switches())},
                      StartupCase{"PluginIdNegative", with("--plugin_id=-3", good_switches())},
                      StartupCase{"PluginIdNotANumber", with("--plugin_id=abc", good_switches())},
                      StartupCase{"PluginIdBeyond32Bits", with("--plugin_id=4294968296", good_switches())},
                      StartupCase{"NoPluginFilePath", without("--plugin_file_path=", good_switches())},
                      StartupCase{"NoAppCachePath", without("--app_cache_path=", good_switches())},
                      StartupCase{"EmptyCrashReportUrl", with("--crash_report_url=", good_switches())},
                      StartupCase{"EmptyEnableCrashReport", with("--enable_crash_report=", good_switches())},
                      StartupCase{"NoChannel", good_switches(), false},
                      StartupCase{"ChannelNotOpen",
                                  [] {
                                      // Names a descriptor that is not open in the host. The
                                      // launcher passes no channel of its own here, so this is the
                                      // only channel switch.
                                      auto s = good_switches();
                                      s.push_back("--mojo-platform-channel-handle=977");
                                      return s;
                                  }(),
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostP2pTest, ChannelThatIsNotASocketEndsWithStatus255) {
    const std::string file = dir_.file("not-a-socket");
    std::ofstream(file) << "x";
    int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    HostProcess::Launch launch;
    launch.switches = good_switches();
    // The switch names descriptor 5, and the extra descriptor entry below puts the plain file at
    // that number in the child. The host thus finds an open descriptor of the wrong type, unlike
    // the case where it is not open at all.
    launch.switches.push_back("--mojo-platform-channel-handle=5");
    launch.pass_channel = false;
    launch.extra_fds.push_back({fd, 5});
    ASSERT_TRUE(host_.launch(std::move(launch)));
    ::close(fd);
    EXPECT_EQ(host_.wait_for_exit(), kStartupFailed);
}

TEST_F(HostP2pTest, InvitationWithoutThePluginsBootstrapPipeEndsWithStatus255) {
    auto launch = launch_for();
    // Changes only the name under which the launcher sends the pipe. The switches still say 1000,
    // so the host looks for a pipe the invitation does not hold.
    launch.plugin_id = 1003;  // the pipe travels under another plugin's name
    ASSERT_TRUE(host_.launch(std::move(launch)));
    EXPECT_EQ(host_.wait_for_exit(), kStartupFailed);
}

// Every plugin start pays for the libraries the host maps; the charset
// conversion (Boost.Locale and ICU) and libcrypto are not among what serving
// a plugin needs, and the Boost libraries it does need are linked in.
TEST_F(HostP2pTest, ServingHostMapsNoBoostNorIcuNorCryptoLibrary) {
    start();
    (*p2p_)->set_kernel_init_success(true);
    // Waits until the host has served a request, so that the libraries needed for serving are
    // mapped before the list is read.
    speed_limit();
    const std::string maps = qmd_test::read_file("/proc/" + std::to_string(host_.process().Pid()) + "/maps");
    // An empty text would contain none of the names and let the checks below pass without proof.
    ASSERT_FALSE(maps.empty());
    for (const char* library : {"libboost_locale", "libboost_thread", "libboost_filesystem", "libicu", "libcrypto"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
}

TEST_F(HostP2pTest, UnknownPluginIdRefusesEveryTaskPipeAndRunsOn) {
    HostProcess::Launch launch;
    // The digits in front are accepted and the rest ignored, so start-up succeeds with id 12, for
    // which there is no server. The launch uses 12 as well, so that the bootstrap pipe is found.
    launch.switches = with("--plugin_id=12abc", good_switches());  // read as 12
    launch.plugin_id = 12;
    ASSERT_TRUE(host_.launch(std::move(launch)));
    // The second round shows that refusing one pipe does not stop the host from taking and
    // refusing the next.
    for (int i = 0; i < 2; ++i) {
        ServerRemote<mojom::p2pServer> refused(host_.send_task_pipe());
        EXPECT_TRUE(refused.disconnected_within());
    }
    EXPECT_TRUE(host_.still_running_after(std::chrono::milliseconds(50)));
    // No task pipe was ever bound, so closing the bootstrap pipe is what ends this host.
    host_.close_bootstrap();
    EXPECT_EQ(host_.wait_for_exit(), 0);
}

// ---- local log ----------------------------------------------------------------

struct LocalLogCase {
    const char* name;
    const char* ini;  // null: no debugset.ini at all
    bool logs;
};

class HostLocalLogTest : public HostP2pTest, public ::testing::WithParamInterface<LocalLogCase> {};

TEST_P(HostLocalLogTest, WritesItsLinesOnlyWhenSwitchedOn) {
    // The switch file and the log sit beside the program: run a copy.
    const std::string program = dir_.file("KorvaneHost");
    boost::filesystem::copy_file(qmd_test::korvane_host_path(), program);
    // A null text writes no file at all, which is a different case from a file that says 0.
    if (GetParam().ini) std::ofstream(dir_.file("debugset.ini")) << GetParam().ini;

    auto launch = launch_for();
    launch.executable = program;
    // A recognisable value that must not turn up in any log line; the loop below looks for it.
    launch.switches.push_back("--uk=secret-user-key");
    start(std::move(launch));
    Reply<int32_t> unit;
    (*p2p_)->zorp2p_unit(unit.callback());
    // The reply proves that the host was serving before the stop begins, so the lines about
    // registration have been logged.
    ASSERT_TRUE(unit.wait());
    host_.close_bootstrap();
    // The log is read only after the process has ended, so no line can still be on its way.
    ASSERT_EQ(host_.wait_for_exit(), 0);

    std::vector<std::string> lines;
    std::ifstream log(dir_.file("log_server.txt"));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    // A log file that was never created reads as no lines, so a missing file and an empty one both
    // pass.
    if (!GetParam().logs) {
        EXPECT_TRUE(lines.empty());
        return;
    }
    // Must stop the test here, because the checks below index the second message directly.
    ASSERT_GE(lines.size(), 4u);
    std::vector<std::string> messages;
    for (auto& line : lines) {
        // "YYYY-MM-DD HH:MM:SS " then the message.
        std::tm stamp{};
        const char* rest = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S ", &stamp);
        // The stamp takes 19 characters, at indexes 0 to 18. The space is at index 19 and the
        // message starts at 20.
        ASSERT_TRUE(rest && line.size() > 20 && line[19] == ' ') << line;
        messages.push_back(line.substr(20));
        EXPECT_EQ(line.find("secret-user-key"), std::string::npos) << line;
    }
    EXPECT_EQ(messages.front(), "KorvaneHost start");
    EXPECT_EQ(messages[1], "KorvaneHost mojo init success");
    EXPECT_EQ(messages.back(), "KorvaneHost end");
    // Lines logged by the stop itself may still be queued when the callback
    // is taken out; these two are delivered before the stop begins.
    for (const char* expected : {"register_servers success", "on_pipe_disconnect"}) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), expected), messages.end()) << expected;
    }
}

// Any value is not enough: 2 switches the log on just as 1 does in other tests, while 0 and text
// that is no number leave it off.
INSTANTIATE_TEST_SUITE_P(Switch, HostLocalLogTest,
                         ::testing::Values(LocalLogCase{"NoSwitchFile", nullptr, false},
                                           LocalLogCase{"Zero", "log_local=0\n", false},
                                           LocalLogCase{"Two", "log_local=2\n", true},
                                           LocalLogCase{"NotANumber", "log_local=yes\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A start-up that fails once the message loops run still says why in the
// local log before the host ends.
TEST_F(HostP2pTest, FailedStartUpLeavesItsReasonInTheLocalLog) {
    const std::string program = dir_.file("KorvaneHost");
    boost::filesystem::copy_file(qmd_test::korvane_host_path(), program);
    std::ofstream(dir_.file("debugset.ini")) << "log_local=1\n";
    auto launch = launch_for();
    launch.executable = program;
    // Without a channel the server manager cannot start, which happens late enough for the local
    // log to be working.
    launch.pass_channel = false;
    ASSERT_TRUE(host_.launch(std::move(launch)));
    ASSERT_EQ(host_.wait_for_exit(), kStartupFailed);

    std::vector<std::string> messages;
    std::ifstream log(dir_.file("log_server.txt"));
    // Drops the 20 characters of the time stamp. A line too short to have one is kept whole, so
    // that it shows up in a failed comparison.
    for (std::string line; std::getline(log, line);) messages.push_back(line.size() > 20 ? line.substr(20) : line);
    // The failure is reported from the inside outwards: server manager, logic centre, its error
    // code, then main.
    const std::vector<std::string> expected = {
        "ASSERT FAIL @ source/pluginsystem/processchild/framework/servermanager/server_manager(52)",
        "ASSERT FAIL @ source/pluginsystem/processchild/framework/app_logic_center(53)",
        "initialize error=1",  // PluginSDK_Error_Failed from the server manager
        "ASSERT FAIL @ source/pluginsystem/processchild/main(192)",
    };
    // Lines before the first assertion are ignored, but from there to the end of the log the match
    // is exact. An extra line after the last one fails the test too.
    auto from = std::find(messages.begin(), messages.end(), expected.front());
    ASSERT_NE(from, messages.end()) << ::testing::PrintToString(messages);
    EXPECT_EQ(std::vector<std::string>(from, messages.end()), expected);
}

// The switch's own error line comes back through the log callback; it must
// not read the switch again (and so log again): it is read once.
TEST_F(HostP2pTest, UnreadableLogSwitchIsReadOnce) {
    const std::string program = dir_.file("KorvaneHost");
    boost::filesystem::copy_file(qmd_test::korvane_host_path(), program);
    const std::string ini = dir_.file("debugset.ini");
    // A value that is no number makes the host log an error about the switch, which is the line
    // that could set off another read.
    std::ofstream(ini) << "log_local=yes\n";
    // Non-blocking, so that the read loop at the end stops when the queue is empty and does not
    // wait for more events.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Closes too: the kernel merges an event with an identical one queued
    // right before it, so opens alone would count as one.
    ASSERT_GE(inotify_add_watch(watch, ini.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);

    auto launch = launch_for();
    launch.executable = program;
    // The watch is already in place, so even the host's first look at the switch file is counted.
    start(std::move(launch));
    // The host is known to be serving from here on, so the pause that follows covers a running
    // host and not a slow start.
    EXPECT_EQ(speed_limit(), 0u);
    // Idle for a moment: a loop would keep reading meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host_.close_bootstrap();
    ASSERT_EQ(host_.wait_for_exit(), 0);

    size_t opens = 0;
    // The buffer is read through `inotify_event` pointers, so it needs that type's alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = read(watch, buffer, sizeof(buffer))) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            // An overflow means events were lost. Counting it as an open makes the test fail
            // instead of passing on an incomplete record.
            if (event->mask & (IN_OPEN | IN_Q_OVERFLOW)) ++opens;
            // Records vary in length: a fixed header followed by `len` bytes of name.
            p += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    // Once, not again for each line the host logs.
    EXPECT_EQ(opens, 1u);
    EXPECT_LE(opens, 100u);
    // A switch that cannot be read counts as off, so the error line itself must not create a log.
    EXPECT_FALSE(boost::filesystem::exists(dir_.file("log_server.txt")));
}

// The switch file and the log file are taken where they are: a switch that
// is no plain file of a sensible size is off (and neither blocks the host
// nor fills its memory), and the log is appended to a plain file only,
// never through a link or into a FIFO.
TEST_F(HostP2pTest, SwitchAndLogFilesThatAreNotPlainFilesAreRefusedWithoutBlocking) {
    namespace fs = boost::filesystem;
    // `make` gets the folder path with its trailing slash and lays out the files beside the
    // program before the host is started.
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> make;
    };
    // The log-file cases need a valid switch; otherwise the host would leave the log alone for
    // that reason and the case would prove nothing.
    auto switch_on = [](const std::string& folder) { std::ofstream(folder + "debugset.ini") << "log_local=1\n"; };
    const Case cases[] = {
        {"switch file a FIFO", [](const std::string& folder) { mkfifo((folder + "debugset.ini").c_str(), 0600); }},
        {"switch file a link to a device",
         [](const std::string& folder) { fs::create_symlink("/dev/zero", folder + "debugset.ini"); }},
        {"switch file far over its size",
         [](const std::string& folder) {
             // The file begins with a valid "log_local=1" and goes on with 1 MiB of filler, so its
             // size is the one reason to refuse it.
             std::ofstream(folder + "debugset.ini") << "log_local=1\n" << std::string(1 << 20, ';') << "\n";
         }},
        {"log file a link to a file",
         [&](const std::string& folder) {
             switch_on(folder);
             std::ofstream(folder + "target.txt") << "untouched";
             // The target exists with known content. Appending through the link would change that
             // content, which is compared at the end.
             fs::create_symlink(folder + "target.txt", folder + "log_server.txt");
         }},
        {"log file a dangling link",
         [&](const std::string& folder) {
             switch_on(folder);
             // The target does not exist, so opening the link for creation would make
             // "nowhere.txt"; the test checks that it is still absent.
             fs::create_symlink(folder + "nowhere.txt", folder + "log_server.txt");
         }},
        {"log file a FIFO",
         [&](const std::string& folder) {
             switch_on(folder);
             // Nobody reads this FIFO, so a plain blocking open for writing would hang the host.
             mkfifo((folder + "log_server.txt").c_str(), 0600);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case keeps one case's links and FIFOs out of the next.
        const std::string folder = dir_.file("case" + std::to_string(++n)) + "/";
        fs::create_directories(folder);
        fs::copy_file(qmd_test::korvane_host_path(), folder + "KorvaneHost");
        c.make(folder);
        // Taken before the launch and without following links, so a link is recorded as a link. In
        // the cases about the switch file there is no log yet, and "not found" is then the type
        // that must remain.
        const fs::file_type log_type = fs::symlink_status(folder + "log_server.txt").type();

        HostProcess host;
        auto launch = launch_for();
        launch.executable = folder + "KorvaneHost";
        ASSERT_TRUE(host.launch(std::move(launch)));
        auto pipe = host.send_task_pipe();
        ASSERT_TRUE(pipe.is_valid());
        ServerRemote<mojom::p2pServer> p2p(std::move(pipe));
        Reply<int32_t> unit;
        p2p->zorp2p_unit(unit.callback());
        // A host stuck on a FIFO or still reading an endless device would not answer.
        EXPECT_TRUE(unit.wait()) << "the host serves";
        host.close_bootstrap();
        EXPECT_EQ(host.wait_for_exit(), 0);

        EXPECT_EQ(fs::symlink_status(folder + "log_server.txt").type(), log_type) << "no log file made or replaced";
        EXPECT_FALSE(fs::exists(folder + "nowhere.txt"));
        if (fs::exists(folder + "target.txt")) {
            EXPECT_EQ(qmd_test::read_file(folder + "target.txt"), "untouched");
        }
    }
}

// ---- a peer that does not read its replies ----------------------------------------

// The bytes of one zorp2p_get_sdk_version request, as a remote writes them.
std::vector<uint8_t> version_request_bytes() {
    // Lets a real remote write its request into a local pipe and takes the raw bytes off the other
    // end. The reply callback is never run; the bytes are all that is wanted, so that one encoded
    // request can be sent many times without keeping a callback for each.
    mojo::MessagePipe pipe;
    std::vector<uint8_t> bytes;
    mojo::Remote<mojom::p2pServer> remote(mojo::PendingRemote<mojom::p2pServer>(std::move(pipe.handle0), 0),
                                          mojo::core::GetIOTaskRunner());
    remote->zorp2p_get_sdk_version(base::BindOnce([](const std::string&) {}));
    std::vector<mojo::ScopedHandle> handles;
    EXPECT_EQ(mojo::ReadMessageRaw(pipe.handle1.get(), &bytes, &handles, MOJO_READ_MESSAGE_FLAG_NONE), MOJO_RESULT_OK);
    return bytes;
}

// Reads up to `count` messages, waiting for them within the hang guard.
size_t read_messages(mojo::MessagePipeHandle pipe, size_t count) {
    size_t read = 0;
    qmd_test::wait_until([&] {
        while (read < count) {
            std::vector<uint8_t> bytes;
            std::vector<mojo::ScopedHandle> handles;
            const MojoResult result = mojo::ReadMessageRaw(pipe, &bytes, &handles, MOJO_READ_MESSAGE_FLAG_NONE);
            // Returning false makes `wait_until` try again, which is right while the pipe is
            // merely empty. Another error returns true and ends the wait, so the caller gets a
            // count below the one it asked for.
            if (result != MOJO_RESULT_OK) return result != MOJO_RESULT_SHOULD_WAIT;  // a broken pipe ends the wait
            ++read;
        }
        return true;
    });
    return read;
}

// The host stops reading requests while their replies pile up, so that its
// memory stays bounded, and answers every one once the peer reads again.
TEST_F(HostP2pTest, RequestsWhoseRepliesAreNotReadWaitUntilThePeerReads) {
    // The host inherits its environment at launch, so this has to come before it.
    unsetenv(zorp2p_double::kJournalVariable);  // a journal line per request would only slow the flood
    ASSERT_TRUE(host_.launch(launch_for()));
    // Our end is never watched: replies wait there until read.
    mojo::MessagePipe pipe;
    ASSERT_TRUE(host_.send_task_pipe(std::move(pipe.handle1)));
    // The raw handle is used for sending and reading; `pipe.handle0` keeps ownership and closes
    // the end when it is reset below.
    const mojo::MessagePipeHandle ours = pipe.handle0.get();
    const std::vector<uint8_t> request = version_request_bytes();
    auto send = [&] {
        return mojo::WriteMessageRaw(ours, request.data(), request.size(), nullptr, 0, MOJO_WRITE_MESSAGE_FLAG_NONE);
    };
    ASSERT_EQ(send(), MOJO_RESULT_OK);
    ASSERT_EQ(read_messages(ours, 1), 1u);  // served: the kernel is up and the pipe bound

    const int pid = host_.process().Pid();
    // Taken after one served request, so that loading the kernel is not counted as growth.
    const size_t before = qmd_test::resident_bytes(pid);
    constexpr size_t kRequests = 100000;
    // The writes succeed even when the host has stopped reading, because what the socket does not
    // take is queued on this side.
    for (size_t i = 0; i < kRequests; ++i) ASSERT_EQ(send(), MOJO_RESULT_OK) << i;
    // Time enough for a host that reads on to take every request.
    size_t peak = before;
    // 40 samples 50 ms apart watch the host for about two seconds. The highest is kept because a
    // short peak would be missed by a single reading at the end.
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peak = std::max(peak, qmd_test::resident_bytes(pid));
    }
    // Requests still queued at our end show that the host stopped taking them.
    EXPECT_TRUE(mojo::IsOutputBacklogged(ours)) << "the host took every request though no reply was read";
    if (!qmd_test::kSanitizedBuild) {
        // 8 MiB spread over 100000 requests is less than 84 bytes for each, so a host that held on
        // to every reply would be likely to exceed it.
        EXPECT_LT(peak - before, size_t{8} << 20);
    }

    // Reading the replies sets the host going again, and the exact count shows that no request was
    // dropped during the pause.
    EXPECT_EQ(read_messages(ours, kRequests), kRequests);
    // One more round trip proves that the pipe recovered fully and still takes new requests.
    EXPECT_EQ(send(), MOJO_RESULT_OK);
    EXPECT_EQ(read_messages(ours, 1), 1u);
    // Closing this end is a lost task pipe to the host, which ends it with status 0.
    pipe.handle0.reset();
    EXPECT_EQ(host_.wait_for_exit(), 0);
}

// ---- the methods ----------------------------------------------------------------

// A method without a reply and the kernel call it must become.
struct OneWayCase {
    const char* name;
    std::function<void(mojom::p2pServer*)> send;
    const char* journalled;
};

// These methods send nothing back, so the journal is the only evidence. Its lines are compared as
// one list, which catches a missing, altered, repeated or misplaced call.
TEST_F(HostP2pTest, EveryMethodWithoutAReplyReachesTheKernelInOrder) {
    start();
    const std::vector<OneWayCase> cases = {
        {"init", [](auto* p) { p->zorp2p_init("unit=5"); }, "zorp2p_init_ex kind=10 reserved=0 config=unit=5"},
        {"param", [](auto* p) { p->zorp2p_set_param(3, "v a l"); }, "SetParamInfo key=3 value=v a l"},
        {"task param", [](auto* p) { p->zorp2p_set_task_param(101, 4, "x"); },
         "set_task_param handle=101 key=4 value=x"},
        {"speed-up", [](auto* p) { p->zorp2p_set_try_speedup(true); }, "SetTrySpeedup enable=1"},
        {"speed limit", [](auto* p) { p->zorp2p_set_speed_limit(4294967295u); }, "SetParamInfo key=7 value=4294967295"},
        {"rapid upload",
         [](auto* p) {
             // The path holds non-ASCII UTF-8 bytes, which must reach the kernel unchanged, and
             // the value is negative to show that its sign is kept.
             p->zorp2p_add_rapid_upload_file(mojom::RapidUploadInfo::New("/f/\xc3\xa9t\xc3\xa9", "md5x", -77));
         },
         "add_rapid_upload_file text_1=/f/\xc3\xa9t\xc3\xa9 text_2=md5x value=-77"},
    };
    (*p2p_)->set_kernel_init_success(true);
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        // The case wants the plain interface pointer, which the remote's arrow operator returns.
        c.send(p2p_->operator->());
        expected.push_back(c.journalled);
    }
    // Works as the barrier that lets the earlier calls finish before the journal is read. It also
    // returns the limit just set, the largest 32-bit unsigned value, which must not be narrowed or
    // turn negative.
    EXPECT_EQ(speed_limit(), 4294967295u);
    // The barrier query reaches the kernel as well, so it belongs at the end of the expected list.
    expected.push_back("GetSpeedLimit");
    EXPECT_EQ(journal_.lines(), expected);
}

TEST_F(HostP2pTest, SynchronousQueriesAnswerWithTheKernelsValues) {
    start();
    (*p2p_)->set_kernel_init_success(true);
    (*p2p_)->zorp2p_init("unit=23");
    speed_limit();
    Reply<int32_t> unit;
    Reply<const std::string&> version;
    (*p2p_)->zorp2p_unit(unit.callback());
    (*p2p_)->zorp2p_get_sdk_version(version.callback());
    auto unit_values = unit.wait();
    auto version_values = version.wait();
    ASSERT_TRUE(unit_values && version_values);
    // The 23 is the one given to the kernel in "unit=23", so the answer comes from the double.
    EXPECT_EQ(std::get<0>(*unit_values), 23);
    EXPECT_EQ(std::get<0>(*version_values), zorp2p_double::kVersion);
    EXPECT_EQ(journal_.lines_starting("zorp2p_unit").size(), 1u);
    EXPECT_EQ(journal_.lines_starting("get_sdk_version").size(), 1u);
}

// Requests the kernel answers later, from the calling job or from its own
// worker thread.
class HostTaskRequestTest : public HostP2pTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostTaskRequestTest, CreateControlAndQueryAreAnsweredWithTheKernelsResults) {
    start();
    // The parameter picks the thread the kernel answers from, and "second=6" sets the extra code
    // that the later replies for this task carry too.
    const std::string directives = std::string(GetParam()) + ";second=6";

    Reply<mojom::P2pResultPtr, int64_t> created;
    (*p2p_)->zorp2p_create_p2sp_task(create_info(directives), 7001, created.callback());
    auto create_values = created.wait();
    ASSERT_TRUE(create_values);
    auto& [create_result, handle] = *create_values;
    ASSERT_TRUE(create_result);
    // The client gets back its own 7001, although the kernel was given the host's cookie 1.
    EXPECT_EQ(create_result->cookie, 7001);
    EXPECT_EQ(create_result->error_code, ErrorCodeEnum::Api_Succeed);
    EXPECT_EQ(create_result->extra_code, 6);
    EXPECT_EQ(create_result->text, "");
    EXPECT_EQ(handle, static_cast<int64_t>(zorp2p_double::kFirstTaskHandle));

    Reply<mojom::P2pResultPtr> controlled;
    (*p2p_)->zorp2p_control_task(handle, mojom::TaskOpertionEnum::Task_Pause, 7002, controlled.callback());
    auto control_values = controlled.wait();
    ASSERT_TRUE(control_values && std::get<0>(*control_values));
    EXPECT_EQ(std::get<0>(*control_values)->cookie, 7002);
    // The control request has no directives of its own; the 6 comes from those the double stored
    // with the task.
    EXPECT_EQ(std::get<0>(*control_values)->extra_code, 6);

    Reply<mojom::P2pResultPtr, std::vector<mojom::DownloadTaskInfoPtr>, int32_t> informed;
    (*p2p_)->zorp2p_get_tasks_info(handle, 1, 7003, informed.callback());
    auto info_values = informed.wait();
    ASSERT_TRUE(info_values);
    auto& [info_result, tasks, count] = *info_values;
    ASSERT_TRUE(info_result);
    EXPECT_EQ(info_result->cookie, 7003);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(tasks.size(), 1u);
    const auto& task = *tasks[0];
    EXPECT_EQ(task.error_code, ErrorCodeEnum::Api_Succeed);
    // With the first handle, 101, the record carries 101 here and 1010 in `value64_1`. Distinct
    // numbers make a swap of two fields visible.
    EXPECT_EQ(task.value_1, handle);
    EXPECT_EQ(task.value_2, 0);
    EXPECT_EQ(task.value64_1, handle * 10);
    // The 42 is the default value of `create_info`, returned through the kernel's task record.
    EXPECT_EQ(task.value64_2, 42);
    EXPECT_EQ(task.value64_3, 0);  // the kernel's third value is not passed on
    EXPECT_EQ(task.value_3, -1);
    // Shows the pause requested just above, so the control call did reach this task and not merely
    // get a reply.
    EXPECT_EQ(task.value_4, static_cast<int32_t>(mojom::TaskOpertionEnum::Task_Pause));
    EXPECT_EQ(task.text, "http://files/a.iso");
    EXPECT_EQ(task.value_5, 6);
    EXPECT_EQ(task.value_6, -1);
    EXPECT_EQ(task.value_7, -1);

    // Host cookies 1, 2 and 3 travelled as the kernel calls' user data.
    EXPECT_EQ(journal_.lines_starting("create_download_task").at(0),
              "create_download_task text_1=http://files/a.iso text_2=a.iso text_3=/downloads text_4=" + directives +
                  " value=42 flag_1=1 flag_2=0" + user(1));
    EXPECT_EQ(journal_.lines_starting("control_task").at(0), "control_task handle=101 operation=1" + user(2));
    EXPECT_EQ(journal_.lines_starting("get_download_tasks_info").at(0),
              "get_download_tasks_info handles=101 count=1" + user(3));
}

INSTANTIATE_TEST_SUITE_P(KernelThreads, HostTaskRequestTest, ::testing::Values("sync", "thread"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(HostP2pTest, ManyRepliesFromTheKernelsThreadFindTheirOwnRequests) {
    start();
    constexpr int kRequests = 64;
    // Held by pointer so that a `Reply` whose callback is already in use stays at its address
    // while the vector grows.
    std::vector<std::unique_ptr<Reply<mojom::P2pResultPtr, int64_t>>> replies;
    for (int i = 0; i < kRequests; ++i) {
        // Even requests are answered inside the call and odd ones from the kernel's worker thread,
        // so the two kinds of reply overlap.
        replies.push_back(std::make_unique<Reply<mojom::P2pResultPtr, int64_t>>());
        (*p2p_)->zorp2p_create_p2sp_task(create_info(i % 2 ? "thread" : "sync"), 100000 + i,
                                         replies.back()->callback());
    }
    std::vector<int64_t> handles;
    for (int i = 0; i < kRequests; ++i) {
        auto values = replies[i]->wait();
        ASSERT_TRUE(values);
        // Reply i must carry 100000 + i; a reply delivered to the wrong request would show another
        // number.
        EXPECT_EQ(std::get<0>(*values)->cookie, 100000 + i);
        handles.push_back(std::get<1>(*values));
    }
    // Equal handles become neighbours after sorting, so `unique` returns the end only when no two
    // requests were given the same handle.
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(std::unique(handles.begin(), handles.end()), handles.end());
}

// ---- sound behaviour ----------------------------------------------------------

TEST_F(HostP2pTest, TasksInformationWithoutRecordsIsAnsweredEmpty) {
    start();
    Reply<mojom::P2pResultPtr, int64_t> created;
    (*p2p_)->zorp2p_create_p2sp_task(create_info("thread;empty"), 1, created.callback());
    auto handle = std::get<1>(*created.wait());
    Reply<mojom::P2pResultPtr, std::vector<mojom::DownloadTaskInfoPtr>, int32_t> informed;
    (*p2p_)->zorp2p_get_tasks_info(handle, 1, 2, informed.callback());
    auto values = informed.wait();
    ASSERT_TRUE(values);
    EXPECT_EQ(std::get<0>(*values)->cookie, 2);
    EXPECT_TRUE(std::get<1>(*values).empty());
    // One task was asked about, but the count follows the records actually delivered, which are
    // none.
    EXPECT_EQ(std::get<2>(*values), 0);
    EXPECT_TRUE(host_.still_running_after(std::chrono::milliseconds(20)));
}

TEST_F(HostP2pTest, KernelIsNeverToldOfMoreHandlesThanItWasGiven) {
    start();
    Reply<mojom::P2pResultPtr, std::vector<mojom::DownloadTaskInfoPtr>, int32_t> informed;
    (*p2p_)->zorp2p_get_tasks_info(555, 40, 9, informed.callback());
    auto values = informed.wait();
    ASSERT_TRUE(values);
    // No task 555 was created, so the kernel's own error for a bad handle comes back.
    EXPECT_EQ(std::get<0>(*values)->error_code, ErrorCodeEnum::Api_Error_Handle);
    EXPECT_EQ(journal_.lines_starting("get_download_tasks_info").at(0),
              "get_download_tasks_info handles=555 count=1" + user(1));
}

struct ErrorCodeCase {
    int kernel;
    ErrorCodeEnum replied;
};

class HostErrorCodeTest : public HostP2pTest, public ::testing::WithParamInterface<ErrorCodeCase> {};

TEST_P(HostErrorCodeTest, KernelCodesOutsideTheEnumArriveAsUnknown) {
    start();
    Reply<mojom::P2pResultPtr, int64_t> created;
    (*p2p_)->zorp2p_create_p2sp_task(create_info("error=" + std::to_string(GetParam().kernel)), 3, created.callback());
    auto create_values = created.wait();
    ASSERT_TRUE(create_values);
    EXPECT_EQ(std::get<0>(*create_values)->error_code, GetParam().replied);

    Reply<mojom::P2pResultPtr, std::vector<mojom::DownloadTaskInfoPtr>, int32_t> informed;
    (*p2p_)->zorp2p_get_tasks_info(std::get<1>(*create_values), 1, 4, informed.callback());
    auto info_values = informed.wait();
    ASSERT_TRUE(info_values);
    ASSERT_EQ(std::get<1>(*info_values).size(), 1u);
    // Codes inside a task record take a different path from the code of the reply itself, so the
    // mapping is checked there too.
    EXPECT_EQ(std::get<1>(*info_values)[0]->error_code, GetParam().replied);
}

INSTANTIATE_TEST_SUITE_P(Codes, HostErrorCodeTest,
                         ::testing::Values(ErrorCodeCase{-2, ErrorCodeEnum::Api_Error_Param},
                                           ErrorCodeCase{-4, ErrorCodeEnum::Api_Error_Not_Running},
                                           ErrorCodeCase{7, ErrorCodeEnum::Api_Error_UnKnown},
                                           ErrorCodeCase{1, ErrorCodeEnum::Api_Error_UnKnown},
                                           ErrorCodeCase{-5, ErrorCodeEnum::Api_Error_UnKnown}));

// Requests the kernel will never answer are answered as not running.
struct RefusedCase {
    const char* name;
    const char* library;
    const char* app_cache_path;
};

class HostRefusedTest : public HostP2pTest, public ::testing::WithParamInterface<RefusedCase> {};

// All three requests are sent before the first wait, so one that got no answer cannot hide behind
// the others. Each reply must carry its own cookie, 11 or 12, and the create reply must give 0 as
// its handle.
TEST_P(HostRefusedTest, TaskRequestsAreAnsweredNotRunning) {
    start(launch_for(GetParam().library, GetParam().app_cache_path));
    Reply<mojom::P2pResultPtr, int64_t> created;
    Reply<mojom::P2pResultPtr> controlled;
    Reply<mojom::P2pResultPtr, std::vector<mojom::DownloadTaskInfoPtr>, int32_t> informed;
    (*p2p_)->zorp2p_create_p2sp_task(create_info("thread"), 11, created.callback());
    (*p2p_)->zorp2p_control_task(101, mojom::TaskOpertionEnum::Task_Start, 12, controlled.callback());
    (*p2p_)->zorp2p_get_tasks_info(101, 1, 13, informed.callback());
    auto c = created.wait();
    auto o = controlled.wait();
    auto i = informed.wait();
    ASSERT_TRUE(c && o && i);
    EXPECT_EQ(std::get<0>(*c)->error_code, ErrorCodeEnum::Api_Error_Not_Running);
    EXPECT_EQ(std::get<0>(*c)->cookie, 11);
    EXPECT_EQ(std::get<1>(*c), 0);
    EXPECT_EQ(std::get<0>(*o)->error_code, ErrorCodeEnum::Api_Error_Not_Running);
    EXPECT_EQ(std::get<0>(*o)->cookie, 12);
    EXPECT_EQ(std::get<0>(*i)->error_code, ErrorCodeEnum::Api_Error_Not_Running);
    EXPECT_EQ(std::get<2>(*i), 0);
    // The refusal comes from the host: the kernel never saw the create call.
    EXPECT_TRUE(journal_.lines_starting("create_download_task").empty());
}

// Two ways to end up without a usable kernel: its initialisation fails, or the library lacks a
// function the host needs.
INSTANTIATE_TEST_SUITE_P(Causes, HostRefusedTest,
                         ::testing::Values(RefusedCase{"KernelInitFails", QMD_ZORP2P_DOUBLE, "/cache-fail"},
                                           RefusedCase{"FunctionMissing", QMD_ZORP2P_DOUBLE_PARTIAL, "/cache"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostP2pTest, UninitialisedKernelAnswersQueriesWithTheirFailureValues) {
    start(launch_for(QMD_ZORP2P_DOUBLE, "/cache-fail"));
    Reply<int32_t> unit;
    Reply<const std::string&> version;
    (*p2p_)->zorp2p_unit(unit.callback());
    (*p2p_)->zorp2p_get_sdk_version(version.callback());
    // Each query has its own failure value: 1000 for the unit, an empty version and a speed limit
    // of 0.
    EXPECT_EQ(std::get<0>(*unit.wait()), 1000);
    EXPECT_EQ(std::get<0>(*version.wait()), "");
    EXPECT_EQ(speed_limit(), 0u);
}

// ---- pipes --------------------------------------------------------------------

TEST_F(HostP2pTest, SecondTaskPipeIsClosedAndTheFirstStaysBound) {
    start();
    // Served first: two messages read in one drain would deliver only the last.
    EXPECT_EQ(speed_limit(), 0u);
    ServerRemote<mojom::p2pServer> second(host_.send_task_pipe());
    EXPECT_TRUE(second.disconnected_within());
    // The first pipe is asked again after the second was refused, to show that it kept its
    // binding. The AI and speech hosts do the opposite and let a new pipe replace the old one.
    EXPECT_EQ(speed_limit(), 0u);
}

TEST_F(HostP2pTest, TaskPipeLossEndsTheHost) {
    start();
    // Makes sure the pipe is bound first; the test is about losing a working pipe and not one the
    // host has yet to take.
    EXPECT_EQ(speed_limit(), 0u);
    p2p_.reset();
    EXPECT_EQ(host_.wait_for_exit(), 0);
}

TEST_F(HostP2pTest, RequestFailingValidationClosesThePipeAndEndsTheHost) {
    start();
    Reply<mojom::P2pResultPtr> controlled;
    (*p2p_)->zorp2p_control_task(101, static_cast<mojom::TaskOpertionEnum>(4), 1, controlled.callback());
    // The wait ends without values because the pipe closes before a reply could be written.
    EXPECT_FALSE(controlled.wait());
    EXPECT_TRUE(p2p_->disconnected_within());
    EXPECT_EQ(host_.wait_for_exit(), 0);
}

// The SDK closes the bootstrap pipe and the task pipe a moment later: the
// task pipe's loss reaches the server while the stop takes it down. The gap
// sweeps across the host's stop so that some round hits it.
TEST_F(HostP2pTest, BothPipesClosedTogetherEndTheHostCleanly) {
    // The delay is 50 µs times round modulo 20, so it runs from 0 to 950 µs, and 60 rounds pass
    // over that range three times.
    constexpr int kRounds = 60;
    for (int round = 0; round < kRounds; ++round) {
        HostProcess host;
        ASSERT_TRUE(host.launch(launch_for()));
        auto p2p = std::make_unique<ServerRemote<mojom::p2pServer>>(host.send_task_pipe());
        Reply<uint32_t> served;
        (*p2p)->zorp2p_get_speed_limit(served.callback());
        // The pipe must be bound before the stop begins, or its loss would not reach a running
        // server.
        ASSERT_TRUE(served.wait());
        host.close_bootstrap();
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 20)));
        p2p.reset();
        ASSERT_EQ(host.wait_for_exit(), 0) << "round " << round;
    }
}

TEST_F(HostP2pTest, StopWhileARequestIsInTheKernelEndsTheHostCleanly) {
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        // Each round waits for one create line; a line left from the round before would end that
        // wait too early.
        journal_.clear();
        HostProcess host;
        ASSERT_TRUE(host.launch(launch_for()));
        auto p2p = std::make_unique<ServerRemote<mojom::p2pServer>>(host.send_task_pipe());
        Reply<mojom::P2pResultPtr, int64_t> running;
        (*p2p)->zorp2p_create_p2sp_task(create_info("never;slow=200"), round, running.callback());
        // Once the line is in the journal the call has entered the kernel, and only then are the
        // pipes closed.
        ASSERT_TRUE(journal_.wait_for_count("create_download_task", 1));
        host.close_bootstrap();
        p2p.reset();
        ASSERT_EQ(host.wait_for_exit(), 0) << "round " << round;
    }
}

TEST_F(HostP2pTest, BootstrapPipeLossEndsTheHostAndAnswersWhatTheKernelStillOwes) {
    start();
    Reply<mojom::P2pResultPtr, int64_t> never;
    (*p2p_)->zorp2p_create_p2sp_task(create_info("never"), 99, never.callback());
    journal_.wait_for_count("create_download_task", 1);
    // The task pipe stays open here, so the host can still send the answer it owes during its
    // stop.
    host_.close_bootstrap();
    auto values = never.wait();
    ASSERT_TRUE(values);
    // The kernel was told never to report, so this answer comes from the host, with the client's
    // cookie 99 intact.
    EXPECT_EQ(std::get<0>(*values)->error_code, ErrorCodeEnum::Api_Error_Not_Running);
    EXPECT_EQ(std::get<0>(*values)->cookie, 99);
    EXPECT_EQ(host_.wait_for_exit(), 0);
    // The server's stop shuts the kernel down.
    EXPECT_EQ(journal_.lines_starting("zorp2p_unit").size(), 1u);
}

}  // namespace
