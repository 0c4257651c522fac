// KorvaneHost serving the video player double (plugin id 3).

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "platform/mojo/bindings/receiver.h"
#include "solution/serverimpl/ipc_thread.h"
#include "tests/host_program/host_server_fixture.h"
#include "tests/support/recorder.h"

namespace {

using namespace qmd_test;
using Server = mojom::VideoServer;

// The SDK side's VideoCallback: records every line and event it receives.
class RecordingVideoCallback : public mojom::VideoCallback {
public:
    // The member order matters: on_set_log_callback_func fills this by position.
    struct Log {
        int64_t context;
        int32_t level;
        std::string text;
    };
    // Holds the received event through its owning pointer, so message_texts formats the entries in
    // place where logs can hand out copies.
    struct Message {
        int64_t context;
        int64_t player;
        mojom::MediaMessagePtr message;
    };

    RecordingVideoCallback() : receiver_(this) {}
    // A message being dispatched finishes before the members go.
    ~RecordingVideoCallback() override {
        // The reset comes first so that no further message is accepted; the wait then covers a
        // handler already running on the IPC thread. In the other order, a message could start
        // between the two steps and write to a recorder that is being destroyed.
        receiver_.reset();
        com::pluginsystem::plugin::wait_for_ipc_thread();
    }
    mojo::PendingRemote<mojom::VideoCallback> bind() {
        // The handlers run on the IO task runner, not on the test's thread. A test therefore has
        // to wait for what it expects before it looks at the recorded entries.
        return receiver_.BindNewPipeAndPassRemote(mojo::core::GetIOTaskRunner());
    }

    void on_set_log_callback_func(int64_t context, int32_t level, const std::string& text) override {
        logs_.add({context, level, text});
    }
    void on_set_msg_callback_func(int64_t context, int64_t player, mojom::MediaMessagePtr message) override {
        // Ownership of the event moves into the recorder, which keeps it readable after the
        // dispatch has ended.
        messages_.add({context, player, std::move(message)});
    }

    size_t log_count() const { return logs_.count(); }
    size_t message_count() const { return messages_.count(); }
    bool wait_for(size_t messages, size_t logs) const {
        // Both numbers are lower limits on the totals since construction, and both must be met at
        // once. A test that needs an exact number has to check the entries afterwards.
        return wait_until([&] { return message_count() >= messages && log_count() >= logs; });
    }
    std::vector<Log> logs() const { return logs_.snapshot(); }
    // "context player value_1 value_2 value_3 text value64_1 value64_2"
    std::vector<std::string> message_texts() const {
        // Formats inside the read, so the pointers are not copied out. The brackets make an empty
        // text visible: the first event of a player created with 9 reads "9 <player> 0 0 -3 [msg 0
        // 0] 9 0", and a null text from the library shows as [].
        return messages_.read([](const std::vector<Message>& messages) {
            std::vector<std::string> texts;
            for (const auto& m : messages) {
                const auto& e = *m.message;
                texts.push_back(std::to_string(m.context) + " " + std::to_string(m.player) + " " +
                                std::to_string(e.value_1) + " " + std::to_string(e.value_2) + " " +
                                std::to_string(e.value_3) + " [" + e.text + "] " + std::to_string(e.value64_1) + " " +
                                std::to_string(e.value64_2));
            }
            return texts;
        });
    }

private:
    Recorder<Log> logs_;
    Recorder<Message> messages_;
    // Declared last, so it is built after the recorders its handlers write to and destroyed before
    // them.
    mojo::Receiver<mojom::VideoCallback> receiver_;
};

template <typename T>
std::string text_of(const T& value) {
    // A bool goes through std::to_string as an integer and becomes "0" or "1", which is why the
    // table below spells bool replies that way.
    if constexpr (std::is_same_v<T, std::string>)
        return value;
    else
        return std::to_string(value);
}

// The reply of one request as text; "(none)" when none came.
template <typename T>
std::string reply_text(const std::function<void(base::OnceCallback<void(T)>)>& send) {
    // Sends and then blocks, so once this returns with a value the host has handled the request.
    // Tests also call it and ignore the text, just to wait for a step to be done.
    Reply<T> reply;
    send(reply.callback());
    auto values = reply.wait();
    // The "(none)" text keeps a missing reply apart from an empty string, which is a valid answer
    // for the version and the subtitle list.
    return values ? text_of(std::get<0>(*values)) : "(none)";
}

// Drives one host over one task pipe. A test calls start, sends requests through server(), settles
// those without a reply with barrier(), and then compares the journal, where the library double
// notes each function it ran and its arguments. Replies show what came back to the SDK side; the
// journal shows what went into the library.
class HostVideoTest : public HostServerTest {
protected:
    HostVideoTest() : HostServerTest(3, "VIDEO_DOUBLE_JOURNAL", QMD_DOUBLE_VIDEO_PLAYER) {}

