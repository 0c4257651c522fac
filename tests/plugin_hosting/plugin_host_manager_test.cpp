// Loading, losing and tearing down plugin hosts: the SDK core in-process
// against real KorvaneHost processes and the P2P kernel double.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "base/message_loop_manager.h"
#include "framework/configmanager/plugin_config_manager.h"
#include "framework/pluginmanager/host_switches.h"
#include "framework/weburl/web_url_manager.h"
#include "framework/pluginmanager/plugin_factory.h"
#include "platform/base/command_line.h"
#include "solution/hostimpl/asr_plugin_host.h"
#include "solution/hostimpl/p2p_plugin_host.h"
#include "tests/plugin_hosting/hosting_fixture.h"
#include "tests/support/process_holdings.h"

namespace {

using namespace qmd_hosting_test;

constexpr const char* kManagerAssert = "ASSERT FAIL @ framework/pluginmanager/plugin_host_manager(";

// Every refusal returns its code with its line and starts no host. One
// database holds a record per case (each under an id of its own: they are
// refused before a host kind is looked up), so one start-up serves them all.
TEST_F(HostingTest, LoadRefusals) {
    const std::string md5 = file_md5(kernel_path_);
    auto record = [](int id, std::vector<qmd_test::PluginFile> files) {
        return qmd_test::make_record(id, 5, qmd_test::ext_info(files));
    };
    qmd_test::write_file(dir_.file("res/plugins/p2p/helper.so"), "helper");
    qmd_test::write_file(dir_.file("res/plugins/p2p/gone.so"), "gone");
    ptree disabled = record(2001, {{"Resource:plugins/p2p/", "libzorp2p.so", md5}});
    disabled.put("state", 0);
    ptree version_0 = record(2002, {{"Resource:plugins/p2p/", "libzorp2p.so", md5}});
    version_0.put("ver", 0);
    // Downloaded records listing a file the load cannot verify.
    const std::string downloaded_md5 = file_md5(install_downloaded_kernel());
    const qmd_test::PluginFile downloaded_entry = {"AppCache:plugins/p2p/", "libzorp2p.so", downloaded_md5};
    write_user_records({
        record(2007, {downloaded_entry, {"AppCache:plugins/p2p/", "helper.so", "", "0"}}),
        record(2008, {downloaded_entry, {"AppCache:plugins/p2p/", "", downloaded_md5, "0"}}),
        record(2009, {downloaded_entry, {"", "helper.so", downloaded_md5, "0"}}),
    });
    const std::vector<ptree> records = {
        disabled,
        version_0,
        record(2003, {{"Resource:plugins/p2p/", "libzorp2p.so", "00000000000000000000000000000000"}}),
        record(2004, {{"Resource:plugins/p2p/", "libzorp2p.so", md5},
                      {"Resource:plugins/p2p/", "helper.so", "11111111111111111111111111111111", "0"}}),
        record(2005, {{"Resource:plugins/p2p/", "gone.so", file_md5(dir_.file("res/plugins/p2p/gone.so"))}}),
        record(2006, {{"Resource:plugins/", "../../libzorp2p.so", md5}}),
        record(1001, {{"Resource:plugins/p2p/", "libzorp2p.so", md5}}),
    };
    ASSERT_EQ(init(records), 0);
    // Gone after the records were read (a file missing then makes version 0).
    boost::filesystem::remove(dir_.file("res/plugins/p2p/gone.so"));
    struct Case {
        const char* name;
        int plugin_id;
        int code;
        const char* line;
    };
    const Case cases[] = {
        {"id 0", 0, 6, kManagerAssert},
        {"negative id", -1000, 6, kManagerAssert},
        {"no record", 1004, 6, "PluginConfigManager::get_plugin_config plugin id[1004] not found"},
        {"disabled", 2001, 1, kManagerAssert},
        {"version 0", 2002, 1, "PluginHostManager::load_plugin plugin[2002] version 0 refused"},
        {"md5 of the entry differs", 2003, 1, "libzorp2p.so] md5 fail"},
        {"md5 of another listed file differs", 2004, 1, "helper.so] md5 fail"},
        {"entry file missing", 2005, 1, "gone.so] not exist"},
        {"path escaping its root", 2006, 6, "ASSERT FAIL @ framework/plugin_util("},
        {"downloaded, a listed file without md5", 2007, 1,
         "load_plugin plugin[2007] downloaded record lists file[AppCache:plugins/p2p/helper.so] without dest, name or "
         "md5, refused"},
        {"downloaded, a listed file without name", 2008, 1,
         "load_plugin plugin[2008] downloaded record lists file[AppCache:plugins/p2p/] without dest, name or md5, "
         "refused"},
        {"downloaded, a listed file without dest", 2009, 1,
         "load_plugin plugin[2009] downloaded record lists file[helper.so] without dest, name or md5, refused"},
        {"no host kind for the id", 1001, 6, kManagerAssert},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t address = 7;
        EXPECT_EQ(get_service(&address, c.plugin_id), c.code);
        EXPECT_EQ(address, 7u);
        EXPECT_TRUE(Captured::get().wait_for_log(c.line));
    }
    EXPECT_EQ(host_pid(), 0);
    EXPECT_EQ(statistics_with("connect_start"), 0u);
}

// The host program refuses to start without a crash report URL: a present
// but empty one refuses the load instead of counting a crash per launch.
TEST_F(HostingTest, EmptyCrashReportUrlRefusesTheLoad) {
    ASSERT_EQ(init({p2p_record()}, {{"crash_report_url", ""}}), 0);
    uint64_t address = 0;
    EXPECT_EQ(get_service(&address), 1);
    EXPECT_TRUE(
        Captured::get().wait_for_log("PluginHostManager::load_plugin plugin[1000] empty crash_report_url, refused"));
    EXPECT_EQ(host_pid(), 0);
}

// The first refusal of a disabled record sends no statistic; each later one does.
TEST_F(HostingTest, DisabledPluginIsReportedFromItsSecondRequestOn) {
    ptree record = p2p_record();
    record.put("state", 0);
    ASSERT_EQ(init({record}), 0);
    uint64_t address = 0;
    EXPECT_EQ(get_service(&address), 1);
    EXPECT_EQ(get_service(&address), 1);
    EXPECT_EQ(get_service(&address), 1);
    ASSERT_TRUE(Captured::get().wait_for_statistic("op=SubProcess1000@#type=plugin_disable_module@#count=1"));
    EXPECT_TRUE(qmd_test::wait_until([&] { return statistics_with("plugin_disable_module") == 2; }));
}

// A pull turns off a plugin whose host runs: the running host keeps serving.
// Once it is lost, the next load is refused as already disabled, which is
// reported; a refusal found at that load would be the first, unreported.
TEST_F(HostingTest, PullThatDisablesALoadedPluginKeepsItsHostAndRefusesTheNextLoad) {
    const std::string downloaded = install_downloaded_kernel();
    const ptree installed = qmd_test::make_record(
        1000, 6, qmd_test::ext_info({{"AppCache:plugins/p2p/", "libzorp2p.so", file_md5(downloaded)}}));
    write_user_records({installed});
    ASSERT_EQ(init({p2p_record(5)}), 0);
    uint64_t address = 0;
    ASSERT_EQ(get_service(&address), 0);
    const int pid = host_pid();
    ASSERT_GT(pid, 0);

    // The same package under a newer version, switched off: stored at once.
    ptree ext;
    std::istringstream text(installed.get<std::string>("ext_info"));
    boost::property_tree::read_json(text, ext);
    ext.put("exclusive_ver", "");
    ptree offer = qmd_test::update_entry(1000, 7, qmd_test::ext_info_text(ext));
    offer.put("state", "0");
    com::pluginsystem::plugin::PullLists lists;
    std::string error;
    ASSERT_EQ(com::pluginsystem::plugin::parse_pull_reply(qmd_test::config_reply("[]", {offer}), "linux_plugin_config",
                                                          &lists, &error),
              0)
        << error;
    com::pluginsystem::base::get_plugin_system()->get_config_manager()->apply_refresh_config(lists);
    ASSERT_TRUE(qmd_test::wait_until([&] { return events_of_type(0) >= 1; }));

    uint64_t again = 0;
    EXPECT_EQ(get_service(&again), 0);
    EXPECT_EQ(again, address);
    EXPECT_EQ(host_pid(), pid);
    EXPECT_EQ(statistics_with("plugin_disable_module"), 0u);

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(qmd_test::wait_until([&] { return events_of_type(1) == 1; }));
    EXPECT_EQ(get_service(&again), 1);
    EXPECT_TRUE(Captured::get().wait_for_statistic("op=SubProcess1000@#type=plugin_disable_module@#count=1"));
    EXPECT_EQ(host_pid(), 0);
}

// The comparison ignores letter case; only a built-in record may turn the
// check off: a downloaded (user database) record is always checked.
TEST_F(HostingTest, Md5CheckIgnoresLetterCaseAndOnlyABuiltInRecordMayTurnItOff) {
    const std::string downloaded = install_downloaded_kernel();
    struct Case {
        const char* name;
        bool downloaded;
        bool right_md5;  // in upper case; else a wrong one
        const char* eh;
        int code;
        bool file_without_md5 = false;  // a further listed file
    };
    const Case cases[] = {
        {"built-in, upper-case md5", false, true, "", 0},
        {"built-in, check off, wrong md5", false, false, "0", 0},
        {"built-in, a listed file without md5", false, true, "", 0, true},
        {"downloaded, upper-case md5", true, true, "", 0},
        {"downloaded, check off, wrong md5", true, false, "0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        Captured::get().clear();
        const std::string path = c.downloaded ? downloaded : kernel_path_;
        std::string md5 = c.right_md5 ? file_md5(path) : "00000000000000000000000000000000";
        for (char& ch : md5) ch = static_cast<char>(toupper(ch));
        const std::string dest = c.downloaded ? "AppCache:plugins/p2p/" : "Resource:plugins/p2p/";
        std::vector<qmd_test::PluginFile> files = {{dest, "libzorp2p.so", md5}};
        if (c.file_without_md5) files.push_back({dest, "helper.so", "", "0"});
        ptree ext;
        ext.add_child("file_list", qmd_test::file_list(files));
        ext.put("psign", "sign");
        ext.put("eh", c.eh);
        const ptree record = qmd_test::make_record(1000, 5, qmd_test::ext_info_text(ext));
        // Only a downloaded record for the id: the lookup hands it out as such.
        write_user_records(c.downloaded ? std::vector<ptree>{record} : std::vector<ptree>{});
        ASSERT_EQ(init(c.downloaded ? std::vector<ptree>{} : std::vector<ptree>{record}), 0);
        uint64_t address = 0;
        EXPECT_EQ(get_service(&address), c.code);
        if (c.code == 0) {
            EXPECT_NE(p2p(address), nullptr);
            const std::vector<std::string> arguments = process_arguments(host_pid());
            ASSERT_GE(arguments.size(), 4u);
            EXPECT_EQ(arguments[3], "--plugin_file_path=" + path);
        } else {
            EXPECT_TRUE(Captured::get().wait_for_log("load_plugin verify file[" + path + "] md5 fail"));
            EXPECT_EQ(host_pid(), 0);
        }
    }
}

// The host was lost, and meanwhile a downloaded version became the plugin's
// record: the path the entry remembers is not among that record's files, so
// that load is refused; the next one takes the new record's entry file.
TEST_F(HostingTest, RememberedPathOutsideTheCurrentRecordIsRefusedOnce) {
    const std::string downloaded = install_downloaded_kernel();
    write_user_records({qmd_test::make_record(
        1000, 6, qmd_test::ext_info({{"AppCache:plugins/p2p/", "libzorp2p.so", file_md5(downloaded)}}))});
    ASSERT_EQ(init({p2p_record(5)}), 0);
    // Without its file the newer downloaded record is passed over.
    boost::filesystem::rename(downloaded, downloaded + ".away");
    uint64_t address = 0;
    ASSERT_EQ(get_service(&address), 0);
    const int pid = host_pid();
    ASSERT_GE(process_arguments(pid).size(), 4u);
    EXPECT_EQ(process_arguments(pid)[3], "--plugin_file_path=" + kernel_path_);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(qmd_test::wait_until([&] { return events_of_type(1) == 1; }));

    boost::filesystem::rename(downloaded + ".away", downloaded);
    EXPECT_EQ(get_service(&address), 1);
    EXPECT_TRUE(Captured::get().wait_for_log("load_plugin file[" + kernel_path_ + "] not in the record's file list"));
    EXPECT_EQ(host_pid(), 0);

    ASSERT_EQ(get_service(&address), 0);
    EXPECT_NE(p2p(address), nullptr);
    ASSERT_GE(process_arguments(host_pid()).size(), 4u);
    EXPECT_EQ(process_arguments(host_pid())[3], "--plugin_file_path=" + downloaded);
}

// What the host program was started with, as /proc tells it, and that it
// inherited no descriptor of the client's.
TEST_F(HostingTest, HostGetsItsSwitchesInOrderAndNoDescriptorOfTheClient) {
    ASSERT_EQ(init({p2p_record()}), 0);
    const std::string marker = dir_.file("client-only.txt");
    qmd_test::write_file(marker, "x");
    const int leaked = open(marker.c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 0);
    uint64_t address = 0;
    ASSERT_EQ(get_service(&address), 0);
    const int pid = host_pid();
    ASSERT_GT(pid, 0);
    const std::vector<std::string> arguments = process_arguments(pid);
    close(leaked);
    ASSERT_EQ(arguments.size(), 8u);
    EXPECT_EQ(boost::filesystem::path(arguments[0]).filename().string(), "KorvaneHost");
    EXPECT_TRUE(boost::filesystem::equivalent(boost::filesystem::path(arguments[0]).parent_path(),
                                              boost::filesystem::path(QMD_TEST_PROGRAM_DIR)));
    const std::vector<std::string> expected = {
        "--plugin_id=1000",
        "--plugin_file_path=" + kernel_path_,
        "--app_cache_path=" + dir_.file("cache"),
        "--crash_report_url=http://127.0.0.1/crash",
        "--enable_crash_report=1",
        "--qmd_version=2.0.0.20",
    };
    // The platform's own switch goes before the plain arguments.
    EXPECT_EQ(arguments[1].rfind("--mojo-platform-channel-handle=", 0), 0u) << arguments[1];
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(arguments[i + 2], expected[i]);

    // Never the whole command line in the log.
    for (const std::string& line : Captured::get().logs()) EXPECT_EQ(line.find("--plugin_id="), std::string::npos);

    boost::system::error_code error;
    for (boost::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; it != end;
         it.increment(error)) {
        EXPECT_NE(boost::filesystem::read_symlink(it->path(), error).string(), marker);
    }
}

TEST_F(HostingTest, ConcurrentRequestsShareOneHost) {
    ASSERT_EQ(init({p2p_record()}), 0);
    constexpr int kThreads = 8;
    std::vector<uint64_t> addresses(kThreads, 0);
    std::vector<int> codes(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(
            [&, i] { codes[static_cast<size_t>(i)] = get_service(&addresses[static_cast<size_t>(i)]); });
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(codes[static_cast<size_t>(i)], 0);
        EXPECT_EQ(addresses[static_cast<size_t>(i)], addresses[0]);
    }
    EXPECT_NE(p2p(addresses[0]), nullptr);
    ASSERT_TRUE(Captured::get().wait_for_statistic("op=subprocess1000@#type=remote_connect_success@#count=$1"));
    EXPECT_EQ(statistics_with("remote_connect_start"), 1u);
}

// SIGKILL of the host: event 1 with the plugin id, every pending request
// answered once with -4, the old service refusing, and a new host on the
// next request.
TEST_F(HostingTest, KilledHostIsUnloadedAndReplacedOnTheNextRequest) {
    Replies::get().clear();
    ASSERT_EQ(init({p2p_record()}), 0);
    P2pManager* manager = start_p2p();
    ASSERT_NE(manager, nullptr);
    const int pid = host_pid();
    create_unanswered_tasks(manager, 2);
    // Three tasks-info requests, two of one user data; the kernel never
    // answers the first two: they wait behind the "never" tasks' handles.
    const uint64_t never_handle = zorp2p_double::kFirstTaskHandle;
    manager->zorp2p_get_tasks_info(&never_handle, 1, &Replies::on_tasks_info, user(3));
    manager->zorp2p_get_tasks_info(&never_handle, 1, &Replies::on_tasks_info, user(3));
    ASSERT_TRUE(journal_.wait_for_count("get_download_tasks_info", 2));

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(qmd_test::wait_until([&] { return events_of_type(1) == 1; }));
    const auto event = Captured::get().events().back();
    EXPECT_EQ(event.data, "{\"id\":\"1000\"}\n");
    EXPECT_EQ(event.length, 14);

    ASSERT_TRUE(Replies::get().wait_for(3));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing answers twice
    const auto replies = Replies::get().snapshot();
    ASSERT_EQ(replies.size(), 3u);
    std::multiset<std::string> kinds;
    for (const auto& reply : replies) {
        kinds.insert(reply.kind);
        EXPECT_EQ(reply.error_code, -4) << reply.kind;
        EXPECT_EQ(reply.task_handle, 0u);
        EXPECT_TRUE(reply.records.empty());
    }
    EXPECT_EQ(kinds.count("create"), 2u);
    EXPECT_EQ(kinds.count("tasks_info"), 1u);

    // The client's old pointer is a refusing shell, never a dangling one.
    EXPECT_EQ(manager->zorp2p_unit(), 1000);
    EXPECT_STREQ(manager->zorp2p_get_sdk_version(), "");
    EXPECT_EQ(manager->zorp2p_get_speed_limit(), 0u);

    uint64_t address = 0;
    ASSERT_EQ(get_service(&address), 0);
    EXPECT_NE(host_pid(), pid);
    EXPECT_NE(p2p(address), manager);
    EXPECT_TRUE(Captured::get().wait_for_statistic("op=SubProcess1000@#type=unload_plugin_close_count_1@#count=1"));
    EXPECT_TRUE(Captured::get().wait_for_statistic("op=subprocess1000@#type=remote_pipe_disconnect@#count=$1"));
}

// A dying host can have its task pipe's loss handled before its bootstrap
// pipe's: the restart then finds no bootstrap pipe to send the new task pipe
// on ("restart_task_pipe_filed") and ends the host as its loss, once. Run on
// the logic loop, so that neither loss the SDK saw meanwhile comes first.
TEST_F(HostingTest, TaskPipeRestartWithoutABootstrapPipeEndsTheHostOnce) {
    ASSERT_EQ(init({p2p_record()}), 0);
    P2pManager* manager = start_p2p();
    ASSERT_NE(manager, nullptr);
    auto* host = dynamic_cast<com::pluginsystem::plugin::PluginHost*>(manager);
    ASSERT_NE(host, nullptr);
    const int pid = host_pid();
    ASSERT_GT(pid, 0);
    std::atomic<bool> restarted{false};
    ASSERT_TRUE(com::pluginsystem::base::messageloop::post_to_logic_loop([&] {
        kill(pid, SIGKILL);
        // Reaped by the monitor thread: every descriptor of the host is closed.
        EXPECT_TRUE(qmd_test::wait_until([&] { return process_gone(pid); }));
        com::pluginsystem::plugin::PluginHostTestPeer::restart_task_pipe(*host);
        restarted = true;
    }));
    ASSERT_TRUE(qmd_test::wait_until([&] { return restarted.load(); }));
    EXPECT_TRUE(Captured::get().wait_for_statistic("op=subprocess1000@#type=restart_task_pipe_filed@#count=$1"));
    EXPECT_TRUE(Captured::get().wait_for_statistic("op=subprocess1000@#type=task_pipe_disconnet@#count=$1"));
    ASSERT_TRUE(qmd_test::wait_until([&] { return events_of_type(1) == 1; }));

    // A later load's line comes after everything the loss reported.
    uint64_t address = 0;
    ASSERT_EQ(get_service(&address), 0);
    EXPECT_NE(host_pid(), pid);
    ASSERT_TRUE(Captured::get().wait_for_statistic("op=subprocess1000@#type=remote_connect_success@#count=$1"));
    ASSERT_TRUE(qmd_test::wait_until([&] { return statistics_with("remote_connect_success") == 2; }));
    EXPECT_EQ(events_of_type(1), 1u);
    EXPECT_EQ(statistics_with("unload_plugin_close_count_1"), 1u);
    EXPECT_EQ(statistics_with("unload_plugin_close_count_2"), 0u);
    EXPECT_EQ(statistics_with("remote_pipe_disconnect"), 1u);
}

// A host kind whose child never takes its end of the platform channel (as a
// host program that died at once): the invitation cannot be sent.
class ChannelRefusingHost : public com::pluginsystem::plugin::P2pPluginHost {
public:
    static constexpr int kPluginId = 2100;
    static std::atomic<int> last_pid;

    void launch_process(const std::string& path, const ::base::CommandLine&, const ::base::LaunchOptions&) override {
        ::base::CommandLine command_line{::base::FilePath("/bin/sleep")};
        command_line.AppendArg("30");
        P2pPluginHost::launch_process(path, command_line, ::base::LaunchOptions());
        last_pid = com::pluginsystem::plugin::PluginHostTestPeer::launched_pid(*this);
    }
};
std::atomic<int> ChannelRefusingHost::last_pid{0};
const auto g_channel_refusing_host = com::pluginsystem::plugin::PluginFactoryRegistry::register_func(
    ChannelRefusingHost::kPluginId,
    com::pluginsystem::plugin::internal::create_plugin_factory_func<ChannelRefusingHost>);

// Not a loss of a host: no crash counted, no event 1, the child ended, and
// the next request tries again.
TEST_F(HostingTest, InvitationThatCannotBeSentFailsTheLoad) {
    ptree record = p2p_record();
    record.put("id", ChannelRefusingHost::kPluginId);
    ASSERT_EQ(init({record}), 0);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ChannelRefusingHost::last_pid = 0;
        uint64_t address = 7;
        EXPECT_EQ(get_service(&address, ChannelRefusingHost::kPluginId), 1);
        EXPECT_EQ(address, 7u);
        const int pid = ChannelRefusingHost::last_pid;
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(process_gone(pid));
        ASSERT_TRUE(qmd_test::wait_until([&] {
            return statistics_with("op=subprocess2100@#type=send_invitation_error@#count=$1") ==
                   static_cast<size_t>(attempt);
        }));
    }
    EXPECT_TRUE(Captured::get().wait_for_log("send invitation error invitation not delivered: "));
    EXPECT_EQ(events_of_type(1), 0u);
    EXPECT_EQ(statistics_with("unload_plugin_close_count"), 0u);
}

// A speech host whose launch fails: its connect fails, and its last
// reference (whose destructor waits for the IPC thread) goes.
class LaunchFailingAsrHost : public com::pluginsystem::plugin::AsrPluginHost {
public:
    static constexpr int kPluginId = 2104;
    void launch_process(const std::string&, const ::base::CommandLine&, const ::base::LaunchOptions&) override {}
};
const auto g_launch_failing_asr_host = com::pluginsystem::plugin::PluginFactoryRegistry::register_func(
    LaunchFailingAsrHost::kPluginId,
    com::pluginsystem::plugin::internal::create_plugin_factory_func<LaunchFailingAsrHost>);

std::atomic<bool> g_in_reply{false};
std::atomic<int> g_code_in_reply{-1};

// A reply callback on the IPC thread asks for a service while a failed
// connect releases its host: the host goes once the manager's lock is free.
TEST_F(HostingTest, FailedConnectReleasesItsHostOutsideTheManagersLock) {
    ptree record = p2p_record();
    record.put("id", LaunchFailingAsrHost::kPluginId);
    ASSERT_EQ(init({p2p_record(), record}), 0);
    P2pManager* manager = start_p2p();
    ASSERT_NE(manager, nullptr);
    g_in_reply = false;
    g_code_in_reply = -1;
    _st_P2P_CreateInfo info{"url", "path", "name", "thread", 1, false, false};
    manager->zorp2p_create_p2sp_task(
        &info,
        [](const _AsyncResult*, unsigned long) {
            g_in_reply = true;
            // Logged by the failing load once it holds the manager's lock
            // again, before it releases its host.
            Captured::get().wait_for_log("PluginHost:: 2104 launch process error");
            Captured::get().wait_for_log(kManagerAssert);
            uint64_t address = 0;
            g_code_in_reply = plugin_sdk_get_plugin_service(1000, &address);
        },
        nullptr);
    ASSERT_TRUE(qmd_test::wait_until([] { return g_in_reply.load(); }));
    std::promise<int> failed;
    std::future<int> result = failed.get_future();
    std::thread([&failed, this] {
        uint64_t address = 0;
        failed.set_value(get_service(&address, LaunchFailingAsrHost::kPluginId));
    }).detach();
    ASSERT_EQ(result.wait_for(qmd_test::kHangGuard), std::future_status::ready) << "deadlock";
    EXPECT_EQ(result.get(), 1);
    ASSERT_TRUE(qmd_test::wait_until([] { return g_code_in_reply != -1; }));
    EXPECT_EQ(g_code_in_reply, 0);
    EXPECT_EQ(events_of_type(1), 0u);
}

// A lost host is kept (the client's old pointer stays a refusing shell),
// but nothing of its process: no descriptor (the pidfd), no thread.
TEST_F(HostingTest, LostHostsKeepNoDescriptorOrThread) {
    // No configuration pull: its HTTP worker would come and go meanwhile.
    ASSERT_EQ(init({p2p_record()}, {{"enable_close_remote_process", "false"}, {"enable_plugin_update", "false"}}), 0);
    qmd_test::Holdings after_first;
    for (int loss = 1; loss <= 5; ++loss) {
        SCOPED_TRACE(loss);
        uint64_t address = 0;
        ASSERT_EQ(get_service(&address), 0);
        const int pid = host_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_TRUE(qmd_test::wait_until([&] { return events_of_type(1) == static_cast<size_t>(loss); }));
        if (loss == 1) after_first = qmd_test::Holdings::now();
    }
    qmd_test::Holdings after_last;
    EXPECT_TRUE(qmd_test::wait_until([&] {
        after_last = qmd_test::Holdings::now();
        return after_last.same_counts(after_first);
    })) << qmd_test::compare(after_first, after_last);
}

// Loads the plugin after `losses` losses of its host and loses this one
// too; the value of the crash report switch it was started with.
std::string crash_report_switch_then_lose(HostingTest& test, size_t losses) {
    uint64_t address = 0;
    EXPECT_EQ(test.get_service(&address), 0);
    const int pid = test.host_pid();
    if (pid <= 0) return "no host";
    const std::vector<std::string> arguments = process_arguments(pid);
    const std::string prefix = "--enable_crash_report=";
    const std::string value =
        arguments.size() >= 7 && arguments[6].rfind(prefix, 0) == 0 ? arguments[6].substr(prefix.size()) : "";
    EXPECT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(qmd_test::wait_until([&] { return test.events_of_type(1) == losses + 1; }));
    return value;
}

// With the defaults: the crash report is off from the fifth host on, and
// the seventh load is in-process (which serves nothing: 4).
TEST_F(HostingTest, CrashRulesSwitchTheReportOffAndThenTheProcess) {
    ASSERT_EQ(init({p2p_record()}), 0);
    for (size_t loss = 0; loss < 6; ++loss) {
        SCOPED_TRACE(loss);
        EXPECT_EQ(crash_report_switch_then_lose(*this, loss), loss < 4 ? "1" : "0");
    }
    uint64_t address = 0;
    EXPECT_EQ(get_service(&address), 4);
    EXPECT_EQ(host_pid(), 0);
    EXPECT_TRUE(Captured::get().wait_for_statistic("op=subprocess1000@#type=local_connect_success@#count=$1"));
    EXPECT_TRUE(Captured::get().wait_for_statistic("op=SubProcess1000@#type=unload_plugin_close_count_6@#count=1"));
}

// The crash rules by their settings: the crash report switch of each host
// started after as many losses, and whether the load after the last loss
// is in-process (which serves nothing: 4).
TEST_F(HostingTest, CrashRulesFollowTheirSettings) {
    struct Case {
        const char* name;
        const char* report_limit;  // max_crash_count_to_disable_report
        const char* close_switch;  // enable_close_remote_process
        const char* close_limit;   // max_crash_count_to_close_remote_process
        std::vector<std::string> reports;
        bool then_in_process;
    };
    const Case cases[] = {
        {"report limit 1", "1", "true", "2", {"1", "1", "0"}, true},
        {"report limit 0 keeps the report on", "0", "true", "2", {"1", "1", "1"}, true},
        {"negative report limit keeps the report on", "-1", "true", "2", {"1", "1", "1"}, true},
        {"close switch off keeps the process", "3", "false", "0", {"1", "1", "1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        Captured::get().clear();
        ASSERT_EQ(init({p2p_record()}, {{"max_crash_count_to_disable_report", c.report_limit},
                                        {"enable_close_remote_process", c.close_switch},
                                        {"max_crash_count_to_close_remote_process", c.close_limit}}),
                  0);
        for (size_t loss = 0; loss < c.reports.size(); ++loss) {
            SCOPED_TRACE(loss);
            EXPECT_EQ(crash_report_switch_then_lose(*this, loss), c.reports[loss]);
        }
        uint64_t address = 0;
        EXPECT_EQ(get_service(&address), c.then_in_process ? 4 : 0);
        EXPECT_EQ(host_pid() == 0, c.then_in_process);
    }
}

// A logged-in user's key reaches the host, after the crash report switch.
TEST_F(HostingTest, LoggedInUserKeyIsASwitchOfTheHost) {
    ASSERT_EQ(init({p2p_record()}), 0);
    ASSERT_EQ(plugin_sdk_login(R"({"uk":"7","cookies":["c=1"],"sign_key":"eA==","qrts":"q"})"), 0);
    uint64_t address = 0;
    ASSERT_EQ(get_service(&address), 0);
    const std::vector<std::string> arguments = process_arguments(host_pid());
    ASSERT_EQ(arguments.size(), 9u);
    EXPECT_EQ(arguments[6], "--enable_crash_report=1");
    EXPECT_EQ(arguments[7], "--uk=7");
    EXPECT_EQ(arguments[8], "--qmd_version=2.0.0.20");
}

// A user key or a crash report URL that no command line could carry is
// refused where it is set (6 and a line) and the hosts start as without it;
// one at the bound reaches the host whole.
TEST_F(HostingTest, SwitchValuesNoCommandLineCanCarryAreRefusedWhereSet) {
    using com::pluginsystem::plugin::kMaxHostSwitchValueBytes;
    const size_t bound = kMaxHostSwitchValueBytes;
    const std::string most = " bytes refused, at most " + std::to_string(bound);
    const struct {
        const char* name;
        bool user_key;  // else the crash report URL
        size_t bytes;
        bool taken;
    } cases[] = {
        {"user key at the bound", true, bound, true},     {"user key one over", true, bound + 1, false},
        {"user key of 128 KiB", true, 128 * 1024, false}, {"URL at the bound", false, bound, true},
        {"URL one over", false, bound + 1, false},        {"URL of 10 MB", false, 10 * 1000 * 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        Captured::get().clear();
        const std::string prefix = c.user_key ? "--uk=" : "--crash_report_url=";
        std::string value;
        if (c.user_key) {
            value.assign(c.bytes, '7');
            ASSERT_EQ(init({p2p_record()}), 0);
            const std::string login = "{\"uk\":\"" + value + R"(","cookies":["c=1"],"sign_key":"eA==","qrts":"q"})";
            // The export reports 0 whatever the login state's setter says.
            EXPECT_EQ(plugin_sdk_login(login.c_str()), 0);
            if (!c.taken) {
                EXPECT_TRUE(Captured::get().wait_for_log("WebUrlManager::init_internal_state uk of " +
                                                         std::to_string(c.bytes) + most));
                EXPECT_EQ(com::pluginsystem::base::get_web_url_manager()->init_internal_state(login), 6);
            }
        } else {
            value = "http://127.0.0.1/";
            value.resize(c.bytes, 'c');
            ASSERT_EQ(init({p2p_record()}, {{"crash_report_url", value}}), 0);
            if (!c.taken)
                EXPECT_TRUE(Captured::get().wait_for_log("PluginHostManager::initialize crash_report_url of " +
                                                         std::to_string(c.bytes) + most));
        }
        uint64_t address = 0;
        // Without a crash report URL no host is started (as without the key).
        ASSERT_EQ(get_service(&address), c.taken || c.user_key ? 0 : 4);
        if (!c.taken && !c.user_key) continue;
        size_t found = 0;
        for (const std::string& argument : process_arguments(host_pid())) {
            if (argument.rfind(prefix, 0) != 0) continue;
            ++found;
            EXPECT_TRUE(argument.size() == prefix.size() + value.size() &&
                        argument.compare(prefix.size(), std::string::npos, value) == 0);
        }
        EXPECT_EQ(found, c.taken ? 1u : 0u);
    }
}

// How the host process ended, as the monitor thread reports it: one host
// per way of ending, under one start-up.
TEST_F(HostingTest, ExitOfTheHostIsReportedByItsClass) {
    ASSERT_EQ(init({p2p_record()}), 0);
    // SIGABRT: a sanitizer would catch SIGSEGV and exit with 1.
    const char* scripts[] = {"exit=0", "exit=1", "exit=255", "signal=6"};
    size_t lost = 0;
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        uint64_t address = 0;
        ASSERT_EQ(get_service(&address), 0);
        p2p(address)->zorp2p_init(script);
        ASSERT_TRUE(qmd_test::wait_until([&] { return events_of_type(1) == lost + 1; }));
        ++lost;
    }
    // A later load's line comes after everything the losses reported.
    uint64_t address = 0;
    ASSERT_EQ(get_service(&address), 0);
    ASSERT_TRUE(qmd_test::wait_until([&] { return statistics_with("remote_connect_success") == 5; }));
    EXPECT_EQ(statistics_with("op=subprocess1000@#type=host_process_exit_terminate@#count=$1"), 1u);
    EXPECT_EQ(statistics_with("op=subprocess1000@#type=host_process_exit_crash@#count=$1"), 2u);
}

// Teardown ends a host that ignores SIGTERM, within the bound, leaving no child.
TEST_F(HostingTest, TeardownEndsAHostThatIgnoresSigterm) {
    ASSERT_EQ(init({p2p_record()}), 0);
    ASSERT_NE(start_p2p("ignore_term"), nullptr);
    const int pid = host_pid();
    ASSERT_GT(pid, 0);
    TearDown();
    EXPECT_TRUE(process_gone(pid));
}

// A host's own child, deaf to SIGTERM and holding the host's pipes, ends with
// the host however the host ends; a host that leaves it behind is lost.
TEST_F(HostingTest, HostsChildEndsWithTheHost) {
    enum class Ending { kHostExits, kHostKilled, kTeardown };
    const struct {
        const char* script;
        Ending ending;
    } cases[] = {
        {"fork;exit=0", Ending::kHostExits},
        {"fork", Ending::kHostKilled},
        {"fork", Ending::kTeardown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script + std::string(" ") + std::to_string(static_cast<int>(c.ending)));
        Captured::get().clear();
        journal_.clear();
        ASSERT_EQ(init({p2p_record()}), 0);
        uint64_t address = 0;
        ASSERT_EQ(get_service(&address), 0);
        const int pid = host_pid();
        ASSERT_GT(pid, 0);
        p2p(address)->zorp2p_init(c.script);
        ASSERT_TRUE(journal_.wait_for_count("forked pid=", 1));
        const int child = std::stoi(journal_.lines_starting("forked pid=").at(0).substr(11));
        ASSERT_GT(child, 0);
        if (c.ending == Ending::kHostKilled) {
            ASSERT_EQ(kill(pid, SIGKILL), 0);
        }
        if (c.ending == Ending::kTeardown) {
            TearDown();
        } else {
            EXPECT_TRUE(qmd_test::wait_until([&] { return events_of_type(1) == 1; }));
            EXPECT_TRUE(qmd_test::wait_until(
                [&] { return statistics_with("op=subprocess1000@#type=remote_pipe_disconnect@#count=$1") == 1; }));
        }
        EXPECT_TRUE(qmd_test::wait_until([&] { return qmd_test::process_ended(child); }));
        if (!qmd_test::process_ended(child)) kill(child, SIGKILL);
        TearDown();
    }
}

// A client that ignores SIGTERM does not pass that on to its hosts.
TEST_F(HostingTest, HostDoesNotInheritAnIgnoredSigterm) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &previous), 0);
    ASSERT_EQ(init({p2p_record()}), 0);
    uint64_t address = 0;
    const int code = get_service(&address);
    sigaction(SIGTERM, &previous, nullptr);
    ASSERT_EQ(code, 0);
    const int pid = host_pid();
    const std::string status = qmd_test::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    const unsigned long long ignored = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGTERM - 1)), 0u);
}

