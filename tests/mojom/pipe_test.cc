// Every request and reply over a real pipe: proxy, validator, stub,
// implementation, responder, and back through the forwarder.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mojom/fakes.h"
#include "tests/support/mojom/ipc_fixture.h"
#include "tests/support/mojom/test_util.h"
#include "tests/support/mojom/vectors.h"

namespace qmd_test {
namespace {

// Exercises mojom interfaces over real pipes and compares requests and replies as text. Each row
// of a table names one call, the text the fake implementation should log and the text the reply
// should render to, and a parameterized test runs every row against a fresh set of six bindings.
// Separate tests cover what a row cannot express: callback remotes that travel inside a message,
// the bytes written for such a remote, and a reply that the implementation drops. Work completes
// asynchronously, so the tests poll with wait_until before they read a log or a reply, and they
// bind or reset pipe ends inside RunOnIO.
struct Services {
    explicit Services(IpcTest* t) : p2p(t), ai(t), asr(t), asr_cb(t), video(t), video_cb(t) {}
    Binding<m::p2pServer, FakeP2pServer> p2p;
    Binding<m::AIEngineServer, FakeAIEngineServer> ai;
    Binding<m::AsrServer, FakeAsrServer> asr;
    Binding<m::AsrCallback, FakeAsrCallback> asr_cb;
    Binding<m::VideoServer, FakeVideoServer> video;
    Binding<m::VideoCallback, FakeVideoCallback> video_cb;