    void start(const std::string& library) {
        // The host must be running before connect, which sends it the task pipe.
        launch(library);
        video_ = connect<Server>();
    }
    void start() { start(library_); }
    // Looks at video_ on each call, so a test that replaces the pipe reaches the new one. Do not
    // keep the returned pointer across such a change.
    Server* server() { return proxy(video_); }

    // Every request sent before it has been carried out. Its own call of the
    // library leaves the journal line kBarrierLine.
    void barrier() {
        // Requests on one pipe are handled in the order sent, so an answer to this one means the
        // earlier ones are done. Whether the answer is "0" or "1" does not matter, and with the
        // library missing it comes without a journal line.
        EXPECT_NE(reply_text<const std::string&>(
                      [&](auto cb) { server()->vp_get_task_info(mojom::Task_Info::Task_Is_Mute, 0, std::move(cb)); }),
                  "(none)")
            << "the host still answers";
    }
    // Has to match the double's line for player 0 exactly, or barriers would show up as unexpected
    // calls.
    static constexpr const char* kBarrierLine = "vpIsEnableMute player=0";

    // Leaves out every line equal to the barrier's, not just the last. A test that asks for the
    // mute state itself must therefore use a player other than 0 to see its own call.
    std::vector<std::string> journal_without_barrier() const {
        std::vector<std::string> lines;
        for (auto& line : journal_.lines()) {
            if (line != kBarrierLine) lines.push_back(line);
        }
        return lines;
    }

    // The value passed here comes back as the context of the player's events. A handle of 0 means
    // no player, as the host answers while the library is missing. Without a reply, std::stoll
    // throws on "(none)" and the test fails there.
    int64_t create_player(int64_t value) {
        return std::stoll(
            reply_text<int64_t>([&](auto cb) { server()->vp_create_playerctrl_func(value, std::move(cb)); }));
    }