TEST_F(HostingTest, TeardownWithAHostRunningLeavesNoChild) {
    Replies::get().clear();
    ASSERT_EQ(init({p2p_record()}), 0);
    P2pManager* manager = start_p2p();
    ASSERT_NE(manager, nullptr);
    const int pid = host_pid();
    create_unanswered_tasks(manager, 1);
    TearDown();
    EXPECT_TRUE(process_gone(pid));
    // No client callback runs after uninit.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Replies::get().count(), 0u);
}

std::atomic<int> g_uninit_result{-1};

// The client tears the library down from a reply callback, on the IPC
// thread: the thread is not joined under itself, and nothing is left.
TEST_F(HostingTest, UninitFromAReplyCallbackOnTheIpcThread) {
    ASSERT_EQ(init({p2p_record()}), 0);
    P2pManager* manager = start_p2p();
    ASSERT_NE(manager, nullptr);
    const int pid = host_pid();
    g_uninit_result = -1;
    _st_P2P_CreateInfo info{"url", "path", "name", "thread", 1, false, false};
    manager->zorp2p_create_p2sp_task(
        &info, [](const _AsyncResult*, unsigned long) { g_uninit_result = plugin_sdk_uninit(); }, nullptr);
    ASSERT_TRUE(qmd_test::wait_until([] { return g_uninit_result != -1; }));
    initialised_ = false;
    EXPECT_EQ(g_uninit_result, 0);
    EXPECT_TRUE(qmd_test::wait_until([&] { return process_gone(pid); }));
    // The library comes back to life.
    ASSERT_EQ(init({p2p_record()}), 0);
    uint64_t address = 0;
    EXPECT_EQ(get_service(&address), 0);
}

}  // namespace
