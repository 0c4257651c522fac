// Byte-exact vectors in both directions: what the generated encoders write
// for given values, and what those bytes decode to after validation.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mojom/fakes.h"
#include "tests/support/mojom/test_util.h"
#include "tests/support/mojom/vectors.h"

namespace qmd_test {
namespace {

// Checks Mojo wire bytes for the P2P, AI engine, ASR and video interfaces in both directions. To
// encode, a case calls a proxy, or for a reply sends a request into `scratch`, dispatches it to a
// fake and runs the callback the fake kept; both ways end in `out`. To decode, the vector passes a
// validator, then goes to a stub whose fake logs the call as text, or to the responder that a
// fresh request left in `out`, whose callback fills `got`. Each test builds its own Env, so no
// capture carries over.
struct Env : AllFakes {
    CaptureReceiver out;      // what the case under test sends
    CaptureReceiver scratch;  // requests made only to obtain a responder
    m::p2pServerProxy p2p_proxy{&out};
    m::AIEngineServerProxy ai_proxy{&out};
    m::AsrServerProxy asr_proxy{&out};
    m::AsrCallbackProxy asr_cb_proxy{&out};
    m::VideoServerProxy video_proxy{&out};
    m::VideoCallbackProxy video_cb_proxy{&out};
    std::string got;

    // Dispatches a request the way a receiver does: validator, then stub.
    template <typename Interface, typename Impl>
    std::string Dispatch(Impl* impl, mojo::Message* message) {
        typename Interface::RequestValidator_ validator;
        // The validator has to run first: the stub deserializes on the assumption that sizes and
        // offsets were already checked. The distinct return strings show in a failed comparison
        // which stage stopped the message.
        if (!validator.Accept(message)) return "rejected";
        typename Interface::template Stub_<mojo::RawPtrImplRefTraits<Interface>> stub;
        stub.set_sink(impl);
        // A request that expects a response needs a responder, so the flag in the header picks the
        // entry point. Replies go to `scratch`, which keeps `out` free of traffic the case did not
        // ask for.
        const bool ok = message->has_flag(mojo::Message::kFlagExpectsResponse)
                            ? stub.AcceptWithResponder(message, std::make_unique<CaptureResponder>(&scratch))
                            : stub.Accept(message);
        if (!ok) return "not handled";
        auto calls = impl->log.Take();
        // Exactly one logged call is the expected outcome. Any other number is reported as text,
        // for example "calls: 0", which cannot match an expected value.
        return calls.size() == 1 ? calls[0] : "calls: " + std::to_string(calls.size());
    }

    // Turns a request captured in `scratch` into a callback on the impl whose
    // replies land in `out`.
    template <typename Interface, typename Impl>
    void DispatchForReply(Impl* impl) {
        // With automatic replies off, the fake holds on to the callback, and the case can run it
        // later with the values it wants encoded.
        impl->auto_reply = false;
        mojo::Message request = MessageFrom(scratch.bytes);
        typename Interface::template Stub_<mojo::RawPtrImplRefTraits<Interface>> stub;
        stub.set_sink(impl);
        // ASSERT_TRUE returns from the enclosing function, so this helper has to return void. The
        // responder points at `out`, which is how the later callback run ends up in the bytes
        // under test.
        ASSERT_TRUE(stub.AcceptWithResponder(&request, std::make_unique<CaptureResponder>(&out)));
        // Drops the log entry of the helper request; only the reply matters from here on.
        impl->log.Take();
    }