    // As a member of the derived class it is destroyed before the host process in the base, so the
    // task pipe closes while host_ still exists. Resetting or overwriting it in a test closes the
    // SDK's end of the pipe.
    std::unique_ptr<ServerRemote<Server>> video_;
};

// ---- every method, with the library missing and then in place ----------------

struct Row {
    // Shown with a failure through SCOPED_TRACE, since all rows share the same assertions.
    const char* name;
    // Sends the request; returns the reply as text, or nothing for a method
    // without a reply.
    std::function<std::optional<std::string>(HostVideoTest&, Server*, int64_t player)> send;
    // Expected while the library is missing. It is null exactly where library_reply is null; the
    // two passes of the test test one each to decide whether a barrier is needed.
    const char* default_reply;  // null: no reply
    // Expected once the library is in place, for a player that earlier rows have already changed.
    const char* library_reply;
    // The complete list of lines the request may cause, so an extra library call fails the row as
    // much as a missing one. Empty means the library must not be called.
    std::vector<std::string> journal;  // "{P}" stands for the player handle
};

// The call is pasted in as text and names the lambda's own parameters: s is the server and p the
// player. The cast to void covers calls that take no player, such as vp_set_log_path_func.
#define NO_REPLY(call)                                                       \
    [](HostVideoTest&, Server* s, int64_t p) -> std::optional<std::string> { \
        (void)p;                                                             \
        s->call;                                                             \
        return std::nullopt;                                                 \
    }
// T must be the reply type of the method's callback, and the call has to pass std::move(cb), since
// the callback can be used once. Commas inside the call are harmless because its parentheses hold
// them together.
#define WITH_REPLY(T, call)                                                  \
    [](HostVideoTest&, Server* s, int64_t p) -> std::optional<std::string> { \
        (void)p;                                                             \
        return reply_text<T>([&](auto cb) { s->call; });                     \
    }

// The order of the rows matters, because the second pass runs them on one player from top to
// bottom. The subtitle offset set to -250 is what vp_get_task_info later returns, and the seek to
// 120 gives the later position. A new getter row belongs below the row that sets its value.
const Row kRows[] = {
    {"set_video_callback",
     [](HostVideoTest&, Server* s, int64_t) -> std::optional<std::string> {
         // Static, so the receiver is not destroyed when the lambda returns while later rows are
         // still running.
         static RecordingVideoCallback callback;
         s->set_video_callback(callback.bind());
         return std::nullopt;
     },
     nullptr,
     nullptr,
     {}},
    {"set_video_msg_callback",
     NO_REPLY(set_video_msg_callback(p)),
     nullptr,
     nullptr,
     {"vpSetMsgCallback player={P} callback=1"}},
    {"set_video_log_callback",
     NO_REPLY(set_video_log_callback(p)),
     nullptr,
     nullptr,
     {"vpSetLogCallback player={P} callback=1"}},
    {"vp_set_file_path_func",
     NO_REPLY(vp_set_file_path_func(p, "msg=0;log=0")),
     nullptr,
     nullptr,
     {"vpSetFilePath player={P} path=msg=0;log=0"}},
    {"vp_set_display_handle_func",
     NO_REPLY(vp_set_display_handle_func(p, 78187493520)),
     nullptr,
     nullptr,
     {"vpSetDisplayHandle player={P} hwnd=78187493520"}},
    {"vp_set_log_level_func",
     NO_REPLY(vp_set_log_level_func(p, 3)),
     nullptr,
     nullptr,
     {"vpSetLogLevel player={P} level=3"}},
    {"vp_set_log_path_func",
     NO_REPLY(vp_set_log_path_func("/logs/vp.log")),
     nullptr,
     nullptr,
     {"vpSetLogPath path=/logs/vp.log"}},
    {"vp_set_custom_http_header_func",
     NO_REPLY(vp_set_custom_http_header_func(p, "X-A: 1")),
     nullptr,
     nullptr,
     {"vpSetCustomHttpHeader player={P} header=X-A: 1"}},
    {"vp_set_play_loop_func",
     NO_REPLY(vp_set_play_loop_func(p, -1)),
     nullptr,
     nullptr,
     {"vpSetPlayLoop player={P} loop=-1"}},
    {"vp_set_ua_func",
     NO_REPLY(vp_set_ua_func(p, "ua/1.0")),
     nullptr,
     nullptr,
     {"vpSetUserAgent player={P} user_agent=ua/1.0"}},
    {"vp_set_player_info_func",
     NO_REPLY(vp_set_player_info_func(mojom::PlayerInfoEnum::Info_Mute_Func, p, true)),
     nullptr,
     nullptr,
     {"vpSetEnableMute player={P} enable=1"}},
    {"vp_set_decode_mode_func",
     NO_REPLY(vp_set_decode_mode_func(p, 2)),
     nullptr,
     nullptr,
     {"vpSetDecodeMode player={P} mode=2"}},
    {"vp_set_control_backhost_option_func",
     NO_REPLY(vp_set_control_backhost_option_func(p, true, "opt")),
     nullptr,
     nullptr,
     {"vpSetControlBackhostOption player={P} flag=1 option=opt"}},
    {"vp_set_backhost_option_func",
     NO_REPLY(vp_set_backhost_option_func(p, false, 5, -6)),
     nullptr,
     nullptr,
     {"vpSetBackhostOption player={P} flag=0 value_1=5 value_2=-6"}},
    {"vp_set_https_rollback_option_func",
     NO_REPLY(vp_set_https_rollback_option_func(p, true, false, 7, 9)),
     nullptr,
     nullptr,
     {"vpSetHttpsRollbackOption player={P} flag_1=1 flag_2=0 value_1=7 value_2=9"}},
    {"vp_set_httpdns_option_func",
     NO_REPLY(vp_set_httpdns_option_func(p, true, "a", "")),
     nullptr,
     nullptr,
     {"vpSetHttpdnsOption player={P} flag=1 text_1=a text_2="}},
    {"vp_set_dns_cache_option_func",
     NO_REPLY(vp_set_dns_cache_option_func(p, 60)),
     nullptr,
     nullptr,
     {"vpSetDnsCacheOption player={P} value=60"}},
    {"vp_set_noblockaddrinfo_option_func",
     NO_REPLY(vp_set_noblockaddrinfo_option_func(p, 1)),
     nullptr,
     nullptr,
     {"vpSetNoblockaddrinfoOption player={P} value=1"}},
    {"vp_set_audio_render_mode_func",
     NO_REPLY(vp_set_audio_render_mode_func(p, 4)),
     nullptr,
     nullptr,
     {"vpSetAudioRenderMode player={P} mode=4"}},
    {"vp_change_subtitle_func",
     NO_REPLY(vp_change_subtitle_func(p, mojom::SUBTITLE_TYPE::EXTEND_SUBTITLE, "a.srt")),
     nullptr,
     nullptr,
     {"vpChangeSubtitle player={P} type=2 subtitle=a.srt"}},
    {"vp_set_subtitle_offset_func",
     NO_REPLY(vp_set_subtitle_offset_func(p, -250)),
     nullptr,
     nullptr,
     {"vpSetSubtitleOffsetTime player={P} offset=-250"}},
    {"vp_init_func", WITH_REPLY(int32_t, vp_init_func(std::move(cb))), "1000", "0", {"vpInit"}},
    {"vp_create_playerctrl_func",
     WITH_REPLY(int64_t, vp_create_playerctrl_func(-1, std::move(cb))),
     "0",
     "0",
     {"vpCreatePlayerCtrl value=-1 player=0"}},
    {"vp_control_task",
     WITH_REPLY(int32_t, vp_control_task(mojom::PlayerTaskOpertionEnum::Player_Task_Pause, p, std::move(cb))),
     "1000",
     "12",
     {"vpPause player={P}"}},
    {"vp_get_task_info",
     WITH_REPLY(const std::string&, vp_get_task_info(mojom::Task_Info::Task_Subtitle_Offset, p, std::move(cb))),
     "-1",
     "-250",
     {"vpGetSubtitleOffsetTime player={P}"}},
    {"vp_adiust_volume_func",
     WITH_REPLY(int32_t, vp_adiust_volume_func(p, -7, std::move(cb))),
     "1000",
     "-7",
     {"vpAdjustVolume player={P} volume=-7"}},
    {"vp_set_play_speed_func",
     WITH_REPLY(int32_t, vp_set_play_speed_func(p, 1.5f, 2, std::move(cb))),
     "1000",
     "2",
     {"vpSetPlaySpeed player={P} speed=1.5 value=2"}},
    {"vp_seek_func",
     WITH_REPLY(int32_t, vp_seek_func(p, 120, true, std::move(cb))),
     "1000",
     "120",
     {"vpSeek player={P} position=120 flag=1"}},
    {"vp_refresh_zolinside_subtitle_func",
     WITH_REPLY(int32_t, vp_refresh_zolinside_subtitle_func(p, "en|zh", std::move(cb))),
     "-1",
     "5",
     {"vpRefreshZolinsideSubtitle player={P} text=en|zh"}},
    {"vp_saveimage_at_current_time_func",
     NO_REPLY(vp_saveimage_at_current_time_func(p, "/shots/a.png")),
     nullptr,
     nullptr,
     {"vpSaveImageAtCurrentTime player={P} path=/shots/a.png"}},
    {"vp_get_video_duration",
     WITH_REPLY(int64_t, vp_get_video_duration(p, std::move(cb))),
     "-1",
     "3600009",
     {"vpGetDuration player={P}"}},
    {"vp_get_video_cur_pos",
     WITH_REPLY(int64_t, vp_get_video_cur_pos(p, std::move(cb))),
     "-1",
     "120",
     {"vpGetCurrentPosition player={P}"}},
    {"vp_set_p2p_param",
     NO_REPLY(vp_set_p2p_param(p, 2, R"({"app_ver":"7.1","p2p_ver":"3"})")),
     nullptr,
     nullptr,
     {"vpSetParam player={P} kind=2 app_ver=7.1 p2p_ver=3"}},
    {"vp_set_clut_mix_rate",
     NO_REPLY(vp_set_clut_mix_rate(p, 0.25f)),
     nullptr,
     nullptr,
     {"vpSetClutMixRate player={P} rate=0.25"}},
    {"vp_check_video_intelligent_hd_support",
     WITH_REPLY(bool, vp_check_video_intelligent_hd_support(std::move(cb))),
     "0",
     "1",
     {"vpCheckVideoIntelligentHDSupport"}},
    {"vp_set_effect_param",
     WITH_REPLY(int32_t,
                vp_set_effect_param(p,
                                    mojom::TVpSoundsEffect::New(std::vector<float>{0.5f}, std::vector<int32_t>{11, 12},
                                                                std::vector<float>{}),
                                    false, std::move(cb))),
     "1000",
     "11",
     {"vpSetEffectParams player={P} float_values_1=0.5,0,0,0,0,0,0,0,0,0 int_values=11,12,0,0,0 "
      "float_values_2=0,0,0,0,0,0,0,0,0,0 flag=0"}},
    // Last: it releases the library's players.
    {"vp_release_func", NO_REPLY(vp_release_func()), nullptr, nullptr, {"vpRelease"}},
};

std::vector<std::string> with_player(const std::vector<std::string>& lines, int64_t player) {
    std::vector<std::string> filled;
    for (auto line : lines) {
        // Fills in the first marker of a line and leaves lines without one, such as "vpInit", as
        // they are. With player 7, "vpPause player={P}" becomes "vpPause player=7"; the 3 is the
        // marker's length.
        auto at = line.find("{P}");
        if (at != std::string::npos) line.replace(at, 3, std::to_string(player));
        filled.push_back(line);
    }
    return filled;
}

TEST_F(HostVideoTest, EveryMethodAnswersItsDefaultThenWhatTheLibraryGave) {
    // Catches a row that was dropped or added without thought. Raise the number together with the
    // table.
    EXPECT_EQ(std::size(kRows), 37u);
    // The host starts with a path at which no file exists yet. The same process must later find
    // the library there, without a restart.
    const std::string later = missing_library();
    start(later);
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        auto reply = row.send(*this, server(), 0x1234);
        if (!row.default_reply) {
            EXPECT_FALSE(reply.has_value());
            // Shows that the host survived a request it could not pass on; a request without a
            // reply gives no other sign.
            barrier();
        } else {
            EXPECT_EQ(reply.value_or("(no reply)"), row.default_reply);
        }
    }
    // No library was loaded, so neither the rows nor the barriers can have left a line.
    EXPECT_TRUE(journal_.lines().empty());

