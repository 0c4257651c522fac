// The video service through the C interface, end to end: the SDK core in
// this program, a real KorvaneHost beside it serving the video-player double
// from the "Resource" folder, every VideoManager operation checked against
// what the double received and what the client's callbacks got.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "base/util.h"
#include "base/message_loop_manager.h"
#include "framework/app_logic_center.h"
#include "framework/plugin_system_implement.h"
#include "framework/pluginmanager/plugin_host_manager.h"
#include "platform/base/location.h"
#include "platform/base/post_task_and_wait.h"
#include "platform/mojo/bindings/receiver.h"
#include "platform/mojo/bindings/remote.h"
#include "platform/mojo/core.h"
#include "platform/mojo/system.h"
#include "plugin_system/plugin_system.h"
#include "plugin_system/video_manager.h"
#include "solution/hostimpl/video_plugin_host.h"
#include "tests/plugin_hosting/hosting_fixture.h"
#include "tests/support/host_test_peer.h"
#include "tests/support/hang_guard.h"
#include "tests/support/journal.h"
#include "tests/support/logic_loop_gate.h"
#include "tests/support/mojom/fakes.h"
#include "tests/support/plugin_database.h"
#include "tests/support/plugin_records.h"
#include "tests/support/recorder.h"
#include "tests/support/sdk_client.h"
#include "tests/support/temp_dir.h"

namespace {

using boost::property_tree::ptree;
using com::pluginsystem::base::service_from_packet;
using com::pluginsystem::plugin::VideoManager;
using com::pluginsystem::plugin::VideoPluginHost;
using qmd_test::Captured;
namespace vp = com::pluginsystem::plugin;

constexpr const char* kAssert = "ASSERT FAIL @ solution/hostimpl/video_plugin_host(";
constexpr const char* kBindOk = "64 VideoPluginHost _callback_receiver Bind OK";

std::thread::id logic_thread_id() {
    std::promise<std::thread::id> id;
    auto future = id.get_future();
    EXPECT_TRUE(
        com::pluginsystem::base::messageloop::post_to_logic_loop([&id] { id.set_value(std::this_thread::get_id()); }));
    return future.wait_for(qmd_test::kHangGuard) == std::future_status::ready ? future.get() : std::thread::id();
}

// A video server of the test's own on the far end of the SDK's task pipe, in
// place of the host program's: it sees what leaves the SDK as it crosses the
// pipe, and can call back over the callback pipe the SDK hands it.
struct FakeTaskPipe {
    qmd_test::FakeVideoServer server;
    mojo::Receiver<vp::mojom::VideoServer> receiver{&server};
    mojo::Remote<vp::mojom::VideoCallback> callback;
};

// Runs `job` on the IPC thread, where the fake's pipes are served.
void on_ipc_thread(std::function<void()> job) {
    EXPECT_TRUE(::base::PostTaskAndWait(*mojo::core::GetIOTaskRunner(), FROM_HERE,
                                        ::base::BindOnce([](std::function<void()> run) { run(); }, std::move(job))));
}

struct Call {
    std::string kind;
    std::thread::id thread;
    int64_t context;
    int64_t player;  // the log level for a log line
    MediaMessage message;
    std::string text;
};

// What the client's callbacks received, from any thread.
struct Delivered : qmd_test::Recorder<Call> {
    static Delivered& get() {
        static Delivered delivered;
        return delivered;
    }
    std::vector<Call> of(const std::string& kind) const {
        return matching([&](const Call& call) { return call.kind == kind; });
    }
    bool wait_for(const std::string& kind, size_t count) const {
        return qmd_test::wait_until([&] { return of(kind).size() >= count; });
    }

    static void on_init(int result) { get().add({"init", std::this_thread::get_id(), result, 0, {}, ""}); }
    static void on_log_a(int64_t context, int32_t level, const char* text) {
        get().add({"log_a", std::this_thread::get_id(), context, level, {}, text});
    }
    static void on_log_b(int64_t context, int32_t level, const char* text) {
        get().add({"log_b", std::this_thread::get_id(), context, level, {}, text});
    }
    static void on_msg_a(int64_t context, int64_t player, MediaMessage* message) {
        get().add({"msg_a", std::this_thread::get_id(), context, player, *message, message->text});
    }
    static void on_msg_b(int64_t context, int64_t player, MediaMessage* message) {
        get().add({"msg_b", std::this_thread::get_id(), context, player, *message, message->text});
    }
};

class VideoHostTest : public qmd_hosting_test::HostingTest {
protected:
    void SetUp() override {
        HostingTest::SetUp();
        Delivered::get().clear();
        boost::filesystem::create_directories(dir_.file("res/plugins/video"));
        player_path_ = dir_.file("res/plugins/video/libvideoplayer.so");
        boost::filesystem::copy_file(QMD_VIDEO_PLAYER_DOUBLE, player_path_);
    }
    void TearDown() override {
        if (fake_) {
            FakeTaskPipe* fake = fake_.get();
            on_ipc_thread([fake] {
                fake->callback.reset();
                fake->receiver.reset();
            });
            fake_.reset();
        }
        HostingTest::TearDown();
    }

    // Initialises the library with the double's record and gets the service.
    void start(const std::map<std::string, std::string>& settings = {}) {
        const ptree record = qmd_test::make_record(3, 5,
                                                   qmd_test::ext_info({{"Resource:plugins/video/", "libvideoplayer.so",
                                                                        qmd_hosting_test::file_md5(player_path_)}}));
        ASSERT_EQ(init({record}, settings), 0);
        ASSERT_EQ(plugin_sdk_get_plugin_service(3, &address_), 0);
        video_ = service_from_packet<VideoManager>(address_);
        ASSERT_NE(video_, nullptr);
        ASSERT_TRUE(Captured::get().wait_for_log(kBindOk));
    }

    // A new player of the double; `script` drives its events.
    int64_t create_player(int64_t value = 7, const std::string& script = "") {
        const int64_t player = video_->vp_create_playerctrl_func(value);
        EXPECT_NE(player, 0);
        if (!script.empty()) video_->vp_set_file_path_func(player, script.c_str());
        return player;
    }

    VideoPluginHost* host() { return dynamic_cast<VideoPluginHost*>(video_); }

    int host_pid() { return HostingTest::host_pid(3); }

    // The task pipe lost as the IPC thread reports it.
    void lose_task_pipe() {
        VideoPluginHost* video_host = host();
        ASSERT_NE(video_host, nullptr);
        const uint64_t binding = video_host->task_pipe_binding();
        mojo::core::GetIOTaskRunner()->PostTask(
            FROM_HERE,
            ::base::BindOnce([](VideoPluginHost* h, uint64_t b) { h->on_remote_disconnect(b); }, video_host, binding));
    }

    // The SDK's task pipe rebound to a FakeTaskPipe; the host program keeps
    // its end of the callback pipe.
    FakeTaskPipe& serve_task_pipe_by_fake() {
        fake_ = std::make_unique<FakeTaskPipe>();
        mojo::MessagePipe pipe;
        fake_->receiver.Bind(mojo::PendingReceiver<vp::mojom::VideoServer>(std::move(pipe.handle0)),
                             mojo::core::GetIOTaskRunner());
        EXPECT_EQ(host()->set_task_pipe_handle(pipe.handle1, false), 0);
        return *fake_;
    }