    // Adds up all six logs, so a test can wait for a call to arrive without knowing which service
    // it belongs to. A call that reached the wrong interface would be counted too, and the text
    // comparison would then expose it.
    size_t calls() const {
        return p2p.impl.log.size() + ai.impl.log.size() + asr.impl.log.size() + asr_cb.impl.log.size() +
               video.impl.log.size() + video_cb.impl.log.size();
    }
    // Joins the logs in a fixed service order, not in order of arrival. That makes no difference
    // to the table test, which expects a single entry.
    std::vector<std::string> TakeCalls() {
        std::vector<std::string> all;
        // The list holds pointers so that Take works on the fakes' own logs and not on copies of
        // them.
        for (CallLog* log :
             {&p2p.impl.log, &ai.impl.log, &asr.impl.log, &asr_cb.impl.log, &video.impl.log, &video_cb.impl.log})
            for (auto& c : log->Take()) all.push_back(std::move(c));
        return all;
    }
};

// One table row. The call sends a request through one of the remotes, and the two strings are the
// exact texts expected at the implementation and back at the caller.
struct RoundTrip {
    const char* name;
    // Must send exactly one request, because the test waits for a total of one logged call. For a
    // method with a reply, it passes a callback from Capture whose type list follows the reply's
    // parameters in order.
    std::function<void(Services&, TextReply*)> call;
    const char* request;
    const char* reply;  // null for a method without a reply
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// output instead of the raw bytes of the struct.
void PrintTo(const RoundTrip& c, std::ostream* os) {
    *os << c.name;
}

using P2pR = m::P2pResultPtr;
using Tasks = std::vector<m::DownloadTaskInfoPtr>;

// The name is also the test's suffix, so it must be unique; a second case for the same method
// needs a longer name, as with zorp2p_get_tasks_info_without_entries. Many rows use distinct
// numbers, negatives, empty strings or the uint32 maximum 4294967295, so swapped, truncated or
// sign-changed arguments alter the text. The float inputs, such as 1.5 and 0.25, are exact in
// binary, which keeps their text free of rounding.
const RoundTrip kRoundTrips[] = {
    // p2pServer
    {"set_kernel_init_success", [](Services& s, TextReply*) { s.p2p.remote->set_kernel_init_success(true); },
     "set_kernel_init_success(true)", nullptr},
    {"zorp2p_init", [](Services& s, TextReply*) { s.p2p.remote->zorp2p_init("cfg"); }, "zorp2p_init(\"cfg\")", nullptr},
    {"zorp2p_set_param", [](Services& s, TextReply*) { s.p2p.remote->zorp2p_set_param(3, "v"); },
     "zorp2p_set_param(3,\"v\")", nullptr},
    {"zorp2p_set_task_param", [](Services& s, TextReply*) { s.p2p.remote->zorp2p_set_task_param(-9, 4, ""); },
     "zorp2p_set_task_param(-9,4,\"\")", nullptr},
    {"zorp2p_set_try_speedup", [](Services& s, TextReply*) { s.p2p.remote->zorp2p_set_try_speedup(false); },
     "zorp2p_set_try_speedup(false)", nullptr},
    {"zorp2p_set_speed_limit", [](Services& s, TextReply*) { s.p2p.remote->zorp2p_set_speed_limit(4294967295u); },
     "zorp2p_set_speed_limit(4294967295u)", nullptr},
    {"zorp2p_create_p2sp_task",
     [](Services& s, TextReply* r) {
         // The expected reply reuses the request's data: 10 is the second argument, and the text
         // r:a ends with the first CreateInfo string. An argument damaged on the way in therefore
         // shows in the reply as well.
         s.p2p.remote->zorp2p_create_p2sp_task(m::CreateInfo::New("a", "b", "c", "d", 5, true, false), 10,
                                               r->Capture<P2pR, int64_t>());
     },
     "zorp2p_create_p2sp_task(CreateInfo{\"a\",\"b\",\"c\",\"d\",5u,true,false},10)",
     "P2pResult{10,Api_Error_Param,7,\"r:a\"},11"},
    {"zorp2p_control_task",
     [](Services& s, TextReply* r) {
         // The request carries 9 and then 12, while the expected result holds 12 first and 9
         // third, so both numbers are checked in both directions.
         s.p2p.remote->zorp2p_control_task(9, m::TaskOpertionEnum::Task_DeleteAndFiles, 12, r->Capture<P2pR>());
     },
     "zorp2p_control_task(9,Task_DeleteAndFiles,12)", "P2pResult{12,Api_Succeed,9,\"\"}"},
    {"zorp2p_get_tasks_info",
     [](Services& s, TextReply* r) {
         // The second argument sets how many tasks are expected back: 2 gives t0 and t1, and the
         // final number is 102. The reply carries a struct, an array of structs and an integer, so
         // Capture lists three types.
         s.p2p.remote->zorp2p_get_tasks_info(1, 2, 13, r->Capture<P2pR, Tasks, int32_t>());
     },
     "zorp2p_get_tasks_info(1,2,13)",
     "P2pResult{13,Api_Error_Not_Running,-1,\"x\"},[Task{Api_Error_Handle,0,2,3,4,5,6,7,\"t0\",8,9,10},"
     "Task{Api_Error_Handle,1,2,3,4,5,6,7,\"t1\",8,9,10}],102"},
    {"zorp2p_get_tasks_info_without_entries",
     [](Services& s, TextReply* r) {
         // With a count of 0 the reply must still arrive complete, with an empty array between the
         // result struct and the number 100.
         s.p2p.remote->zorp2p_get_tasks_info(1, 0, 14, r->Capture<P2pR, Tasks, int32_t>());
     },
     "zorp2p_get_tasks_info(1,0,14)", "P2pResult{14,Api_Error_Not_Running,-1,\"x\"},[],100"},
    {"zorp2p_add_rapid_upload_file",
     [](Services& s, TextReply*) { s.p2p.remote->zorp2p_add_rapid_upload_file(m::RapidUploadInfo::New("x", "y", -1)); },
     "zorp2p_add_rapid_upload_file(RapidUploadInfo{\"x\",\"y\",-1})", nullptr},
    {"zorp2p_unit", [](Services& s, TextReply* r) { s.p2p.remote->zorp2p_unit(r->Capture<int32_t>()); },
     "zorp2p_unit()", "-3"},
    {"zorp2p_get_sdk_version",
     [](Services& s, TextReply* r) { s.p2p.remote->zorp2p_get_sdk_version(r->Capture<const std::string&>()); },
     "zorp2p_get_sdk_version()", "\"1.2.3\""},
    {"zorp2p_get_speed_limit",
     [](Services& s, TextReply* r) { s.p2p.remote->zorp2p_get_speed_limit(r->Capture<uint32_t>()); },
     "zorp2p_get_speed_limit()", "4294967295u"},
    // AIEngineServer
    {"aiengine_init", [](Services& s, TextReply* r) { s.ai.remote->aiengine_init(r->Capture<int32_t>()); },
     "aiengine_init()", "11"},
    {"aiengine_uninit", [](Services& s, TextReply* r) { s.ai.remote->aiengine_uninit(r->Capture<int32_t>()); },
     "aiengine_uninit()", "-12"},
    {"aiengine_ocr",
     [](Services& s, TextReply* r) {
         // Covers nested data in a reply: a struct holding an array of boxes, each with four
         // points, and an array of strings whose last element is empty. The 99 passed in returns
         // as the first reply value.
         s.ai.remote->aiengine_ocr("img", true, false, 99, r->Capture<int64_t, m::OcrResultPtr>());
     },
     "aiengine_ocr(\"img\",true,false,99)", "99,OcrResult{[Box{(1,2),(3,4),(5,6),(7,8)}],[\"img\",\"\"],9}"},
    // AsrServer and AsrCallback
    {"asr_init", [](Services& s, TextReply* r) { s.asr.remote->asr_init(r->Capture<int32_t>()); }, "asr_init()", "21"},
    {"asr_uninit", [](Services& s, TextReply* r) { s.asr.remote->asr_uninit(r->Capture<int32_t>()); }, "asr_uninit()",
     "22"},
    {"asr_start_recognition",
     [](Services& s, TextReply* r) { s.asr.remote->asr_start_recognition("abc", r->Capture<int32_t>()); },
     "asr_start_recognition(\"abc\")", "3"},
    {"asr_stop_recognition",
     [](Services& s, TextReply* r) { s.asr.remote->asr_stop_recognition(r->Capture<int32_t>()); },
     "asr_stop_recognition()", "-24"},
    {"on_asr_result",
     [](Services& s, TextReply*) {
         // Uses the fixture's own AsrCallback binding, so no remote has to be handed over first.
         // That handover has its own test below.
         s.asr_cb.remote->on_asr_result(m::SPEECHCAPTURENOTIFY::SPEECHCAPTUREEVENT_SUCC, "hi");
     },
     "on_asr_result(SPEECHCAPTUREEVENT_SUCC,\"hi\")", nullptr},
    // VideoCallback
    {"on_set_log_callback_func",
     [](Services& s, TextReply*) { s.video_cb.remote->on_set_log_callback_func(1, -2, "l"); },
     "on_set_log_callback_func(1,-2,\"l\")", nullptr},
    {"on_set_msg_callback_func",
     [](Services& s, TextReply*) {
         // The integer fields all differ (-1, 0, 7, -8, 9), so two fields exchanged during
         // serialization would change the logged text.
         s.video_cb.remote->on_set_msg_callback_func(3, 4, m::MediaMessage::New(-1, 0, 7, "ev", -8, 9));
     },
     "on_set_msg_callback_func(3,4,MediaMessage{-1,0,7,\"ev\",-8,9})", nullptr},
    // VideoServer
    {"set_video_msg_callback", [](Services& s, TextReply*) { s.video.remote->set_video_msg_callback(5); },
     "set_video_msg_callback(5)", nullptr},
    {"set_video_log_callback", [](Services& s, TextReply*) { s.video.remote->set_video_log_callback(6); },
     "set_video_log_callback(6)", nullptr},
    {"vp_release_func", [](Services& s, TextReply*) { s.video.remote->vp_release_func(); }, "vp_release_func()",
     nullptr},
    {"vp_set_file_path_func", [](Services& s, TextReply*) { s.video.remote->vp_set_file_path_func(1, "/p"); },
     "vp_set_file_path_func(1,\"/p\")", nullptr},
    {"vp_set_display_handle_func", [](Services& s, TextReply*) { s.video.remote->vp_set_display_handle_func(1, 2); },
     "vp_set_display_handle_func(1,2)", nullptr},
    {"vp_set_log_level_func", [](Services& s, TextReply*) { s.video.remote->vp_set_log_level_func(1, 3); },
     "vp_set_log_level_func(1,3)", nullptr},
    {"vp_set_log_path_func", [](Services& s, TextReply*) { s.video.remote->vp_set_log_path_func(""); },
     "vp_set_log_path_func(\"\")", nullptr},
    {"vp_set_custom_http_header_func",
     [](Services& s, TextReply*) { s.video.remote->vp_set_custom_http_header_func(1, "h"); },
     "vp_set_custom_http_header_func(1,\"h\")", nullptr},
    {"vp_set_play_loop_func", [](Services& s, TextReply*) { s.video.remote->vp_set_play_loop_func(1, -1); },
     "vp_set_play_loop_func(1,-1)", nullptr},
    {"vp_set_ua_func", [](Services& s, TextReply*) { s.video.remote->vp_set_ua_func(1, "ua"); },
     "vp_set_ua_func(1,\"ua\")", nullptr},
    {"vp_set_player_info_func",
     [](Services& s, TextReply*) {
         s.video.remote->vp_set_player_info_func(m::PlayerInfoEnum::Info_Seek_Func, 7, false);
     },
     "vp_set_player_info_func(Info_Seek_Func,7,false)", nullptr},
    {"vp_set_decode_mode_func", [](Services& s, TextReply*) { s.video.remote->vp_set_decode_mode_func(1, 2); },
     "vp_set_decode_mode_func(1,2)", nullptr},
    {"vp_set_control_backhost_option_func",
     [](Services& s, TextReply*) { s.video.remote->vp_set_control_backhost_option_func(1, true, "o"); },
     "vp_set_control_backhost_option_func(1,true,\"o\")", nullptr},
    {"vp_set_backhost_option_func",
     [](Services& s, TextReply*) { s.video.remote->vp_set_backhost_option_func(1, true, 2, 3); },
     "vp_set_backhost_option_func(1,true,2,3)", nullptr},
    {"vp_set_https_rollback_option_func",
     [](Services& s, TextReply*) { s.video.remote->vp_set_https_rollback_option_func(1, true, false, -5, 6); },
     "vp_set_https_rollback_option_func(1,true,false,-5,6)", nullptr},
    {"vp_set_httpdns_option_func",
     [](Services& s, TextReply*) { s.video.remote->vp_set_httpdns_option_func(1, false, "a", "b"); },
     "vp_set_httpdns_option_func(1,false,\"a\",\"b\")", nullptr},
    {"vp_set_dns_cache_option_func",
     [](Services& s, TextReply*) { s.video.remote->vp_set_dns_cache_option_func(1, 7); },
     "vp_set_dns_cache_option_func(1,7)", nullptr},
    {"vp_set_noblockaddrinfo_option_func",
     [](Services& s, TextReply*) { s.video.remote->vp_set_noblockaddrinfo_option_func(1, 8); },
     "vp_set_noblockaddrinfo_option_func(1,8)", nullptr},
    {"vp_set_audio_render_mode_func",
     [](Services& s, TextReply*) { s.video.remote->vp_set_audio_render_mode_func(1, 9); },
     "vp_set_audio_render_mode_func(1,9)", nullptr},
    {"vp_change_subtitle_func",
     [](Services& s, TextReply*) {
         s.video.remote->vp_change_subtitle_func(1, m::SUBTITLE_TYPE::EXTEND_SUBTITLE, "s");
     },
     "vp_change_subtitle_func(1,EXTEND_SUBTITLE,\"s\")", nullptr},
    {"vp_set_subtitle_offset_func",
     [](Services& s, TextReply*) { s.video.remote->vp_set_subtitle_offset_func(1, -10); },
     "vp_set_subtitle_offset_func(1,-10)", nullptr},
    {"vp_init_func", [](Services& s, TextReply* r) { s.video.remote->vp_init_func(r->Capture<int32_t>()); },
     "vp_init_func()", "31"},
    {"vp_create_playerctrl_func",
     [](Services& s, TextReply* r) { s.video.remote->vp_create_playerctrl_func(21, r->Capture<int64_t>()); },
     "vp_create_playerctrl_func(21)", "42"},
    {"vp_control_task",
     [](Services& s, TextReply* r) {
         s.video.remote->vp_control_task(m::PlayerTaskOpertionEnum::Player_Task_Destory, 5, r->Capture<int32_t>());
     },
     "vp_control_task(Player_Task_Destory,5)", "44"},
    {"vp_get_task_info",
     [](Services& s, TextReply* r) {
         // Capture takes const std::string& here because its types must match the generated
         // callback's signature, which passes strings by const reference. The expected reply is
         // the name of the enum value that was sent.
         s.video.remote->vp_get_task_info(m::Task_Info::Task_Subtitle_Offset, 1, r->Capture<const std::string&>());
     },
     "vp_get_task_info(Task_Subtitle_Offset,1)", "\"Task_Subtitle_Offset\""},
    {"vp_adiust_volume_func",
     [](Services& s, TextReply* r) { s.video.remote->vp_adiust_volume_func(1, 50, r->Capture<int32_t>()); },
     "vp_adiust_volume_func(1,50)", "51"},
    {"vp_set_play_speed_func",
     [](Services& s, TextReply* r) { s.video.remote->vp_set_play_speed_func(1, 1.5f, 3, r->Capture<int32_t>()); },
     "vp_set_play_speed_func(1,1.5,3)", "2"},
    {"vp_seek_func",
     [](Services& s, TextReply* r) { s.video.remote->vp_seek_func(1, 30, true, r->Capture<int32_t>()); },
     "vp_seek_func(1,30,true)", "30"},
    {"vp_refresh_zolinside_subtitle_func",
     [](Services& s, TextReply* r) {
         // The expected 4 equals the length of the string abcd, so a shortened string would change
         // the reply too.
         s.video.remote->vp_refresh_zolinside_subtitle_func(1, "abcd", r->Capture<int32_t>());
     },
     "vp_refresh_zolinside_subtitle_func(1,\"abcd\")", "4"},
    {"vp_saveimage_at_current_time_func",
     [](Services& s, TextReply*) { s.video.remote->vp_saveimage_at_current_time_func(1, "/i"); },
     "vp_saveimage_at_current_time_func(1,\"/i\")", nullptr},
    {"vp_get_video_duration",
     [](Services& s, TextReply* r) { s.video.remote->vp_get_video_duration(5, r->Capture<int64_t>()); },
     "vp_get_video_duration(5)", "1005"},
    {"vp_get_video_cur_pos",
     [](Services& s, TextReply* r) { s.video.remote->vp_get_video_cur_pos(5, r->Capture<int64_t>()); },
     "vp_get_video_cur_pos(5)", "-995"},
    {"vp_set_p2p_param", [](Services& s, TextReply*) { s.video.remote->vp_set_p2p_param(1, 2, "{}"); },
     "vp_set_p2p_param(1,2,\"{}\")", nullptr},
    {"vp_set_clut_mix_rate", [](Services& s, TextReply*) { s.video.remote->vp_set_clut_mix_rate(1, 0.25f); },
     "vp_set_clut_mix_rate(1,0.25)", nullptr},
    {"vp_check_video_intelligent_hd_support",
     [](Services& s, TextReply* r) { s.video.remote->vp_check_video_intelligent_hd_support(r->Capture<bool>()); },
     "vp_check_video_intelligent_hd_support()", "true"},
    {"vp_set_effect_param",
     [](Services& s, TextReply* r) {
         // Sends three arrays in one struct, two of floats and one of integers, with lengths 2, 1
         // and 0. The empty one must arrive as an empty array and not disturb the arguments after
         // the struct.
         s.video.remote->vp_set_effect_param(
             1, m::TVpSoundsEffect::New(std::vector<float>{1, 2}, std::vector<int32_t>{3}, std::vector<float>{}), true,
             r->Capture<int32_t>());
     },
     "vp_set_effect_param(1,Effect{[1,2],[3],[]},true)", "1"},
};

// Adds the row parameter to the existing pipe fixture; TEST_P needs WithParamInterface when the
// fixture does not supply a parameter itself.
class RoundTripTest : public IpcTest, public testing::WithParamInterface<RoundTrip> {};

// Runs one row from request to reply. All six services are bound each time, so the row's function
// can pick its remote and a misdirected call would still be noticed.
TEST_P(RoundTripTest, RequestAndReplyCrossThePipe) {
    Services services(this);
    TextReply reply;
    GetParam().call(services, &reply);
    // The remote returns before the implementation has run, so the log has to be polled. ASSERT
    // ends the test here if the request never arrives.
    ASSERT_TRUE(wait_until([&] { return services.calls() == 1; }));
    // Compares the whole list, not just the first entry, so an additional call would fail as well.
    EXPECT_EQ(services.TakeCalls(), std::vector<std::string>{GetParam().request});
    // A one-way method never completes the TextReply, so waiting on it would only run into the
    // timeout.
    if (GetParam().reply) {
        // Needs its own wait: the logged call shows that the request arrived, not that the reply
        // has made its way back.
        ASSERT_TRUE(wait_until([&] { return reply.done(); }));
        EXPECT_EQ(reply.text(), GetParam().reply);
    }
    // For a p2pServer row this shows that the pipe outlived the exchange; Mojo closes a pipe when
    // a message on it fails validation.
    EXPECT_TRUE(services.p2p.remote.is_connected());
}

// Turns the row's name into the test's suffix, for example
// AllMethods/RoundTripTest.RequestAndReplyCrossThePipe/vp_init_func. GoogleTest accepts only
// letters, digits and underscores here and rejects duplicates.
INSTANTIATE_TEST_SUITE_P(AllMethods, RoundTripTest, testing::ValuesIn(kRoundTrips),
                         [](const testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

using CallbackInterfaceTest = IpcTest;

// The SDK side keeps the receiving end; the host binds a remote on the pipe
// that travelled inside set_asr_callback and calls back on it.
TEST_F(CallbackInterfaceTest, AsrCallbackTravelsAsAPendingRemote) {
    Binding<m::AsrServer, FakeAsrServer> server(this);
    FakeAsrCallback sdk_side;
    // The receiver keeps a raw pointer to the fake, so the fake is declared first and is destroyed
    // last.
    mojo::Receiver<m::AsrCallback> sdk_receiver(&sdk_side);
    // Creates a new pipe, binds its receiving end to the fake with dispatch on io(), and returns
    // the other end, which moves into the request.
    server.remote->set_asr_callback(sdk_receiver.BindNewPipeAndPassRemote(io()));
    ASSERT_TRUE(wait_until([&] { return server.impl.log.size() == 1; }));
    EXPECT_EQ(server.impl.log.Take(), std::vector<std::string>{"set_asr_callback(remote(v0))"});

    mojo::Remote<m::AsrCallback> host_remote;
    // Binding consumes the pending remote that the fake stored from the request. The next line
    // already uses host_remote, so this step depends on RunOnIO waiting for the lambda to finish.
    RunOnIO([&] { host_remote.Bind(std::move(server.impl.callback_remote), io()); });
    host_remote->on_asr_result(m::SPEECHCAPTURENOTIFY::SPEECHCAPTURENOTIFY_LOG, "log line");
    ASSERT_TRUE(wait_until([&] { return sdk_side.log.size() == 1; }));
    EXPECT_EQ(sdk_side.log.Take(), std::vector<std::string>{"on_asr_result(SPEECHCAPTURENOTIFY_LOG,\"log line\")"});
    // Both ends are bound to the IO runner, and Mojo requires them to be torn down on the sequence
    // they are bound to. After the reset, the destructors on the test thread have nothing left to
    // close.
    RunOnIO([&] {
        host_remote.reset();
        sdk_receiver.reset();
    });
}

// Follows the same route as the AsrCallback test, but sends two different messages back over the
// transferred pipe, one of them carrying a struct.
TEST_F(CallbackInterfaceTest, VideoCallbackTravelsAsAPendingRemote) {
    Binding<m::VideoServer, FakeVideoServer> server(this);
    FakeVideoCallback sdk_side;
    mojo::Receiver<m::VideoCallback> sdk_receiver(&sdk_side);
    server.remote->set_video_callback(sdk_receiver.BindNewPipeAndPassRemote(io()));
    ASSERT_TRUE(wait_until([&] { return server.impl.log.size() == 1; }));
    EXPECT_EQ(server.impl.log.Take(), std::vector<std::string>{"set_video_callback(remote(v0))"});

    mojo::Remote<m::VideoCallback> host_remote;
    RunOnIO([&] { host_remote.Bind(std::move(server.impl.callback_remote), io()); });
    host_remote->on_set_log_callback_func(7, 8, "");
    host_remote->on_set_msg_callback_func(7, 9, m::MediaMessage::New(1, 2, 3, "", 4, 5));
    // Both calls are one-way, so the receiving log is the only sign that they arrived.
    ASSERT_TRUE(wait_until([&] { return sdk_side.log.size() == 2; }));
    // The expected order is fixed because messages on a single pipe are delivered in the order
    // they were sent.
    EXPECT_EQ(sdk_side.log.Take(),
              (std::vector<std::string>{"on_set_log_callback_func(7,8,\"\")",
                                        "on_set_msg_callback_func(7,9,MediaMessage{1,2,3,\"\",4,5})"}));
    // Unbinds both ends on the IO runner before the locals go out of scope, for the same sequence
    // rule as in the AsrCallback test.
    RunOnIO([&] {
        host_remote.reset();
        sdk_receiver.reset();
    });
}

// Drives the proxy straight into a capturing receiver, with no implementation behind it, so the
// serialized message can be compared byte by byte. The body refers to the pipe by its index in the
// attached handle list, so the bytes stay the same from run to run although the handle's value
// does not.
TEST_F(CallbackInterfaceTest, PendingRemoteIsWrittenAsHandleIndexAndVersion) {
    CaptureReceiver out;
    m::AsrServerProxy proxy(&out);
    mojo::PendingRemote<m::AsrCallback> pending;
    // Fills pending with one end of a new pipe and returns the other. The named variable keeps
    // that other end open until the test finishes.
    mojo::PendingReceiver<m::AsrCallback> other_end = pending.InitWithNewPipeAndPassReceiver();
    ASSERT_TRUE(pending.is_valid());
    proxy.set_asr_callback(std::move(pending));
    // Passing both sides through ToHex gives them the same format and makes a mismatch readable as
    // hex text.
    EXPECT_EQ(ToHex(out.bytes), ToHex(Hex(kAsrSetCallbackRequest)));
    // The pipe end itself travels beside the bytes, as the message's single attached handle.
    EXPECT_EQ(out.num_handles, 1u);
}

using DroppedReplyTest = IpcTest;

// The fake holds on to the reply callback and then destroys it without running it. Each end must
// see one disconnect, and the caller's own callback must be destroyed without being run.
TEST_F(DroppedReplyTest, ClosesTheConnectionAtBothEnds) {
    Binding<m::AsrServer, FakeAsrServer> b(this);
    // Makes the fake keep the reply callback in init_cb instead of answering, so it has to be set
    // before the request is sent.
    b.impl.auto_reply = false;
    // Atomic because the callbacks may change the counters on another thread while the test thread
    // polls them.
    std::atomic<int> host_disconnects{0}, sdk_disconnects{0}, dropped{0}, ran{0};
    // The handlers are installed before the request goes out, so a disconnect cannot happen ahead
    // of them. BindOnce takes no capturing lambdas, which is why the counters are passed as bound
    // pointers.
    RunOnIO([&] {
        b.receiver.set_disconnect_handler(base::BindOnce([](std::atomic<int>* n) { ++*n; }, &host_disconnects));
        b.remote.set_disconnect_handler(base::BindOnce([](std::atomic<int>* n) { ++*n; }, &sdk_disconnects));
    });
    // Two counters are needed: the DropMark bound into the callback reports its destruction, which
    // would also follow a normal run, and ran tells the two cases apart.
    b.remote->asr_init(base::BindOnce([](DropMark, std::atomic<int>* r, int32_t) { ++*r; }, DropMark(&dropped), &ran));
    // The request must have reached the fake first; resetting an init_cb that is still empty would
    // drop nothing, and no disconnect would follow.
    ASSERT_TRUE(wait_until([&] { return b.impl.log.size() == 1; }));
    RunOnIO([&] { b.impl.init_cb.Reset(); });  // the implementation drops its reply
    // Waits for all three effects together, since the test relies on no particular order between
    // them.
    ASSERT_TRUE(wait_until([&] { return host_disconnects == 1 && sdk_disconnects == 1 && dropped == 1; }));
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(b.remote.is_connected());
    // An empty task lets work already queued on the IO runner go first, so a second disconnect
    // notification waiting there would show up in the two checks that follow.
    RunOnIO([] {});
    EXPECT_EQ(host_disconnects, 1);
    EXPECT_EQ(sdk_disconnects, 1);
}

}  // namespace
}  // namespace qmd_test