    install_library(later);
    const int64_t player = create_player(9);
    ASSERT_NE(player, 0);
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, which also removes the line from create_player and those of the
        // row before.
        journal_.clear();
        auto reply = row.send(*this, server(), player);
        if (!row.library_reply) {
            // Without a reply to wait for, the journal could be read before the library was
            // called. Rows with a reply need no barrier, as the answer follows the call.
            barrier();
        } else {
            EXPECT_EQ(reply.value_or("(no reply)"), row.library_reply);
        }
        EXPECT_EQ(journal_without_barrier(), with_player(row.journal, player));
    }
    // Two lines, one from each pass: the host logs the request even when there is no library. The
    // handle is larger than 32 bits can hold, so a shortened value would show here.
    EXPECT_TRUE(wait_for_log("sdk_vp_set_display_handle begin, hwnd:78187493520", 2));
}

// ---- the methods that pick a function ----------------------------------------

TEST_F(HostVideoTest, PlayerFeaturesAndOperationsReachTheirFunctions) {
    start();
    // Indexed by the numeric value of PlayerInfoEnum, so the order must follow the enum.
    const char* features[] = {"vpSetEnableMute",
                              "vpSetSeekInfoStatsEnable",
                              "vpSetSummaryInfoStatsEnable",
                              "vpSetNetworkInfoStatsEnable",
                              "vpSetFrameShowStatsEnable",
                              "vpSetVideoStutterStatsEnable",
                              "vpSetPlayErrorEnable",
                              "vpSetOutSyncStatsEnable",
                              "vpSetEnableCustomHls",
                              "vpSetIsAutoPlay"};
    for (int info = 0; info < 10; ++info) {
        journal_.clear();
        // Even values switch the feature on and odd ones off: 0 expects enable=1 and 1 expects
        // enable=0. Both states are covered without a second loop.
        server()->vp_set_player_info_func(static_cast<mojom::PlayerInfoEnum>(info), 77, info % 2 == 0);
        barrier();
        EXPECT_EQ(
            journal_without_barrier(),
            std::vector<std::string>{std::string(features[info]) + " player=77 enable=" + (info % 2 == 0 ? "1" : "0")});
    }
    const char* operations[] = {"vpStart", "vpPlay", "vpPause", "vpStop", "vpDestoryPlayerCtrl"};
    for (int operation = 0; operation < 5; ++operation) {
        journal_.clear();
        // The double answers 10 plus the operation's number, so vpPause, at index 2, gives "12". A
        // reply from the wrong function would differ even if the journal were not read.
        EXPECT_EQ(reply_text<int32_t>([&](auto cb) {
                      server()->vp_control_task(static_cast<mojom::PlayerTaskOpertionEnum>(operation), 77,
                                                std::move(cb));
                  }),
                  std::to_string(10 + operation));
        EXPECT_EQ(journal_.lines(), std::vector<std::string>{std::string(operations[operation]) + " player=77"});
    }
}