    // The position of the `nth` (from 1) log line that reads `text`, or the
    // number of lines when there is none.
    size_t log_index(const std::string& text, size_t nth = 1) {
        const auto logs = Captured::get().logs();
        for (size_t i = 0, seen = 0; i < logs.size(); ++i)
            if (logs[i] == text && ++seen == nth) return i;
        return logs.size();
    }

    bool wait_for_logs(const std::string& part, size_t count) {
        return qmd_test::wait_until([&] { return Captured::get().count_logs(part) >= count; });
    }
    std::string journal_line(const std::string& prefix) {
        const auto lines = player_journal_.lines_starting(prefix);
        return lines.empty() ? std::string() : lines.back();
    }

    qmd_test::Journal player_journal_{"VIDEO_DOUBLE_JOURNAL"};
    std::string player_path_;
    uint64_t address_ = 0;
    VideoManager* video_ = nullptr;
    std::unique_ptr<FakeTaskPipe> fake_;
};

TEST_F(VideoHostTest, PacketCarriesTheVideoManager) {
    start();
    const auto* packet = reinterpret_cast<const com::pluginsystem::base::Packet*>(static_cast<uintptr_t>(address_));
    EXPECT_EQ(packet->type, 0);
    ASSERT_TRUE(packet->holder);
    EXPECT_TRUE(packet->holder->type() == typeid(VideoManager));
    uint64_t again = 0;
    EXPECT_EQ(plugin_sdk_get_plugin_service(3, &again), 0);
    EXPECT_EQ(again, address_);
    EXPECT_EQ(Captured::get().count_logs("Bind OK"), 1u);
}

// Each operation's reply and the call the player library received.
TEST_F(VideoHostTest, EveryOperationReachesThePlayer) {
    start();
    EXPECT_EQ(video_->vp_init_func(&Delivered::on_init), 0);
    ASSERT_TRUE(Delivered::get().wait_for("init", 1));
    EXPECT_EQ(Delivered::get().of("init")[0].context, 0);
    EXPECT_TRUE(Captured::get().wait_for_log("16 VideoPluginHost vp_init_func_end 0"));

    const int64_t player = create_player(7);
    const std::string p = "player=" + std::to_string(player);
    EXPECT_TRUE(
        Captured::get().wait_for_log("16 VideoPluginHost on_create_playerctrl handle = " + std::to_string(player)));
    EXPECT_EQ(journal_line("vpCreatePlayerCtrl"), "vpCreatePlayerCtrl value=7 " + p);

    struct Case {
        const char* name;
        std::function<int64_t()> call;
        int64_t result;
        std::string line;
    };
    auto none = [](std::function<void()> call) {
        return [call] {
            call();
            return int64_t{0};
        };
    };
    const Case cases[] = {
        {"file path", none([&] { video_->vp_set_file_path_func(player, "/v/a.mp4"); }), 0,
         "vpSetFilePath " + p + " path=/v/a.mp4"},
        {"display", none([&] { video_->vp_set_display_handle_func(player, 99); }), 0,
         "vpSetDisplayHandle " + p + " hwnd=99"},
        {"log level", none([&] { video_->vp_set_log_level_func(player, 3); }), 0, "vpSetLogLevel " + p + " level=3"},
        {"log path", none([&] { video_->vp_set_log_path_func("/logs"); }), 0, "vpSetLogPath path=/logs"},
        {"header", none([&] { video_->vp_set_custom_http_header_func(player, "X-A: 1"); }), 0,
         "vpSetCustomHttpHeader " + p + " header=X-A: 1"},
        {"loop", none([&] { video_->vp_set_play_loop_func(player, 1); }), 0, "vpSetPlayLoop " + p + " loop=1"},
        {"ua", none([&] { video_->vp_set_ua_func(player, "agent/1"); }), 0,
         "vpSetUserAgent " + p + " user_agent=agent/1"},
        {"start", [&] { return int64_t{video_->vp_control_task(vp::Player_Task_Start, player)}; }, 10, "vpStart " + p},
        {"pause", [&] { return int64_t{video_->vp_control_task(vp::Player_Task_Pause, player)}; }, 12, "vpPause " + p},
        {"stop", [&] { return int64_t{video_->vp_control_task(vp::Player_Task_Stop, player)}; }, 13, "vpStop " + p},
        {"seek", [&] { return int64_t{video_->vp_seek_func(player, 1234, true)}; }, 0,
         "vpSeek " + p + " position=1234 flag=1"},
        {"volume", [&] { return int64_t{video_->vp_adiust_volume_func(player, 61)}; }, 0,
         "vpAdjustVolume " + p + " volume=61"},
        {"speed", [&] { return int64_t{video_->vp_set_play_speed_func(player, 1.5f, 2)}; }, 0,
         "vpSetPlaySpeed " + p + " speed=1.5 value=2"},
        {"subtitle", none([&] { video_->vp_change_subtitle_func(player, vp::EXTEND_SUBTITLE, "/s.srt"); }), 0,
         "vpChangeSubtitle " + p + " type=2 subtitle=/s.srt"},
        {"subtitle offset", none([&] { video_->vp_set_subtitle_offset_func(player, -40); }), 0,
         "vpSetSubtitleOffsetTime " + p + " offset=-40"},
        {"refresh", [&] { return int64_t{video_->vp_refresh_zolinside_subtitle_func(player, "abcde")}; }, 5,
         "vpRefreshZolinsideSubtitle " + p + " text=abcde"},
        {"player info", none([&] { video_->vp_set_player_info_func(vp::Info_Auto_Play_Func, player, true); }), 0,
         "vpSetIsAutoPlay " + p + " enable=1"},
        {"decode mode", none([&] { video_->vp_set_decode_mode_func(player, 2); }), 0,
         "vpSetDecodeMode " + p + " mode=2"},
        {"audio render", none([&] { video_->vp_set_audio_render_mode_func(player, 1); }), 0,
         "vpSetAudioRenderMode " + p + " mode=1"},
        {"duration", [&] { return video_->vp_get_video_duration(player); }, 3600007, "vpGetDuration " + p},
        {"position", [&] { return video_->vp_get_video_cur_pos(player); }, 1234, "vpGetCurrentPosition " + p},
        {"clut", [&] { return int64_t{video_->vp_set_clut_mix_rate(player, 0.25f)}; }, 0,
         "vpSetClutMixRate " + p + " rate=0.25"},
        {"hd support", [&] { return int64_t{video_->vp_check_video_intelligent_hd_support()}; }, 1,
         "vpCheckVideoIntelligentHDSupport"},
        {"control backhost", none([&] { video_->vp_set_control_backhost_option_func(player, true, "opt"); }), 0,
         "vpSetControlBackhostOption " + p + " flag=1 option=opt"},
        {"backhost", none([&] { video_->vp_set_backhost_option_func(player, false, -5, 6); }), 0,
         "vpSetBackhostOption " + p + " flag=0 value_1=-5 value_2=6"},
        {"https rollback", none([&] { video_->vp_set_https_rollback_option_func(player, true, false, 7, 9); }), 0,
         "vpSetHttpsRollbackOption " + p + " flag_1=1 flag_2=0 value_1=7 value_2=9"},
        {"httpdns", none([&] { video_->vp_set_httpdns_option_func(player, true, "a", "b"); }), 0,
         "vpSetHttpdnsOption " + p + " flag=1 text_1=a text_2=b"},
        {"dns cache", none([&] { video_->vp_set_dns_cache_option_func(player, 30); }), 0,
         "vpSetDnsCacheOption " + p + " value=30"},
        {"noblock", none([&] { video_->vp_set_noblockaddrinfo_option_func(player, 1); }), 0,
         "vpSetNoblockaddrinfoOption " + p + " value=1"},
        {"save image", none([&] { video_->vp_saveimage_at_current_time_func(player, "/i.png"); }), 0,
         "vpSaveImageAtCurrentTime " + p + " path=/i.png"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_TRUE(player_journal_.wait_for_line(c.line)) << c.name << ": " << c.line;
    }

    // Task information as text, each item from its getter.
    struct Info {
        int item;
        const char* text;
    };
    const Info infos[] = {{vp::Task_Volume, "61"},
                          {vp::Task_Play_Rate, "1.500000"},
                          {vp::Task_Play_Limit, "3.000000"},
                          {vp::Task_Duration, "3600007"},
                          {vp::Task_Current_Pos, "1234"},
                          {vp::Task_Is_Mute, "0"},
                          {vp::Task_Get_Version, "vp-double 1.0"},
                          {vp::Task_Inside_Subtitlelist, "abcde"},
                          {vp::Task_Subtitle_Offset, "-40"}};
    for (const Info& info : infos) EXPECT_STREQ(video_->vp_get_task_info(info.item, player), info.text) << info.item;

    TVpSoundsEffectRecord effect{};
    for (int i = 0; i < 10; ++i) effect.float_values_1[i] = static_cast<float>(i) + 0.5f;
    for (int i = 0; i < 5; ++i) effect.int_values[i] = 40 + i;
    effect.float_values_2[9] = -2;
    EXPECT_EQ(video_->vp_set_effect_param(player, &effect, true), 40);
    EXPECT_EQ(journal_line("vpSetEffectParams"),
              "vpSetEffectParams " + p +
                  " float_values_1=0.5,1.5,2.5,3.5,4.5,5.5,6.5,7.5,8.5,9.5 int_values=40,41,42,43,44 "
                  "float_values_2=0,0,0,0,0,0,0,0,0,-2 flag=1");
    // No record: three empty arrays, which the host fills with zeros.
    EXPECT_EQ(video_->vp_set_effect_param(player, nullptr, false), 0);
    EXPECT_EQ(journal_line("vpSetEffectParams"),
              "vpSetEffectParams " + p +
                  " float_values_1=0,0,0,0,0,0,0,0,0,0 int_values=0,0,0,0,0 float_values_2=0,0,0,0,0,0,0,0,0,0 flag=0");

    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Destory, player), 14);
    EXPECT_TRUE(player_journal_.wait_for_line("vpDestoryPlayerCtrl " + p));
    video_->vp_release_func();
    EXPECT_TRUE(player_journal_.wait_for_line("vpRelease"));
    EXPECT_TRUE(Captured::get().wait_for_log("16 VideoPluginHost vp_control_task op = 4 last_op= "));
    EXPECT_TRUE(Captured::get().wait_for_log("16 VideoPluginHost on_control_task_end error = 14 last_op= "));
}

