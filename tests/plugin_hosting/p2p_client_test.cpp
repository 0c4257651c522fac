// The P2P service as the desktop client uses it: the loopback library loaded
// with dlopen from its folder (beside its KorvaneHost), the service packet
// checked by type name, every operation through the public header against
// the kernel double's journal.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "plugin_system/p2p_manager.h"
#include "test_doubles/zorp2p/zorp2p_double.h"
#include "tests/plugin_hosting/replies.h"
#include "tests/support/journal.h"
#include "tests/support/process_holdings.h"
#include "tests/support/sdk_client.h"
#include "tests/support/sdk_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using com::pluginsystem::base::Packet;
using com::pluginsystem::base::service_from_packet;
using com::pluginsystem::plugin::P2pManager;
using qmd_hosting_test::Replies;
using qmd_hosting_test::user;
using qmd_test::Captured;

const qmd_test::SdkExports& g_sdk = qmd_test::client_library().exports();

class P2pClientTest : public qmd_test::SdkLibraryTest {
protected:
    static void SetUpTestSuite() { open_library(QMD_LOOPBACK_LIBRARY); }

    void SetUp() override {
        SdkLibraryTest::SetUp();
        Replies::get().clear();
        boost::filesystem::create_directories(dir_.file("res/plugins/p2p"));
        for (const char* name : {"KorvaneModuleList.db", "plugins/p2p/libzorp2p.so"})
            boost::filesystem::copy_file(std::string(QMD_P2P_CLIENT_RESOURCES) + "/" + name,
                                         dir_.file(std::string("res/") + name));
        ASSERT_EQ(init_with(), 0);
        ASSERT_EQ(g_sdk.get_plugin_service(1000, &address_), 0);
        p2p_ = service_from_packet<P2pManager>(address_);
        ASSERT_NE(p2p_, nullptr);
    }
    // Starts the kernel with its script.
    void start(const std::string& script = "start") {
        p2p_->zorp2p_init(script);
        ASSERT_TRUE(journal_.wait_for_line("zorp2p_init_ex kind=10 reserved=0 config=" + script));
    }

    // The handle of a new task whose callbacks follow `script`.
    uint64_t create_task(const char* script, intptr_t user_data = 1) {
        const size_t before = Replies::get().count();
        _st_P2P_CreateInfo info{"http://127.0.0.1/file", "/tmp/save", "name", script, 42, true, false};
        p2p_->zorp2p_create_p2sp_task(&info, &Replies::on_create, user(user_data));
        EXPECT_TRUE(Replies::get().wait_for(before + 1));
        return Replies::get().snapshot().back().task_handle;
    }

    qmd_test::Journal journal_{zorp2p_double::kJournalVariable};
    uint64_t address_ = 0;
    P2pManager* p2p_ = nullptr;
};

// The client's check works by the type's name across the library boundary.
TEST_F(P2pClientTest, PacketCarriesTheP2pManagerByTypeName) {
    const Packet* packet = reinterpret_cast<const Packet*>(static_cast<uintptr_t>(address_));
    EXPECT_EQ(packet->type, 0);
    ASSERT_TRUE(packet->holder);
    EXPECT_STREQ(packet->holder->type().name(), typeid(P2pManager).name());
    EXPECT_TRUE(packet->holder->type() == typeid(P2pManager));
    uint64_t again = 0;
    EXPECT_EQ(g_sdk.get_plugin_service(1000, &again), 0);
    EXPECT_EQ(again, address_);
}

TEST_F(P2pClientTest, EveryOperationReachesTheKernel) {
    start();
    const uint64_t handle = create_task("thread");
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string line;
    };
    const wchar_t* wide_1 = L"r\u00e9sum\u00e9";
    const Case cases[] = {
        {"set_param", [&] { p2p_->zorp2p_set_param(3, "value"); }, "SetParamInfo key=3 value=value"},
        {"set_task_param", [&] { p2p_->zorp2p_set_task_param(handle, 4, "w"); },
         "set_task_param handle=" + std::to_string(handle) + " key=4 value=w"},
        {"set_try_speedup", [&] { p2p_->zorp2p_set_try_speedup(true); }, "SetTrySpeedup enable=1"},
        {"set_speed_limit", [&] { p2p_->zorp2p_set_speed_limit(300); }, "SetParamInfo key=7 value=300"},
        {"add_rapid_upload_file",
         [&] {
             _st_RapidUpload_Info info{wide_1, L"b", -5};
             p2p_->zorp2p_add_rapid_upload_file(&info);
         },
         "add_rapid_upload_file text_1=r\u00e9sum\u00e9 text_2=b value=-5"},
        {"control_task", [&] { p2p_->zorp2p_control_task(handle, 1, &Replies::on_control, user(2)); },
         "control_task handle=" + std::to_string(handle) + " operation=1"},
        {"get_tasks_info", [&] { p2p_->zorp2p_get_tasks_info(&handle, 1, &Replies::on_tasks_info, user(3)); },
         "get_download_tasks_info handles=" + std::to_string(handle) + " count=1"},
        {"unit", [&] { p2p_->zorp2p_unit(); }, "zorp2p_unit"},
        {"get_sdk_version", [&] { p2p_->zorp2p_get_sdk_version(); }, "get_sdk_version"},
        {"get_speed_limit", [&] { p2p_->zorp2p_get_speed_limit(); }, "GetSpeedLimit"},
    };
    for (const Case& c : cases) {
        c.call();
        EXPECT_TRUE(qmd_test::wait_until([&] {
            for (const std::string& line : journal_.lines())
                if (line.rfind(c.line, 0) == 0) return true;
            return false;
        })) << c.name;
    }
    const std::vector<std::string> create = journal_.lines_starting("create_download_task");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].rfind("create_download_task text_1=http://127.0.0.1/file text_2=/tmp/save text_3=name "
                              "text_4=thread value=42 flag_1=1 flag_2=0",
                              0),
              0u)
        << create[0];
}