// Both expectations are text, because the host sends every kind of value through one string reply;
// floating-point values carry six decimals, as in "1.500000".
struct TaskInfoCase {
    mojom::Task_Info info;
    const char* without_library;
    const char* with_library;  // for the player set up below
};

// The right-hand column holds for a player created with 9 and set up by the requests in the test
// below. Change the two together.
const TaskInfoCase kTaskInfoCases[] = {
    {mojom::Task_Info::Task_Is_Mute, "0", "1"},
    {mojom::Task_Info::Task_Volume, "-1", "-7"},
    {mojom::Task_Info::Task_Play_Rate, "-1.000000", "1.500000"},
    {mojom::Task_Info::Task_Play_Limit, "-1.000000", "3.000000"},
    {mojom::Task_Info::Task_Duration, "-1", "3600009"},
    {mojom::Task_Info::Task_Current_Pos, "-1", "120"},
    {mojom::Task_Info::Task_Is_Playing, "0", "1"},
    {mojom::Task_Info::Task_Is_Pause, "0", "0"},
    {mojom::Task_Info::Task_Get_Version, "", "vp-double 1.0"},
    {mojom::Task_Info::Task_Inside_Subtitlelist, "", "en|zh"},
    {mojom::Task_Info::Task_Subtitle_Offset, "-1", "-250"},
};