// Each step's last_op text as the next step reads it: a prompt reply leaves
// its "_end" text behind, and the control reply reads the step it answers.
TEST_F(VideoHostTest, LastOpNamesTheStepJustDone) {
    start();
    EXPECT_EQ(video_->vp_init_func(&Delivered::on_init), 0);
    ASSERT_TRUE(Delivered::get().wait_for("init", 1));
    const int64_t player = create_player();
    create_player();
    std::vector<std::string> expected = {
        "64 VideoPluginHost vp_create_playerctrl_func last_op vp_init_end",
        "64 VideoPluginHost vp_create_playerctrl_func last_op vp_create_playerctrl_end",
    };
    std::string before = "vp_create_playerctrl_end";
    // Many prompt replies, each a chance for one to come before its caller
    // has named the step.
    for (int round = 0; round < 10; ++round) {
        for (int op : {vp::Player_Task_Start, vp::Player_Task_Play, vp::Player_Task_Pause, vp::Player_Task_Stop}) {
            EXPECT_EQ(video_->vp_control_task(op, player), 10 + op);
            const std::string code = std::to_string(op);
            expected.push_back("16 VideoPluginHost vp_control_task op = " + code + " last_op= " + before);
            expected.push_back("16 VideoPluginHost on_control_task_end error = " + std::to_string(10 + op) +
                               " last_op= vp_control_task_start " + code);
            before = "vp_control_task_end";
        }
    }
    create_player();
    expected.push_back("64 VideoPluginHost vp_create_playerctrl_func last_op vp_control_task_end");
    ASSERT_TRUE(wait_for_logs("last_op", expected.size()));
    std::vector<std::string> seen;
    for (const auto& line : Captured::get().logs())
        if (line.find("last_op") != std::string::npos) seen.push_back(line);
    EXPECT_EQ(seen, expected);
}

// A common parameter record with texts that need escaping in JSON.
TVpP2pCommon sample_common() {
    TVpP2pCommon common;
    common.fs_id = "fs\"1\\";
    common.md5 = "m5";
    common.web_type = -12;
    common.uk = "u\u00e9k";
    common.puk = "pk";
    common.p2p_ip_port = "127.0.0.1:80";
    common.path = "/a b/c";
    common.type = "t";
    return common;
}

// The parameter record of each kind as the player library gets it, texts that
// need escaping in JSON included.
TEST_F(VideoHostTest, P2pParametersReachThePlayerPerKind) {
    start();
    const int64_t player = create_player();
    const std::string p = "player=" + std::to_string(player);
    TVpP2pCommon common = sample_common();
    TVpP2pSmooth smooth{"sm", "st"};
    TVpP2pOrigin origin{"1.2", "3.4"};
    EXPECT_EQ(video_->vp_set_p2p_param_func(player, vp::P2p_Param_Common, &common), 0);
    EXPECT_TRUE(player_journal_.wait_for_line("vpSetParam " + p +
                                              " kind=0 fs_id=fs\"1\\ md5=m5 web_type=-12 uk=u\u00e9k puk=pk "
                                              "p2p_ip_port=127.0.0.1:80 path=/a b/c type=t"));
    EXPECT_EQ(video_->vp_set_p2p_param_func(player, vp::P2p_Param_Smooth, &smooth), 0);
    EXPECT_TRUE(player_journal_.wait_for_line("vpSetParam " + p + " kind=1 md5=sm type=st"));
    EXPECT_EQ(video_->vp_set_p2p_param_func(player, vp::P2p_Param_Origin, &origin), 0);
    EXPECT_TRUE(player_journal_.wait_for_line("vpSetParam " + p + " kind=2 app_ver=1.2 p2p_ver=3.4"));

    EXPECT_EQ(video_->vp_set_p2p_param_func(player, 3, &origin), -1);
    EXPECT_EQ(video_->vp_set_p2p_param_func(player, vp::P2p_Param_Common, nullptr), 0);
    // A later call shows that neither reached the library.
    EXPECT_EQ(video_->vp_get_video_duration(player), 3600007);
    EXPECT_EQ(player_journal_.lines_starting("vpSetParam").size(), 3u);
}