    // Delivers a reply to the forwarder of the request last sent through `out`.
    template <typename Interface>
    std::string DeliverReply(mojo::Message* reply) {
        typename Interface::ResponseValidator_ validator;
        if (!validator.Accept(reply)) return "rejected";
        // The responder exists only after a request expecting a reply went through `out`, so a
        // decode step must call its proxy method before this. The callback bound by Record runs
        // inside Accept, and `got` is filled when it returns.
        if (!out.responder || !out.responder->Accept(reply)) return "not handled";
        return got;
    }
};

// One vector with the code for both directions. `encode` must leave its message in `env.out`,
// `hex` is the full message including its header, and `decode` returns text that is compared with
// `decoded`.
struct WireCase {
    const char* name;
    std::function<void(Env&)> encode;
    const char* hex;
    size_t num_handles;
    std::function<std::string(Env&, mojo::Message*)> decode;
    const char* decoded;
};
// GoogleTest finds this overload by argument lookup and prints the case name instead of a raw byte
// dump of the struct.
void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

// Makes a reply callback that writes its arguments to `got` as text. The types in A cannot be
// deduced and must be spelled out to fit the callback signature of the proxy method. The callback
// keeps a plain pointer, so the Env has to outlive it.
template <typename... A>
auto Record(Env& env) {
    return base::BindOnce([](Env* e, A... args) { e->got = Join(args...); }, &env);
}

// Numbers are little-endian. A request starts with a 24-byte header (0x18) and a reply with a
// 32-byte one (0x20) that adds the request id. Pointers are offsets counted from the pointer field
// itself: in the empty string case the payload struct is 16 bytes, its pointer holds 8 and so
// leads to the array header right behind it, which says 8 bytes and 0 elements. In the rollback
// case the bools false and true become bits 0 and 1 of one byte, giving 2, and the trailing 5
// fills the four bytes before the eight-byte -2.
const WireCase kCases[] = {
    {"p2p_init_request", [](Env& e) { e.p2p_proxy.zorp2p_init("ab"); }, kP2pInitRequest, 0,
     [](Env& e, mojo::Message* msg) { return e.Dispatch<m::p2pServer>(&e.p2p, msg); }, "zorp2p_init(\"ab\")"},
    {"p2p_init_empty_string_is_an_empty_array", [](Env& e) { e.p2p_proxy.zorp2p_init(""); },
     "18000000 00000000 00000000 62277207 00000000 00000000"
     "10000000 00000000 08000000 00000000"
     "08000000 00000000",
     0, [](Env& e, mojo::Message* msg) { return e.Dispatch<m::p2pServer>(&e.p2p, msg); }, "zorp2p_init(\"\")"},
    {"p2p_bool_request", [](Env& e) { e.p2p_proxy.set_kernel_init_success(true); }, kP2pBoolRequest, 0,
     [](Env& e, mojo::Message* msg) { return e.Dispatch<m::p2pServer>(&e.p2p, msg); }, "set_kernel_init_success(true)"},
    {"p2p_create_task_struct_with_shared_bool_byte",
     [](Env& e) {
         // All eight bytes of the 64-bit value differ, so a wrong byte order or a truncated field
         // cannot go unnoticed. It reads back as 72623859790382856 in decimal.
         e.p2p_proxy.zorp2p_create_p2sp_task(m::CreateInfo::New("a", "b", "", "d", 0x0102030405060708u, false, true), 7,
                                             base::DoNothing());
     },
     kP2pCreateTaskRequest, 0, [](Env& e, mojo::Message* msg) { return e.Dispatch<m::p2pServer>(&e.p2p, msg); },
     "zorp2p_create_p2sp_task(CreateInfo{\"a\",\"b\",\"\",\"d\",72623859790382856u,false,true},7)"},
    {"p2p_tasks_info_reply_array_of_structs",
     [](Env& e) {
         // This proxy exists just to produce a valid request in `scratch`. Its own callback is
         // never used, because the reply is sent to `out`.
         m::p2pServerProxy(&e.scratch).zorp2p_get_tasks_info(1, 1, 5, base::DoNothing());
         e.DispatchForReply<m::p2pServer>(&e.p2p);
         std::vector<m::DownloadTaskInfoPtr> tasks;
         // The numbers run from 1 to 10 in field order, so two swapped fields change both the
         // bytes and the decoded text.
         tasks.push_back(m::DownloadTaskInfo::New(m::ErrorCodeEnum::Api_Succeed, 1, 2, 3, 4, 5, 6, 7, "", 8, 9, 10));
         // Running the kept callback is what serializes the reply. It is a once callback, hence
         // the std::move.
         std::move(e.p2p.tasks_cb)
             .Run(m::P2pResult::New(5, m::ErrorCodeEnum::Api_Error_Not_Running, 9, "x"), std::move(tasks), 3);
     },
     kP2pTasksInfoReply, 0,
     [](Env& e, mojo::Message* msg) {
         // The zeros do not matter: the request is sent to put a responder into `out`, and the
         // expected text comes from the reply alone.
         e.p2p_proxy.zorp2p_get_tasks_info(0, 0, 0,
                                           Record<m::P2pResultPtr, std::vector<m::DownloadTaskInfoPtr>, int32_t>(e));
         return e.DeliverReply<m::p2pServer>(msg);
     },
     "P2pResult{5,Api_Error_Not_Running,9,\"x\"},[Task{Api_Succeed,1,2,3,4,5,6,7,\"\",8,9,10}],3"},
    {"p2p_sdk_version_reply",
     [](Env& e) {
         m::p2pServerProxy(&e.scratch).zorp2p_get_sdk_version(base::DoNothing());
         e.DispatchForReply<m::p2pServer>(&e.p2p);
         std::move(e.p2p.version_cb).Run("v9");
     },
     kP2pSdkVersionReply, 0,
     [](Env& e, mojo::Message* msg) {
         e.p2p_proxy.zorp2p_get_sdk_version(Record<const std::string&>(e));
         return e.DeliverReply<m::p2pServer>(msg);
     },
     "\"v9\""},
    {"ai_ocr_request", [](Env& e) { e.ai_proxy.aiengine_ocr("hi", false, true, 0x2a, base::DoNothing()); },
     kAiOcrRequest, 0, [](Env& e, mojo::Message* msg) { return e.Dispatch<m::AIEngineServer>(&e.ai, msg); },
     "aiengine_ocr(\"hi\",false,true,42)"},
    {"ai_ocr_reply_nested_structs_and_string_array",
     [](Env& e) {
         m::AIEngineServerProxy(&e.scratch).aiengine_ocr("", false, false, 0, base::DoNothing());
         e.DispatchForReply<m::AIEngineServer>(&e.ai);
         std::vector<m::BoxPtr> boxes;
         // Eight different coordinates make a swapped corner or a swapped x and y visible.
         boxes.push_back(
             m::Box::New(m::Point::New(1, 2), m::Point::New(3, 4), m::Point::New(5, 6), m::Point::New(7, 8)));
         // 0x2a appears as 42 in the decoded text, and -1 checks that the sign survives.
         std::move(e.ai.ocr_cb).Run(0x2a, m::OcrResult::New(std::move(boxes), std::vector<std::string>{"t"}, -1));
     },
     kAiOcrReply, 0,
     [](Env& e, mojo::Message* msg) {
         e.ai_proxy.aiengine_ocr("", false, false, 0, Record<int64_t, m::OcrResultPtr>(e));
         return e.DeliverReply<m::AIEngineServer>(msg);
     },
     "42,OcrResult{[Box{(1,2),(3,4),(5,6),(7,8)}],[\"t\"],-1}"},
    {"ai_init_reply",
     [](Env& e) {
         m::AIEngineServerProxy(&e.scratch).aiengine_init(base::DoNothing());
         e.DispatchForReply<m::AIEngineServer>(&e.ai);
         // -7 is f9ffffff on the wire, followed by four zero bytes that pad the struct to 16. In
         // the header before it, 02000000 is the flag marking a response and 0x11 is the request
         // id.
         std::move(e.ai.init_cb).Run(-7);
     },
     "20000000 01000000 00000000 b3731c31 02000000 00000000 11000000 00000000"
     "10000000 00000000 f9ffffff 00000000",
     0,
     [](Env& e, mojo::Message* msg) {
         e.ai_proxy.aiengine_init(Record<int32_t>(e));
         return e.DeliverReply<m::AIEngineServer>(msg);
     },
     "-7"},
    {"asr_start_request", [](Env& e) { e.asr_proxy.asr_start_recognition("p", base::DoNothing()); }, kAsrStartRequest,
     0, [](Env& e, mojo::Message* msg) { return e.Dispatch<m::AsrServer>(&e.asr, msg); },
     "asr_start_recognition(\"p\")"},
    {"asr_init_reply",
     [](Env& e) {
         m::AsrServerProxy(&e.scratch).asr_init(base::DoNothing());
         e.DispatchForReply<m::AsrServer>(&e.asr);
         std::move(e.asr.init_cb).Run(-7);
     },
     "20000000 01000000 00000000 4ee7154e 02000000 00000000 11000000 00000000"
     "10000000 00000000 f9ffffff 00000000",
     0,
     [](Env& e, mojo::Message* msg) {
         e.asr_proxy.asr_init(Record<int32_t>(e));
         return e.DeliverReply<m::AsrServer>(msg);
     },
     "-7"},
    {"asr_callback_result_with_empty_text",
     [](Env& e) { e.asr_cb_proxy.on_asr_result(m::SPEECHCAPTURENOTIFY::SPEECHCAPTUREEVENT_ERR, ""); },
     kAsrResultRequest, 0, [](Env& e, mojo::Message* msg) { return e.Dispatch<m::AsrCallback>(&e.asr_cb, msg); },
     "on_asr_result(SPEECHCAPTUREEVENT_ERR,\"\")"},
    {"video_rollback_option_packs_value_2_into_the_hole",
     [](Env& e) { e.video_proxy.vp_set_https_rollback_option_func(0x10, false, true, -2, 5); },
     "18000000 00000000 00000000 5273651b 00000000 00000000"
     "20000000 00000000 10000000 00000000 02000000 05000000 feffffff ffffffff",
     0, [](Env& e, mojo::Message* msg) { return e.Dispatch<m::VideoServer>(&e.video, msg); },
     "vp_set_https_rollback_option_func(16,false,true,-2,5)"},
    {"video_player_info_puts_enable_after_info",
     [](Env& e) { e.video_proxy.vp_set_player_info_func(m::PlayerInfoEnum::Info_Auto_Play_Func, 3, true); },
     "18000000 00000000 00000000 251d8c33 00000000 00000000"
     "18000000 00000000 09000000 01000000 03000000 00000000",
     0, [](Env& e, mojo::Message* msg) { return e.Dispatch<m::VideoServer>(&e.video, msg); },
     "vp_set_player_info_func(Info_Auto_Play_Func,3,true)"},
    {"video_effect_param_pod_arrays",
     [](Env& e) {
         // The arrays have one, two and no elements. With the 8-byte array header they take 12, 16
         // and 8 bytes, and the first needs four bytes of padding because Mojo aligns objects to
         // 8.
         e.video_proxy.vp_set_effect_param(
             1, m::TVpSoundsEffect::New(std::vector<float>{1.0f}, std::vector<int32_t>{2, 3}, std::vector<float>{}),
             true, base::DoNothing());
     },
     kVideoEffectRequest, 0, [](Env& e, mojo::Message* msg) { return e.Dispatch<m::VideoServer>(&e.video, msg); },
     "vp_set_effect_param(1,Effect{[1],[2,3],[]},true)"},
    {"video_hd_support_reply_bool",
     [](Env& e) {
         m::VideoServerProxy(&e.scratch).vp_check_video_intelligent_hd_support(base::DoNothing());
         e.DispatchForReply<m::VideoServer>(&e.video);
         // The bool takes the lowest bit of the first payload byte; the other seven bytes are
         // padding.
         std::move(e.video.hd_cb).Run(true);
     },
     "20000000 01000000 00000000 2a932077 02000000 00000000 11000000 00000000"
     "10000000 00000000 01000000 00000000",
     0,
     [](Env& e, mojo::Message* msg) {
         e.video_proxy.vp_check_video_intelligent_hd_support(Record<bool>(e));
         return e.DeliverReply<m::VideoServer>(msg);
     },
     "true"},
    {"video_task_info_reply_string",
     [](Env& e) {
         m::VideoServerProxy(&e.scratch).vp_get_task_info(m::Task_Info::Task_Volume, 1, base::DoNothing());
         e.DispatchForReply<m::VideoServer>(&e.video);
         // An empty string is sent as a present array with 0 elements, not as a null pointer. The
         // expected text is a pair of quotes, which differs from the empty `got` left when no
         // callback ran.
         std::move(e.video.task_info_cb).Run("");
     },
     "20000000 01000000 00000000 92b09f19 02000000 00000000 11000000 00000000"
     "10000000 00000000 08000000 00000000 08000000 00000000",
     0,
     [](Env& e, mojo::Message* msg) {
         // The arguments differ from those on the encoding side on purpose of no effect: decoding
         // the reply does not depend on them.
         e.video_proxy.vp_get_task_info(m::Task_Info::Task_Is_Mute, 0, Record<const std::string&>(e));
         return e.DeliverReply<m::VideoServer>(msg);
     },
     "\"\""},
    {"video_callback_media_message",
     [](Env& e) { e.video_cb_proxy.on_set_msg_callback_func(1, 2, m::MediaMessage::New(-1, 2, 3, "", 4, 5)); },
     kVideoMediaMessageRequest, 0,
     [](Env& e, mojo::Message* msg) { return e.Dispatch<m::VideoCallback>(&e.video_cb, msg); },
     "on_set_msg_callback_func(1,2,MediaMessage{-1,2,3,\"\",4,5})"},
};

class WireTest : public testing::TestWithParam<WireCase> {};

TEST_P(WireTest, EncodesToTheVector) {
    Env env;
    GetParam().encode(env);
    // The vector is parsed and formatted again, so its spacing and line breaks play no part and
    // both sides print alike.
    EXPECT_EQ(ToHex(env.out.bytes), ToHex(Hex(GetParam().hex)));
    EXPECT_EQ(env.out.num_handles, GetParam().num_handles);
}

TEST_P(WireTest, VectorDecodesToTheValues) {
    Env env;
    // Starts from the vector, not from encoder output, so an error made the same way in encoder
    // and decoder still fails.
    mojo::Message message = MessageFrom(Hex(GetParam().hex), GetParam().num_handles);
    EXPECT_EQ(GetParam().decode(env, &message), GetParam().decoded);
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Vectors, WireTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<WireCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qmd_test