TEST_F(HostVideoTest, TaskInfoIsTheGettersValueAsText) {
    const std::string later = missing_library();
    start(later);
    auto task_info = [&](mojom::Task_Info info, int64_t player) {
        return reply_text<const std::string&>(
            [&](auto cb) { server()->vp_get_task_info(info, player, std::move(cb)); });
    };
    for (const auto& row : kTaskInfoCases) {
        // Nothing is loaded at this point, so the defaults must not depend on whether player 5
        // exists.
        EXPECT_EQ(task_info(row.info, 5), row.without_library) << row.info;
    }
    install_library(later);
    // Null texts from the library (no vpInit yet, no subtitles) become empty.
    EXPECT_EQ(task_info(mojom::Task_Info::Task_Get_Version, 0), "");
    EXPECT_EQ(task_info(mojom::Task_Info::Task_Inside_Subtitlelist, 5), "");

    // The version text was empty before this call and is "vp-double 1.0" after it. The reply
    // itself is not checked here; asking for it makes the test wait.
    reply_text<int32_t>([&](auto cb) { server()->vp_init_func(std::move(cb)); });
    const int64_t player = create_player(9);
    // These three have no reply and need no barrier: the volume request after them uses the same
    // pipe and waits for its answer.
    server()->vp_set_player_info_func(mojom::PlayerInfoEnum::Info_Mute_Func, player, true);
    server()->vp_set_file_path_func(player, "msg=0;log=0");
    server()->vp_set_subtitle_offset_func(player, -250);
    reply_text<int32_t>([&](auto cb) { server()->vp_adiust_volume_func(player, -7, std::move(cb)); });
    reply_text<int32_t>([&](auto cb) { server()->vp_set_play_speed_func(player, 1.5f, 0, std::move(cb)); });
    reply_text<int32_t>([&](auto cb) { server()->vp_seek_func(player, 120, false, std::move(cb)); });
    reply_text<int32_t>([&](auto cb) { server()->vp_refresh_zolinside_subtitle_func(player, "en|zh", std::move(cb)); });
    // Play comes last in the setup and accounts for the expected "1" for playing and "0" for
    // paused.
    reply_text<int32_t>([&](auto cb) {
        server()->vp_control_task(mojom::PlayerTaskOpertionEnum::Player_Task_Play, player, std::move(cb));
    });
    for (const auto& row : kTaskInfoCases) {
        EXPECT_EQ(task_info(row.info, player), row.with_library) << row.info;
    }
    EXPECT_TRUE(wait_for_log("vp_get_task_info Task_Play_Rate rate=1.500000"));
    // This line stems from the first round, without the library, while the rate of 1.5 above stems
    // from the second. Together they show that both rounds are logged.
    EXPECT_TRUE(wait_for_log("vp_get_task_info Task_Play_Limit rate=-1.000000"));
}

// One text for vp_set_p2p_param. The kind selects which fields the text must contain: kind 1, for
// example, takes md5 and type.
struct P2pParamCase {
    const char* name;
    int32_t kind;
    const char* json;
    const char* journal_line;  // null: vpSetParam is not called
};

// Readable case names in test listings.
void PrintTo(const P2pParamCase& c, std::ostream* os) {
    *os << c.name;
}

// Well-formed, but deeper than the host's JSON reader accepts.
const std::string kDeeplyNested = std::string(100000, '[') + std::string(100000, ']');

// Must stay below kDeeplyNested: objects of one file are initialized in order, and the table keeps
// a pointer into that string. The rejected texts each break one thing, such as a missing puk or
// letters in web_type, so a failure points at the rule concerned.
const P2pParamCase kP2pParamCases[] = {
    {"Common", 0,
     R"({"fs_id":"f","md5":"m","web_type":"12","uk":"u","puk":"pu","p2p_ip_port":"1.2.3.4:5","path":"/a","type":"t"})",
     "vpSetParam player=4 kind=0 fs_id=f md5=m web_type=12 uk=u puk=pu p2p_ip_port=1.2.3.4:5 path=/a type=t"},
    {"CommonWithoutPuk", 0,
     R"({"fs_id":"f","md5":"m","web_type":"12","uk":"u","p2p_ip_port":"p","path":"/a","type":"t"})", nullptr},
    {"CommonWithLettersForWebType", 0,
     R"({"fs_id":"f","md5":"m","web_type":"web","uk":"u","puk":"pu","p2p_ip_port":"p","path":"/a","type":"t"})",
     nullptr},
    {"Smooth", 1, R"({"md5":"abc","type":"hls"})", "vpSetParam player=4 kind=1 md5=abc type=hls"},
    {"Origin", 2, R"({"app_ver":"7","p2p_ver":"2.1"})", "vpSetParam player=4 kind=2 app_ver=7 p2p_ver=2.1"},
    {"UnknownKind", 3, R"({"md5":"abc","type":"hls"})", nullptr},
    {"NotJson", 1, "{md5", nullptr},
    {"DeeplyNested", 1, kDeeplyNested.c_str(), nullptr},
    {"Empty", 1, "", nullptr},
};