// The parameter text as it leaves the SDK: the keys of each kind in their
// order, every value a JSON string (web_type too), the writer's escapes, one
// line feed; nothing for an unknown kind or a null record.
TEST_F(VideoHostTest, P2pParameterTextPerKindAsItLeavesTheSdk) {
    start();
    const int64_t player = create_player();
    const std::string p = std::to_string(player);
    FakeTaskPipe& fake = serve_task_pipe_by_fake();
    TVpP2pCommon common = sample_common();
    TVpP2pSmooth smooth{"sm", "st"};
    TVpP2pOrigin origin{"1.2", "3.4"};
    struct Case {
        const char* name;
        int32_t kind;
        const void* record;
        int result;
        std::string text;  // empty: nothing sent
    };
    const Case cases[] = {
        {"common", vp::P2p_Param_Common, &common, 0,
         R"({"fs_id":"fs\"1\\","md5":"m5","web_type":"-12","uk":"u)"
         "\u00e9"
         R"(k","puk":"pk","p2p_ip_port":"127.0.0.1:80","path":"\/a b\/c","type":"t"})"
         "\n"},
        {"smooth", vp::P2p_Param_Smooth, &smooth, 0, "{\"md5\":\"sm\",\"type\":\"st\"}\n"},
        {"origin", vp::P2p_Param_Origin, &origin, 0, "{\"app_ver\":\"1.2\",\"p2p_ver\":\"3.4\"}\n"},
        {"unknown kind", 3, &origin, -1, ""},
        {"null record", vp::P2p_Param_Common, nullptr, 0, ""},
    };
    fake.server.log.Take();
    for (const Case& c : cases) {
        EXPECT_EQ(video_->vp_set_p2p_param_func(player, c.kind, c.record), c.result) << c.name;
        // Answered after whatever was sent before it on the pipe.
        EXPECT_EQ(video_->vp_get_video_duration(player), player + 1000) << c.name;
        std::vector<std::string> expected;
        if (!c.text.empty())
            expected.push_back("vp_set_p2p_param(" + p + "," + std::to_string(c.kind) + ",\"" + c.text + "\")");
        expected.push_back("vp_get_video_duration(" + p + ")");
        EXPECT_EQ(fake.server.log.Take(), expected) << c.name;
    }
}

// Player creation's failure texts: the library's null or error handle, or no
// answer within two seconds.
TEST_F(VideoHostTest, PlayerCreationFailures) {
    start();
    struct Case {
        const char* script;
        int64_t value;
        const char* text;
    };
    const Case cases[] = {
        {"", -1, "handle is null"},
        {"vpCreatePlayerCtrl_result=-1", 5, "handle is error"},
        {"vpCreatePlayerCtrl_delay_ms=2600", 5, "time out"},
    };
    for (const Case& c : cases) {
        video_->vp_set_log_path_func(c.script);
        EXPECT_EQ(video_->vp_create_playerctrl_func(c.value), 0) << c.text;
        EXPECT_TRUE(Captured::get().wait_for_log(
            std::string("64 VideoPluginHost vp_create_playerctrl_func create player handle failed, ") + c.text));
    }
    // The late handle is not taken for the next creation's.
    video_->vp_set_log_path_func("");
    ASSERT_TRUE(player_journal_.wait_for_count("vpCreatePlayerCtrl value=5", 2));
    const int64_t player = video_->vp_create_playerctrl_func(8);
    EXPECT_NE(player, 0);
    EXPECT_EQ(journal_line("vpCreatePlayerCtrl"), "vpCreatePlayerCtrl value=8 player=" + std::to_string(player));
}

// Creation waits two seconds, not one: a handle that comes after the first
// second is taken.
TEST_F(VideoHostTest, CreationAnsweredAfterOneSecondSucceeds) {
    start();
    video_->vp_set_log_path_func("vpCreatePlayerCtrl_delay_ms=1300");
    const int64_t player = video_->vp_create_playerctrl_func(9);
    EXPECT_NE(player, 0);
    EXPECT_EQ(journal_line("vpCreatePlayerCtrl"), "vpCreatePlayerCtrl value=9 player=" + std::to_string(player));
    EXPECT_TRUE(
        Captured::get().wait_for_log("16 VideoPluginHost on_create_playerctrl handle = " + std::to_string(player)));
    EXPECT_EQ(Captured::get().count_logs("create player handle failed"), 0u);
}

// A player that answers after the one-second wait: each waiting operation
// gives its time-out value, and a late answer never answers a later call.
TEST_F(VideoHostTest, LateAnswersGiveTheTimeoutValues) {
    start();
    const int64_t player = create_player();
    video_->vp_set_log_path_func(
        "vpStart_delay_ms=1300;vpRefreshZolinsideSubtitle_delay_ms=1300;vpGetVolume_delay_ms=1300;"
        "vpGetDuration_delay_ms=1300;vpGetCurrentPosition_delay_ms=1300;vpSetEffectParams_delay_ms=1300;"
        "vpCheckVideoIntelligentHDSupport_delay_ms=1300");
    TVpSoundsEffectRecord effect{};
    effect.int_values[0] = 3;
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Start, player), 1000);
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Start, player), 1000) << "the first answer came during this wait";
    EXPECT_EQ(video_->vp_refresh_zolinside_subtitle_func(player, "abc"), 1000);
    EXPECT_STREQ(video_->vp_get_task_info(vp::Task_Volume, player), "");
    EXPECT_EQ(video_->vp_get_video_duration(player), 0);
    EXPECT_EQ(video_->vp_get_video_cur_pos(player), 0);
    EXPECT_EQ(video_->vp_set_effect_param(player, &effect, false), 1000);
    EXPECT_EQ(video_->vp_set_effect_param(player, &effect, false), 1000) << "every time-out, not only the first";
    EXPECT_FALSE(video_->vp_check_video_intelligent_hd_support());

    // Once the backlog is through, answers are on time again and each call
    // gets its own.
    video_->vp_set_log_path_func("");
    ASSERT_TRUE(player_journal_.wait_for_count("vpCheckVideoIntelligentHDSupport", 1));
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Pause, player), 12);
    EXPECT_EQ(video_->vp_set_effect_param(player, &effect, false), 3);
}