// The kernel's answers reach the client's callbacks with their values, the
// task records widened as the client's records want them.
TEST_F(P2pClientTest, RepliesCarryTheKernelsResults) {
    start();
    const uint64_t handle = create_task("thread;error=0;second=7", 11);
    auto replies = Replies::get().snapshot();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].user_data, user(11));
    EXPECT_EQ(replies[0].error_code, 0);
    EXPECT_EQ(replies[0].second_code, 7);
    EXPECT_EQ(handle, zorp2p_double::kFirstTaskHandle);

    p2p_->zorp2p_control_task(handle, 2, &Replies::on_control, user(12));
    ASSERT_TRUE(Replies::get().wait_for(2));
    p2p_->zorp2p_get_tasks_info(&handle, 1, &Replies::on_tasks_info, user(13));
    ASSERT_TRUE(Replies::get().wait_for(3));
    replies = Replies::get().snapshot();
    EXPECT_EQ(replies[1].kind, "control");
    EXPECT_EQ(replies[1].user_data, user(12));
    EXPECT_EQ(replies[1].second_code, 7);
    const auto& info = replies[2];
    EXPECT_EQ(info.kind, "tasks_info");
    EXPECT_EQ(info.user_data, user(13));
    ASSERT_EQ(info.records.size(), 1u);
    // Copies: the packed record's 64-bit fields sit on 4-byte boundaries.
    const _st_TaskInfo& record = info.records[0];
    const int64_t value64_1 = record.value64_1, value64_2 = record.value64_2;
    const int64_t value_3 = record.value_3, value_4 = record.value_4;
    EXPECT_EQ(record.value_1, static_cast<int32_t>(handle));
    EXPECT_EQ(record.value_2, 0);
    EXPECT_EQ(value64_1, static_cast<int64_t>(handle) * 10);
    EXPECT_EQ(value64_2, 42);
    EXPECT_EQ(value_3, -1) << "sign-extended";
    EXPECT_EQ(value_4, 2) << "the last operation";
    EXPECT_EQ(info.texts[0], "http://127.0.0.1/file");
    EXPECT_TRUE(Captured::get().wait_for_statistic(
        "32|user_statistic::opstat|op=subprocess1000@#type=remote_create_task@#count=$1|"));
    EXPECT_TRUE(Captured::get().wait_for_statistic(
        "32|user_statistic::opstat|op=subprocess1000@#type=remote_create_task_callback@#count=$1|"));
}

// A query the kernel answers with no records still reaches the client, once.
TEST_F(P2pClientTest, EmptyTasksInfoAnswerReachesTheClientOnce) {
    start();
    const uint64_t handle = create_task("thread;empty;error=-2");
    p2p_->zorp2p_get_tasks_info(&handle, 1, &Replies::on_tasks_info, user(5));
    ASSERT_TRUE(Replies::get().wait_for(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto replies = Replies::get().snapshot();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].kind, "tasks_info");
    EXPECT_EQ(replies[1].error_code, -2);
    EXPECT_TRUE(replies[1].records.empty());
}