class HostVideoP2pParamTest : public HostVideoTest, public ::testing::WithParamInterface<P2pParamCase> {};

TEST_P(HostVideoP2pParamTest, FillsTheRecordOfItsKindOnlyFromACompleteText) {
    start();
    server()->vp_set_p2p_param(4, GetParam().kind, GetParam().json);
    // Needed most by the cases that expect no call: without it, an empty journal could simply mean
    // that the host had not read the request yet.
    barrier();
    std::vector<std::string> expected;
    if (GetParam().journal_line) expected.push_back(GetParam().journal_line);
    EXPECT_EQ(journal_without_barrier(), expected);
}

// The names become part of the test names, so GoogleTest requires them to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Texts, HostVideoP2pParamTest, ::testing::ValuesIn(kP2pParamCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostVideoTest, SoundEffectTablesAreCutOrPaddedToTheRecord) {
    start();
    std::vector<float> first(12);
    // Fills in 1 to 12. No element is zero, so a padded place in the record cannot be mistaken for
    // a copied one.
    for (int i = 0; i < 12; ++i) first[i] = i + 1;
    auto effect = mojom::TVpSoundsEffect::New(first, std::vector<int32_t>{-1, 2, 3, 4, 5, 6, 7},
                                              std::vector<float>{0.5f, 1.5f, 2.5f});
    // The record takes 10, 5 and 10 values. The 12 floats lose 11 and 12, the 7 integers lose 6
    // and 7, and the 3 floats are followed by seven zeros. The reply "-1" differs from the default
    // "1000", so it came from the library.
    EXPECT_EQ(
        reply_text<int32_t>([&](auto cb) { server()->vp_set_effect_param(6, std::move(effect), true, std::move(cb)); }),
        "-1");
    EXPECT_EQ(journal_.lines(),
              std::vector<std::string>{"vpSetEffectParams player=6 float_values_1=1,2,3,4,5,6,7,8,9,10 "
                                       "int_values=-1,2,3,4,5 float_values_2=0.5,1.5,2.5,0,0,0,0,0,0,0 flag=1"});
}

// ---- events and log lines of the library --------------------------------------

class HostVideoEventTest : public HostVideoTest {
protected:
    // A player whose events the server forwards, with `script` as its path.
    int64_t playing_player(int64_t value, const std::string& script) {
        // Both callbacks and the script are in place before play, since playing is what sets off
        // the events. In the script, msg and log give the number of events per thread, threads the
        // number of threads, and nulltext makes the texts null.
        const int64_t player = create_player(value);
        server()->set_video_msg_callback(player);
        server()->set_video_log_callback(player);
        server()->vp_set_file_path_func(player, script);
        play(player);
        return player;
    }
    void play(int64_t player) {
        // The reply says that the play call returned, not that its events have arrived; tests wait
        // for those on the callback or in the journal. Playing the same player again runs its
        // script once more.
        reply_text<int32_t>([&](auto cb) {
            server()->vp_control_task(mojom::PlayerTaskOpertionEnum::Player_Task_Play, player, std::move(cb));
        });
    }
};

TEST_F(HostVideoEventTest, MessagesAndLogLinesReachTheCallbackFieldByField) {
    start();
    RecordingVideoCallback callback;
    // Set before the player exists, so that no event can come before the host has somewhere to
    // send it.
    server()->set_video_callback(callback.bind());
    const int64_t player = playing_player(9, "msg=3;log=2");
    ASSERT_TRUE(callback.wait_for(3, 2));
    const std::string p = std::to_string(player);
    // The second event carries different numbers from the first in value_1, the text and value64_2
    // (1, "msg 0 1" and -1), so swapped fields or a repeated event would be noticed.
    EXPECT_EQ(callback.message_texts(),
              (std::vector<std::string>{"9 " + p + " 0 0 -3 [msg 0 0] 9 0", "9 " + p + " 1 0 -3 [msg 0 1] 9 -1",
                                        "9 " + p + " 2 0 -3 [msg 0 2] 9 -2"}));
    auto logs = callback.logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1].context, 9);
    EXPECT_EQ(logs[1].level, 1);
    // The %s has to arrive as it was sent. It would be changed if the text were used as a format
    // string on the way.
    EXPECT_EQ(logs[1].text, "log %s 0 1");
}