// A player that never answers: each wait ends at its bound with the same
// values; the step the player never finished stays the last one named.
TEST_F(VideoHostTest, UnansweredCallsEndAtTheirBound) {
    start();
    const int64_t player = create_player();
    video_->vp_set_log_path_func("vpStart_delay_ms=600000");
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Start, player), 1000);
    EXPECT_EQ(video_->vp_get_video_duration(player), 0);
    EXPECT_EQ(video_->vp_create_playerctrl_func(1), 0);
    EXPECT_TRUE(
        Captured::get().wait_for_log("64 VideoPluginHost vp_create_playerctrl_func last_op vp_control_task_start 0"));
    EXPECT_TRUE(Captured::get().wait_for_log(
        "64 VideoPluginHost vp_create_playerctrl_func create player handle failed, time out"));
    EXPECT_TRUE(player_journal_.lines_starting("vpStart").empty());
}

// A call waiting when its task pipe is lost ends with its no-answer value,
// not with the answer the call before it got.
TEST_F(VideoHostTest, WaitingCallOfALostTaskPipeGivesTheNoAnswerValue) {
    start();
    const int64_t player = create_player();
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Start, player), 10);
    video_->vp_set_log_path_func("vpStart_delay_ms=600000");
    auto waiting =
        std::async(std::launch::async, [&] { return video_->vp_control_task(vp::Player_Task_Start, player); });
    ASSERT_TRUE(wait_for_logs("16 VideoPluginHost vp_control_task op = 0 ", 2));
    lose_task_pipe();
    EXPECT_EQ(waiting.get(), 1000);
}

// Refusals: an unknown enum value or a null text is refused before anything
// is sent (an out-of-range value would make the host drop the pipe).
TEST_F(VideoHostTest, InvalidArgumentsAreRefusedWithoutSending) {
    start();
    const int64_t player = create_player();
    struct Case {
        const char* name;
        std::function<int64_t()> call;
        int64_t refused;
    };
    auto none = [](std::function<void()> call) {
        return [call] {
            call();
            return int64_t{0};
        };
    };
    const Case cases[] = {
        {"operation 5", [&] { return int64_t{video_->vp_control_task(5, player)}; }, -1},
        {"operation -1", [&] { return int64_t{video_->vp_control_task(-1, player)}; }, -1},
        {"subtitle kind 3", none([&] { video_->vp_change_subtitle_func(player, 3, "x"); }), 0},
        {"player info 10", none([&] { video_->vp_set_player_info_func(10, player, true); }), 0},
        {"task info 11", [&] { return int64_t{*video_->vp_get_task_info(11, player)}; }, 0},
        {"null path", none([&] { video_->vp_set_file_path_func(player, nullptr); }), 0},
        {"null subtitle", none([&] { video_->vp_change_subtitle_func(player, 1, nullptr); }), 0},
        {"null refresh text", [&] { return int64_t{video_->vp_refresh_zolinside_subtitle_func(player, nullptr)}; }, -1},
        {"null httpdns text", none([&] { video_->vp_set_httpdns_option_func(player, true, "a", nullptr); }), 0},
        {"null init callback", [&] { return int64_t{video_->vp_init_func(nullptr)}; }, -1},
    };
    for (const Case& c : cases) {
        Captured::get().clear();
        EXPECT_EQ(c.call(), c.refused) << c.name;
        EXPECT_TRUE(Captured::get().wait_for_log(kAssert)) << c.name;
    }
    // The pipe is still up and none of them reached the library.
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, player), 11);
    for (const char* call : {"vpChangeSubtitle", "vpSetIsAutoPlay", "vpSetFilePath", "vpRefreshZolinsideSubtitle",
                             "vpSetHttpdnsOption", "vpInit", "vpStart"})
        EXPECT_TRUE(player_journal_.lines_starting(call).empty()) << call;
}

// With the library missing in the host every reply is the host's default.
TEST_F(VideoHostTest, MissingLibraryGivesTheDefaults) {
    start();
    boost::filesystem::remove(player_path_);
    EXPECT_EQ(video_->vp_init_func(&Delivered::on_init), 0);
    ASSERT_TRUE(Delivered::get().wait_for("init", 1));
    EXPECT_EQ(Delivered::get().of("init")[0].context, 1000);
    EXPECT_EQ(video_->vp_create_playerctrl_func(3), 0);
    EXPECT_TRUE(Captured::get().wait_for_log("handle failed, handle is null"));
    const int64_t player = 77;
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, player), 1000);
    EXPECT_EQ(video_->vp_refresh_zolinside_subtitle_func(player, "a"), -1);
    EXPECT_EQ(video_->vp_get_video_duration(player), -1);
    EXPECT_EQ(video_->vp_get_video_cur_pos(player), -1);
    EXPECT_EQ(video_->vp_set_effect_param(player, nullptr, true), 1000);
    EXPECT_FALSE(video_->vp_check_video_intelligent_hd_support());
    struct Info {
        int item;
        const char* text;
    };
    const Info infos[] = {{vp::Task_Is_Mute, "0"},           {vp::Task_Volume, "-1"},
                          {vp::Task_Play_Rate, "-1.000000"}, {vp::Task_Play_Limit, "-1.000000"},
                          {vp::Task_Duration, "-1"},         {vp::Task_Current_Pos, "-1"},
                          {vp::Task_Is_Playing, "0"},        {vp::Task_Is_Pause, "0"},
                          {vp::Task_Get_Version, ""},        {vp::Task_Inside_Subtitlelist, ""},
                          {vp::Task_Subtitle_Offset, "-1"}};
    for (const Info& info : infos) EXPECT_STREQ(video_->vp_get_task_info(info.item, player), info.text) << info.item;
    // The calls without a reply do nothing; those sent-and-returned give 0.
    EXPECT_EQ(video_->vp_seek_func(player, 1, true), 0);
    EXPECT_EQ(video_->vp_adiust_volume_func(player, 1), 0);
    EXPECT_EQ(video_->vp_set_play_speed_func(player, 1, 1), 0);
    EXPECT_EQ(video_->vp_set_clut_mix_rate(player, 1), 0);
    video_->vp_set_file_path_func(player, "x");
    video_->vp_release_func();
    EXPECT_EQ(video_->vp_get_video_duration(player), -1) << "the host is still serving";
    EXPECT_TRUE(player_journal_.lines().empty());
}

// Once the host was lost the object refuses every call with its refused value.
TEST_F(VideoHostTest, LostHostRefusesEveryCall) {
    start();
    const int pid = host_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(qmd_test::wait_until([&] {
        for (const auto& event : Captured::get().events())
            if (event.type == 1) return true;
        return false;
    }));
    const int64_t player = 5;
    TVpP2pOrigin origin{"a", "b"};
    EXPECT_EQ(video_->vp_init_func(&Delivered::on_init), -1);
    EXPECT_EQ(video_->vp_create_playerctrl_func(1), 0);
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, player), -1);
    EXPECT_EQ(video_->vp_seek_func(player, 1, true), -1);
    EXPECT_EQ(video_->vp_adiust_volume_func(player, 1), -1);
    EXPECT_EQ(video_->vp_set_play_speed_func(player, 1, 1), -1);
    EXPECT_EQ(video_->vp_set_clut_mix_rate(player, 1), -1);
    EXPECT_EQ(video_->vp_refresh_zolinside_subtitle_func(player, "a"), -1);
    EXPECT_STREQ(video_->vp_get_task_info(vp::Task_Volume, player), "");
    EXPECT_EQ(video_->vp_get_video_duration(player), -1);
    EXPECT_EQ(video_->vp_get_video_cur_pos(player), -1);
    EXPECT_EQ(video_->vp_set_p2p_param_func(player, vp::P2p_Param_Origin, &origin), -1);
    EXPECT_EQ(video_->vp_set_effect_param(player, nullptr, true), -1);
    EXPECT_FALSE(video_->vp_check_video_intelligent_hd_support());
    video_->set_video_log_callback(player, &Delivered::on_log_a);
    video_->set_video_msg_callback(player, &Delivered::on_msg_a);
    video_->vp_set_file_path_func(player, "x");
    EXPECT_TRUE(wait_for_logs(kAssert, 17));
}