// What the client must not pass is refused before anything is sent: an
// out-of-range operation would make the host close the pipe.
TEST_F(P2pClientTest, InvalidArgumentsAreRefusedWithoutSending) {
    start();
    const uint64_t handle = create_task("thread");
    _st_P2P_CreateInfo no_text{nullptr, "b", "c", "d", 1, false, false};
    _st_RapidUpload_Info no_wide{nullptr, L"b", 1};
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* kernel_call;
    };
    const Case cases[] = {
        {"unknown operation", [&] { p2p_->zorp2p_control_task(handle, 7, &Replies::on_control, user(1)); },
         "control_task"},
        {"negative operation", [&] { p2p_->zorp2p_control_task(handle, -1, &Replies::on_control, user(1)); },
         "control_task"},
        {"control without callback", [&] { p2p_->zorp2p_control_task(handle, 0, nullptr, user(1)); }, "control_task"},
        {"create without info", [&] { p2p_->zorp2p_create_p2sp_task(nullptr, &Replies::on_create, user(1)); },
         "create_download_task"},
        {"create with a null text", [&] { p2p_->zorp2p_create_p2sp_task(&no_text, &Replies::on_create, user(1)); },
         "create_download_task"},
        {"create without callback",
         [&] {
             _st_P2P_CreateInfo info{"a", "b", "c", "d", 1, false, false};
             p2p_->zorp2p_create_p2sp_task(&info, nullptr, user(1));
         },
         "create_download_task"},
        {"tasks info without handles",
         [&] { p2p_->zorp2p_get_tasks_info(nullptr, 1, &Replies::on_tasks_info, user(1)); }, "get_download_tasks_info"},
        {"set_param with a null value", [&] { p2p_->zorp2p_set_param(1, nullptr); }, "SetParamInfo"},
        {"set_task_param with a null value", [&] { p2p_->zorp2p_set_task_param(handle, 1, nullptr); },
         "set_task_param"},
        {"rapid upload with a null text", [&] { p2p_->zorp2p_add_rapid_upload_file(&no_wide); },
         "add_rapid_upload_file"},
        {"rapid upload without info", [&] { p2p_->zorp2p_add_rapid_upload_file(nullptr); }, "add_rapid_upload_file"},
    };
    for (const Case& c : cases) {
        c.call();
        EXPECT_TRUE(Captured::get().wait_for_log("ASSERT FAIL @ solution/hostimpl/p2p_plugin_host(")) << c.name;
    }
    // The pipe is still up: a later request is answered, and none of the
    // refused ones reached the kernel before it.
    p2p_->zorp2p_control_task(handle, 0, &Replies::on_control, user(9));
    ASSERT_TRUE(Replies::get().wait_for(2));
    EXPECT_EQ(Replies::get().snapshot().size(), 2u);
    for (const Case& c : cases) {
        const size_t expected = std::string(c.kernel_call) == "create_download_task" ? 1u
                                : std::string(c.kernel_call) == "control_task"       ? 1u
                                                                                     : 0u;
        EXPECT_EQ(journal_.lines_starting(c.kernel_call).size(), expected) << c.name;
    }
}

TEST_F(P2pClientTest, QueriesReturnTheKernelsAnswers) {
    start("unit=5");
    p2p_->zorp2p_set_speed_limit(300);
    ASSERT_TRUE(journal_.wait_for_line("SetParamInfo key=7 value=300"));
    EXPECT_EQ(p2p_->zorp2p_unit(), 5);
    EXPECT_STREQ(p2p_->zorp2p_get_sdk_version(), zorp2p_double::kVersion);
    const auto first = std::chrono::steady_clock::now();
    EXPECT_EQ(p2p_->zorp2p_get_speed_limit(), 300u);

    // Known once: the version is never asked again; the limit is asked at
    // most once in three seconds and answered from what is stored.
    p2p_->zorp2p_set_speed_limit(500);
    ASSERT_TRUE(journal_.wait_for_line("SetParamInfo key=7 value=500"));
    EXPECT_STREQ(p2p_->zorp2p_get_sdk_version(), zorp2p_double::kVersion);
    // A request of the same millisecond does not count as recent: ask later.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint32_t again = p2p_->zorp2p_get_speed_limit();
    if (std::chrono::steady_clock::now() - first < std::chrono::milliseconds(2500)) {
        EXPECT_EQ(again, 300u);
        EXPECT_EQ(journal_.lines_starting("GetSpeedLimit").size(), 1u);
    }
    EXPECT_EQ(journal_.lines_starting("get_sdk_version").size(), 1u);
}

// A kernel that answers after the one-second wait: the values a timed-out
// query returns, and a late answer never taken for a later call's.
TEST_F(P2pClientTest, LateAnswersGiveTheTimeoutValues) {
    start("unit=5;delay=1500");
    EXPECT_EQ(p2p_->zorp2p_unit(), 1000);
    // The first answer arrives during this call's wait: not its own.
    EXPECT_EQ(p2p_->zorp2p_unit(), 1000);
    EXPECT_EQ(p2p_->zorp2p_get_speed_limit(), 0u) << "nothing stored yet";
    EXPECT_STREQ(p2p_->zorp2p_get_sdk_version(), "") << "nothing stored yet";
    ASSERT_TRUE(journal_.wait_for_count("GetSpeedLimit", 1));
}