TEST_F(HostVideoEventTest, NullTextsArriveEmptyAndPlayersAreTold) {
    start();
    RecordingVideoCallback callback;
    server()->set_video_callback(callback.bind());
    const int64_t first = playing_player(1, "msg=1;log=1;nulltext");
    // Waits before the second player starts, which fixes the order of the two messages compared
    // below.
    ASSERT_TRUE(callback.wait_for(1, 1));
    const int64_t second = playing_player(2, "msg=1;log=0");
    ASSERT_TRUE(callback.wait_for(2, 1));
    EXPECT_NE(first, second);
    EXPECT_EQ(callback.message_texts(),
              (std::vector<std::string>{"1 " + std::to_string(first) + " 0 0 -3 [] 1 0",
                                        "2 " + std::to_string(second) + " 0 0 -3 [msg 0 0] 2 0"}));
    EXPECT_EQ(callback.logs().front().text, "");
}

TEST_F(HostVideoEventTest, EventsBeforeACallbackOrAfterANewTaskPipeAreDropped) {
    start();
    const int64_t player = playing_player(4, "msg=2;log=2");
    // The double writes this line when a thread has finished sending. Registering old_pipe any
    // earlier could let late events reach it and spoil the count of zero at the end.
    ASSERT_TRUE(journal_.wait_for_line("emitted player=" + std::to_string(player) + " thread=0 msg=2 log=2"));

    RecordingVideoCallback old_pipe;
    server()->set_video_callback(old_pipe.bind());
    // Makes sure the host holds the callback before its pipe is replaced; otherwise the test would
    // not show that replacing removes it.
    barrier();
    // A second task pipe: the old one closes without the disconnect line, and
    // the callback is gone until the SDK sends it again.
    auto replaced = std::move(video_);
    video_ = connect<Server>();
    // The old remote is still held in replaced, so the disconnect seen here was caused by the host
    // and not by the test letting go of its end.
    ASSERT_TRUE(replaced->disconnected_within());
    // The second play writes the very same line as the first, so the old one must go or the next
    // wait would succeed at once.
    journal_.clear();
    play(player);
    ASSERT_TRUE(journal_.wait_for_line("emitted player=" + std::to_string(player) + " thread=0 msg=2 log=2"));

    RecordingVideoCallback new_pipe;
    server()->set_video_callback(new_pipe.bind());
    play(player);
    ASSERT_TRUE(new_pipe.wait_for(2, 2));
    // Zero covers both gaps: the events sent before any callback was set, and those sent after the
    // new pipe took over.
    EXPECT_EQ(old_pipe.message_count() + old_pipe.log_count(), 0u);
    EXPECT_EQ(log_count("VideoServerImpl on_task_disconnect_error"), 0u);
}

TEST_F(HostVideoTest, ALostTaskPipeLogsOnceAndTheNextOneIsServed) {
    start();
    // Closed at once: the pipe may be gone before the host binds it.
    video_.reset();
    ASSERT_TRUE(wait_for_log("VideoServerImpl on_task_disconnect_error")) << log_text();
    // A wait of zero makes this a plain check that losing the pipe did not end the process.
    EXPECT_TRUE(host_.still_running_after(std::chrono::milliseconds(0)));

    video_ = connect<Server>();
    // "0" is the library's answer, where the default would be "1000", so the new pipe reaches the
    // library as well.
    EXPECT_EQ(reply_text<int32_t>([&](auto cb) { server()->vp_init_func(std::move(cb)); }), "0");
    ASSERT_TRUE(wait_for_log("reader task pipe complete"));
    // Counted after the new pipe has been served, so a second line caused by the reconnection
    // would be included.
    EXPECT_EQ(log_count("VideoServerImpl on_task_disconnect_error"), 1u);
    EXPECT_EQ(shut_down(), 0);
}

TEST_F(HostVideoEventTest, EventStormWhileTheTaskPipeIsReplaced) {
    start();
    RecordingVideoCallback before;
    server()->set_video_callback(before.bind());
    // Four threads send 1000 messages and 1000 log lines each, so one play gives 4000 of both.
    const int64_t player = playing_player(3, "msg=1000;log=1000;threads=4");
    // Replaced while the library's threads are sending.
    video_ = connect<Server>();
    RecordingVideoCallback after;
    server()->set_video_callback(after.bind());
    server()->set_video_msg_callback(player);
    play(player);
    // Each thread writes one line per play: two plays of four threads make eight.
    ASSERT_TRUE(journal_.wait_for_count("emitted player=", 8));
    // Events left over from the first play may arrive here too, so only the lower limit is
    // certain.
    ASSERT_TRUE(after.wait_for(4000, 4000));
    // At most the first play's messages can have come here; more would mean that the replaced pipe
    // was still being fed.
    EXPECT_LE(before.message_count(), 4000u);
    // An exit code of 0 shows that the host came through the replacement and still closes down
    // normally.
    EXPECT_EQ(shut_down(), 0);
}

}  // namespace