std::atomic<bool> g_init_entered{false};
std::atomic<int> g_code_in_init{-1};

// The plugin is unloaded on the logic loop (as after a loss) while the
// client's init callback runs on the IPC thread and asks for a service: the
// unload does not wait for the callback under the manager's lock.
TEST_F(VideoHostTest, UnloadWhileTheInitCallbackAsksForAServiceDoesNotDeadlock) {
    start();
    g_init_entered = false;
    g_code_in_init = -1;
    ASSERT_EQ(video_->vp_init_func([](int) {
        g_init_entered = true;
        // Logged by the unload, under the manager's lock.
        Captured::get().wait_for_log("PluginHostManager::unload_plugin plugin[3] crash count=1");
        uint64_t address = 0;
        g_code_in_init = plugin_sdk_get_plugin_service(1004, &address);
    }),
              0);
    ASSERT_TRUE(qmd_test::wait_until([] { return g_init_entered.load(); }));
    auto manager = com::pluginsystem::base::get_plugin_system()->get_host_manager();
    ASSERT_TRUE(com::pluginsystem::base::messageloop::post_to_logic_loop([manager] { manager->unload_plugin(3); }));
    ASSERT_TRUE(qmd_test::wait_until([] { return g_code_in_init != -1; })) << "deadlock";
    // No record for 1004: refused once the manager's lock was taken.
    EXPECT_EQ(g_code_in_init, 6);
}

// With the task pipe down (its restart still queued on the logic loop) the
// operations find no remote: the unbound values, nothing sent.
TEST_F(VideoHostTest, UnboundRemoteGivesTheUnboundValues) {
    start();
    const int64_t player = create_player();
    qmd_test::LogicLoopGate gate;
    const uint64_t binding = host()->task_pipe_binding();
    lose_task_pipe();
    // Log lines wait for the logic loop too: the binding shows the loss.
    ASSERT_TRUE(qmd_test::wait_until([&] { return host()->task_pipe_binding() != binding; }));
    TVpP2pOrigin origin{"a", "b"};
    EXPECT_EQ(video_->vp_init_func(&Delivered::on_init), 1000);
    EXPECT_EQ(video_->vp_create_playerctrl_func(1), 0);
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, player), 0);
    EXPECT_EQ(video_->vp_seek_func(player, 1, true), 0);
    EXPECT_EQ(video_->vp_refresh_zolinside_subtitle_func(player, "a"), 1000);
    EXPECT_STREQ(video_->vp_get_task_info(vp::Task_Volume, player), "");
    EXPECT_EQ(video_->vp_get_video_duration(player), -1);
    EXPECT_EQ(video_->vp_get_video_cur_pos(player), -1);
    EXPECT_EQ(video_->vp_set_p2p_param_func(player, vp::P2p_Param_Origin, &origin), 0);
    EXPECT_EQ(video_->vp_set_effect_param(player, nullptr, true), 1000);
    EXPECT_FALSE(video_->vp_check_video_intelligent_hd_support());
    gate.open();
    EXPECT_TRUE(Captured::get().wait_for_log("64 VideoPluginHost vp_create_playerctrl_func _remote is null"));
    // The restart binds again.
    ASSERT_TRUE(wait_for_logs("Bind OK", 2));
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, player), 11);
    EXPECT_TRUE(player_journal_.lines_starting("vpInit").empty());
    EXPECT_TRUE(player_journal_.lines_starting("vpSetParam").empty());
}

// Registered while the task pipe is down: the log callback is kept and gets
// the lines after the restart; the message callback is not, so the first
// one registered after the restart is the one that stays.
TEST_F(VideoHostTest, RegistrationsWhileTheRemoteIsUnbound) {
    start();
    const int64_t player = create_player(90, "msg=1;log=1");
    // The player in the host program sends its log lines from here on.
    video_->set_video_log_callback(player, &Delivered::on_log_b);
    {
        qmd_test::LogicLoopGate gate;
        const uint64_t binding = host()->task_pipe_binding();
        lose_task_pipe();
        ASSERT_TRUE(qmd_test::wait_until([&] { return host()->task_pipe_binding() != binding; }));
        video_->set_video_log_callback(player, &Delivered::on_log_a);
        video_->set_video_msg_callback(player, &Delivered::on_msg_a);
    }
    ASSERT_TRUE(wait_for_logs("Bind OK", 2));
    video_->set_video_msg_callback(player, &Delivered::on_msg_b);
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, player), 11);
    ASSERT_TRUE(player_journal_.wait_for_count("emitted", 1));
    ASSERT_TRUE(Delivered::get().wait_for("log_a", 1));
    ASSERT_TRUE(Delivered::get().wait_for("msg_b", 1));
    logic_thread_id();
    EXPECT_TRUE(Delivered::get().of("log_b").empty()) << "forgotten with the task pipe";
    EXPECT_TRUE(Delivered::get().of("msg_a").empty()) << "not stored while unbound";
    EXPECT_EQ(Delivered::get().of("log_a")[0].text, "log %s 0 0");
    EXPECT_EQ(Delivered::get().of("msg_b")[0].text, "msg 0 0");
}

// Log lines: one callback for all players, the last set wins; player events:
// the first callback of a player stays. Both on the logic loop, in order.
TEST_F(VideoHostTest, CallbacksRunOnTheLogicLoopInArrivalOrder) {
    start();
    const std::thread::id logic = logic_thread_id();
    const int64_t first = create_player(21, "msg=30;log=30");
    const int64_t second = create_player(22, "msg=0;log=5");
    video_->set_video_log_callback(first, &Delivered::on_log_a);
    video_->set_video_log_callback(second, &Delivered::on_log_b);
    video_->set_video_msg_callback(first, &Delivered::on_msg_a);
    video_->set_video_msg_callback(first, &Delivered::on_msg_b);
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, first), 11);
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, second), 11);
    ASSERT_TRUE(Delivered::get().wait_for("msg_a", 30));
    ASSERT_TRUE(Delivered::get().wait_for("log_b", 35));
    EXPECT_TRUE(player_journal_.wait_for_count("emitted", 2));
    EXPECT_TRUE(Delivered::get().of("log_a").empty());
    EXPECT_TRUE(Delivered::get().of("msg_b").empty());
    const auto messages = Delivered::get().of("msg_a");
    ASSERT_EQ(messages.size(), 30u);
    for (int i = 0; i < 30; ++i) {
        const auto& m = messages[static_cast<size_t>(i)];
        EXPECT_EQ(m.thread, logic);
        EXPECT_EQ(m.context, 21);
        EXPECT_EQ(m.player, first);
        EXPECT_EQ(m.message.value_1, i) << "arrival order";
        EXPECT_EQ(m.message.value_3, -3);
        EXPECT_EQ(m.message.value64_1, 21);
        EXPECT_EQ(m.message.value64_2, -i);
        EXPECT_EQ(m.text, "msg 0 " + std::to_string(i));
    }
    const auto logs = Delivered::get().of("log_b");
    int first_player_lines = 0;
    int last_level = -1;
    for (const auto& line : logs) {
        EXPECT_EQ(line.thread, logic);
        if (line.context == 21) {
            ++first_player_lines;
            EXPECT_EQ(line.player, last_level + 1) << "arrival order";
            last_level = static_cast<int>(line.player);
        }
    }
    EXPECT_EQ(first_player_lines, 30);
    EXPECT_TRUE(Captured::get().wait_for_log("16 on_set_log_callback_func msg=log %s 0 29"));
}