// A query from a reply callback runs on the IPC thread, which alone could
// read its reply: it ends at its deadline, and the answer that comes after
// the callback is not taken for a later query's.
TEST_F(P2pClientTest, QueryFromAReplyCallbackEndsAtItsDeadline) {
    start("unit=5");
    static P2pManager* service = nullptr;
    static std::atomic<int> from_callback{-1};
    service = p2p_;
    from_callback = -1;
    _st_P2P_CreateInfo info{"http://127.0.0.1/file", "/tmp/save", "name", "thread", 1, false, false};
    p2p_->zorp2p_create_p2sp_task(
        &info, [](const _AsyncResult*, unsigned long) { from_callback = service->zorp2p_unit(); }, nullptr);
    ASSERT_TRUE(qmd_test::wait_until([] { return from_callback != -1; }));
    EXPECT_EQ(from_callback, 1000);
    EXPECT_EQ(journal_.lines_starting("zorp2p_unit").size(), 1u) << "sent all the same";
    start("unit=6");
    EXPECT_EQ(p2p_->zorp2p_unit(), 6);
}

// A log callback slower than the library logs: what waits for it stays
// bounded (lines it cannot take are dropped, and counted in one line once it
// has caught up), and the loss of a host is not kept waiting behind them.
TEST_F(P2pClientTest, SlowLogCallbackDropsWithACountAndEventOneStillArrivesPromptly) {
    start();
    // Every flood line would be one more copy for each look at the capture.
    const auto slow = [](PluginSDKLogClass level, const char* text, int length) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!std::strstr(text, "set_domain") && !std::strstr(text, "already exist"))
            Captured::on_log(level, text, length);
    };
    // A second init only replaces the callbacks (and counts the loops once more).
    ASSERT_EQ(g_sdk.init(qmd_test::init_param(dir_).c_str(), slow, &Captured::on_statistic, &Captured::on_event), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread busy([&] {
        while (!stop) {
            g_sdk.set_domain("127.0.0.1");
            ++calls;
        }
    });
    // Far more lines than the callback takes in the guard below.
    ASSERT_TRUE(qmd_test::wait_until([&] { return calls >= 5000; }));
    const std::vector<int> hosts = qmd_test::child_pids("KorvaneHost");
    ASSERT_EQ(hosts.size(), 1u);
    ASSERT_EQ(kill(hosts[0], SIGKILL), 0);
    const auto unloaded = [] {
        for (const qmd_test::Event& event : Captured::get().events())
            if (event.type == 1) return true;
        return false;
    };
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!unloaded() && std::chrono::steady_clock::now() < guard)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(unloaded()) << "event 1 within 10 s";
    stop = true;
    busy.join();
    EXPECT_TRUE(Captured::get().wait_for_log("lines dropped"));
    // The first uninit tears the core down, the fixture's stops the loops.
    EXPECT_EQ(g_sdk.uninit(), 0);
}

// A client that ends without uninit (nothing of the library runs) takes its
// host with it, and the host whatever it forked, deaf to SIGTERM as it is.
TEST_F(P2pClientTest, ClientExitEndsTheHostAndItsChildren) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The client is this program run again: it keeps the parent's file.
    if (!std::getenv("QMD_TEST_CLIENT_PIDS")) setenv("QMD_TEST_CLIENT_PIDS", dir_.file("pids").c_str(), 1);
    const std::string pids_file = std::getenv("QMD_TEST_CLIENT_PIDS");
    EXPECT_EXIT(
        {
            start("fork");
            if (!journal_.wait_for_count("forked pid=", 1)) _exit(3);
            const int child = std::stoi(journal_.lines_starting("forked pid=").at(0).substr(11));
            char state = 0;
            int host = 0;
            if (!qmd_test::proc_stat(child, &state, &host)) _exit(4);
            FILE* out = std::fopen(std::getenv("QMD_TEST_CLIENT_PIDS"), "w");
            if (!out) _exit(5);
            std::fprintf(out, "%d %d\n", host, child);
            std::fclose(out);
            _exit(0);
        },
        testing::ExitedWithCode(0), "");
    unsetenv("QMD_TEST_CLIENT_PIDS");
    int host = 0;
    int child = 0;
    std::istringstream(qmd_test::read_file(pids_file)) >> host >> child;
    ASSERT_GT(host, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(qmd_test::wait_until([&] { return qmd_test::process_ended(host); }));
    EXPECT_TRUE(qmd_test::wait_until([&] { return qmd_test::process_ended(child); }));
    for (int pid : {host, child})
        if (!qmd_test::process_ended(pid)) kill(pid, SIGKILL);
}

}  // namespace