// Player events while the client's deliveries are behind: the SDK stops
// reading the callback pipe (the pipe backs up in the host) instead of
// queueing every event on the logic loop; every event still arrives, in order.
TEST_F(VideoHostTest, EventsBehindTheirDeliveriesWaitInThePipe) {
    start();
    constexpr size_t kEvents = 20000;
    const int64_t player = create_player(21, "msg=20000;log=0");
    video_->set_video_msg_callback(player, &Delivered::on_msg_a);
    std::atomic<bool> marker_ran{false};
    size_t delivered_before_marker = 0;
    {
        qmd_test::LogicLoopGate gate;
        EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, player), 11);
        ASSERT_TRUE(player_journal_.wait_for_count("emitted", 1));
        // The IPC thread's turn to read what it would; not a timing check.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(com::pluginsystem::base::messageloop::post_to_logic_loop([&] {
            delivered_before_marker = Delivered::get().of("msg_a").size();
            marker_ran = true;
        }));
    }
    ASSERT_TRUE(Delivered::get().wait_for("msg_a", kEvents));
    ASSERT_TRUE(qmd_test::wait_until([&] { return marker_ran.load(); }));
    // Queued at most the bound, and one batch of reads in flight.
    EXPECT_LE(delivered_before_marker, static_cast<size_t>(VideoPluginHost::kMaxQueuedDeliveries + 64));
    const auto messages = Delivered::get().of("msg_a");
    ASSERT_EQ(messages.size(), kEvents);
    for (size_t i = 0; i < kEvents; ++i) ASSERT_EQ(messages[i].message.value_1, static_cast<int32_t>(i));
}

// A player event with no text, an empty log line, an event of a player
// without a callback.
TEST_F(VideoHostTest, EmptyTextsAndUnregisteredPlayers) {
    start();
    const int64_t silent = create_player(30, "msg=3;log=0");
    const int64_t player = create_player(31, "msg=1;log=1;nulltext");
    video_->set_video_msg_callback(player, &Delivered::on_msg_a);
    video_->set_video_log_callback(player, &Delivered::on_log_a);
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, silent), 11);
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, player), 11);
    ASSERT_TRUE(Delivered::get().wait_for("msg_a", 1));
    ASSERT_TRUE(Delivered::get().wait_for("log_a", 1));
    ASSERT_TRUE(player_journal_.wait_for_count("emitted", 2));
    // Whatever follows the two players' events on the loop is delivered after them.
    logic_thread_id();
    EXPECT_EQ(Delivered::get().of("msg_a").size(), 1u);
    EXPECT_EQ(Delivered::get().of("msg_a")[0].text, "");
    EXPECT_EQ(Delivered::get().of("log_a")[0].text, "");
    EXPECT_EQ(Captured::get().count_logs("on_set_log_callback_func msg="), 0u);
}

// After vp_control_task(destroy) has returned no event of that player reaches
// the client, though the library goes on sending.
TEST_F(VideoHostTest, NoMessageAfterThePlayersDestructionReturned) {
    start();
    static std::atomic<bool> destroyed{false};
    static std::atomic<int> delivered{0};
    static std::atomic<int> late{0};
    destroyed = false;
    delivered = 0;
    late = 0;
    const int64_t player = create_player(40, "msg=3000;log=0;threads=2");
    video_->set_video_msg_callback(player, [](int64_t, int64_t, MediaMessage*) {
        ++delivered;
        if (destroyed) ++late;
    });
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, player), 11);
    ASSERT_TRUE(qmd_test::wait_until([] { return delivered.load() > 0; }));
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Destory, player), 14);
    destroyed = true;
    ASSERT_TRUE(player_journal_.wait_for_count("emitted", 2));
    logic_thread_id();
    EXPECT_EQ(late.load(), 0);
}

// The destruction forgets the player's message callback: a player made later
// at the same handle gets the callback registered for it, not the old one.
TEST_F(VideoHostTest, NewMessageCallbackAfterTheDestructionTakesEffect) {
    start();
    video_->vp_set_log_path_func("vpCreatePlayerCtrl_reuse");
    const int64_t player = create_player(100, "msg=1;log=0");
    video_->set_video_msg_callback(player, &Delivered::on_msg_a);
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Destory, player), 14);
    const int64_t again = create_player(101, "msg=1;log=0");
    ASSERT_EQ(again, player) << "the library made the new player at the old one's address";
    video_->set_video_msg_callback(again, &Delivered::on_msg_b);
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, again), 11);
    ASSERT_TRUE(player_journal_.wait_for_count("emitted", 1));
    ASSERT_TRUE(Delivered::get().wait_for("msg_b", 1));
    logic_thread_id();
    EXPECT_TRUE(Delivered::get().of("msg_a").empty());
    EXPECT_EQ(Delivered::get().of("msg_b")[0].context, 101);
}

// A message callback that calls the service, its own player's destruction
// included, neither deadlocks nor gets another event of that player.
TEST_F(VideoHostTest, MessageCallbackMayCallTheService) {
    start();
    static VideoManager* service = nullptr;
    static std::atomic<int> calls{0};
    static std::atomic<int> destroy_result{0};
    service = video_;
    calls = 0;
    destroy_result = 0;
    const int64_t player = create_player(50, "msg=50;log=0");
    video_->set_video_msg_callback(player, [](int64_t, int64_t handle, MediaMessage*) {
        if (++calls > 1) return;
        service->vp_get_video_cur_pos(handle);
        destroy_result = service->vp_control_task(vp::Player_Task_Destory, handle);
    });
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, player), 11);
    ASSERT_TRUE(player_journal_.wait_for_count("emitted", 1));
    ASSERT_TRUE(qmd_test::wait_until([] { return destroy_result.load() == 14; }));
    logic_thread_id();
    EXPECT_EQ(calls.load(), 1);
}

// Client callbacks that throw: each exception is caught and logged, and the
// deliveries after it go on, on the same threads.
TEST_F(VideoHostTest, ThrowingCallbacksAreCaughtAndDeliveryGoesOn) {
    start();
    static std::atomic<int> inits{0};
    static std::atomic<int> messages{0};
    static std::atomic<int> logs{0};
    inits = 0;
    messages = 0;
    logs = 0;
    const vp::VideoInitCallback on_init = [](int) {
        ++inits;
        throw std::runtime_error("init boom");
    };
    EXPECT_EQ(video_->vp_init_func(on_init), 0);
    ASSERT_TRUE(qmd_test::wait_until([] { return inits.load() == 1; }));
    EXPECT_EQ(video_->vp_init_func(on_init), 0);
    ASSERT_TRUE(qmd_test::wait_until([] { return inits.load() == 2; }));

    const int64_t player = create_player(110, "msg=2;log=2");
    video_->set_video_msg_callback(player, [](int64_t, int64_t, MediaMessage*) {
        ++messages;
        throw std::runtime_error("message boom");
    });
    video_->set_video_log_callback(player, [](int64_t, int32_t, const char*) {
        ++logs;
        throw 7;
    });
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, player), 11);
    ASSERT_TRUE(qmd_test::wait_until([] { return messages.load() == 2 && logs.load() == 2; }));
    EXPECT_TRUE(wait_for_logs("64 VideoPluginHost init callback exception[init boom]", 2));
    EXPECT_TRUE(wait_for_logs("64 VideoPluginHost message callback exception[message boom]", 2));
    EXPECT_TRUE(wait_for_logs("64 VideoPluginHost log callback exception[unknown]", 2));
    // The SDK's own line after the client's code is still written.
    EXPECT_TRUE(Captured::get().wait_for_log("16 on_set_log_callback_func msg=log %s 0 1"));
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Pause, player), 12);
}

// The callback pipe lost on its own, the task pipe intact: it is reopened
// over that task pipe, and both callbacks stay (only a lost task pipe
// forgets the log callback).
TEST_F(VideoHostTest, CallbackPipeLostOnItsOwnIsReopened) {
    start();
    const int64_t player = create_player(80);
    video_->set_video_msg_callback(player, &Delivered::on_msg_a);
    video_->set_video_log_callback(player, &Delivered::on_log_a);
    FakeTaskPipe& fake = serve_task_pipe_by_fake();
    const uint64_t task_binding = host()->task_pipe_binding();
    // Handed a task pipe of its own, the host program closes its end of the
    // callback pipe; the SDK's task pipe goes on to the fake.
    mojo::ScopedMessagePipeHandle spare = vp::PluginHostTestPeer::send_task_pipe(*host());
    ASSERT_TRUE(spare.is_valid());
    ASSERT_TRUE(Captured::get().wait_for_log("64 VideoPluginHost on_receiver_disconnect_error"));
    ASSERT_TRUE(wait_for_logs("Bind OK", 2));
    EXPECT_LT(log_index("64 VideoPluginHost on_receiver_disconnect_error"), log_index(kBindOk, 2));
    ASSERT_TRUE(qmd_test::wait_until([&] { return fake.server.log.size() > 0; }));
    EXPECT_EQ(fake.server.log.Take(), std::vector<std::string>{"set_video_callback(remote(v0))"});
    EXPECT_EQ(host()->task_pipe_binding(), task_binding);
    EXPECT_EQ(Captured::get().count_logs("on_remote_disconnect"), 0u);

    on_ipc_thread([&] {
        fake.callback.Bind(std::move(fake.server.callback_remote), mojo::core::GetIOTaskRunner());
        fake.callback->on_set_msg_callback_func(80, player, vp::mojom::MediaMessage::New(1, 2, 3, "again", 4, 5));
        fake.callback->on_set_log_callback_func(80, 6, "line");
    });
    ASSERT_TRUE(Delivered::get().wait_for("msg_a", 1));
    ASSERT_TRUE(Delivered::get().wait_for("log_a", 1));
    const auto message = Delivered::get().of("msg_a")[0];
    EXPECT_EQ(message.context, 80);
    EXPECT_EQ(message.player, player);
    EXPECT_EQ(message.message.value_1, 1);
    EXPECT_EQ(message.message.value64_2, 5);
    EXPECT_EQ(message.text, "again");
    const auto line = Delivered::get().of("log_a")[0];
    EXPECT_EQ(line.context, 80);
    EXPECT_EQ(line.player, 6);
    EXPECT_EQ(line.text, "line");
}

// The task pipe lost and restarted: the host program drops its callback
// remote with the old pipe, so the callback pipe is lost too and reopened on
// the logic loop. Log lines need a new registration, events do not.
TEST_F(VideoHostTest, TaskPipeRestartReopensTheCallbackPipe) {
    start();
    const int64_t player = create_player(60, "msg=1;log=1");
    video_->set_video_msg_callback(player, &Delivered::on_msg_a);
    video_->set_video_log_callback(player, &Delivered::on_log_a);
    lose_task_pipe();
    ASSERT_TRUE(Captured::get().wait_for_log("64 VideoPluginHost on_receiver_disconnect_error"));
    ASSERT_TRUE(wait_for_logs("Bind OK", 2));
    const auto logs = Captured::get().logs();
    size_t lost_at = 0, second_bind_at = 0, binds = 0;
    for (size_t i = 0; i < logs.size(); ++i) {
        if (logs[i].find("on_receiver_disconnect_error") != std::string::npos) lost_at = i;
        if (logs[i] == kBindOk && ++binds == 2) second_bind_at = i;
    }
    EXPECT_LT(lost_at, second_bind_at);
    EXPECT_TRUE(Captured::get().wait_for_statistic("op=subprocess3@#type=task_pipe_disconnet@#count=$1"));

    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, player), 11);
    ASSERT_TRUE(Delivered::get().wait_for("msg_a", 1));
    ASSERT_TRUE(player_journal_.wait_for_count("emitted", 1));
    EXPECT_TRUE(Captured::get().wait_for_log("on_set_log_callback_func msg=log %s 0 0"));
    EXPECT_TRUE(Delivered::get().of("log_a").empty()) << "forgotten with the task pipe";

    video_->set_video_log_callback(player, &Delivered::on_log_a);
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, player), 11);
    ASSERT_TRUE(Delivered::get().wait_for("log_a", 1));
    ASSERT_TRUE(Delivered::get().wait_for("msg_a", 2));
}

// No callback once the library's uninit has returned, with the player still
// sending.
TEST_F(VideoHostTest, NoCallbackAfterUninit) {
    start();
    static std::atomic<int> delivered{0};
    delivered = 0;
    const int64_t player = create_player(70, "msg=20000;log=20000");
    video_->set_video_msg_callback(player, [](int64_t, int64_t, MediaMessage*) { ++delivered; });
    video_->set_video_log_callback(player, [](int64_t, int32_t, const char*) { ++delivered; });
    EXPECT_EQ(video_->vp_control_task(vp::Player_Task_Play, player), 11);
    ASSERT_TRUE(qmd_test::wait_until([] { return delivered.load() > 10; }));
    plugin_sdk_uninit();
    initialised_ = false;
    const int after = delivered.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(delivered.load(), after);
}

}  // namespace
