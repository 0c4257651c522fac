// Arbitrary bytes and handle counts for every interface's validators,
// dispatchers and reply readers. Byte 0 picks the interface and the
// direction, byte 1 the number of handles; the rest is the message.
//
// Every message is dispatched twice: after validation, as a connection
// does, and straight away, since the readers must stay inside the message
// whatever they are given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/mojom/fakes.h"
#include "tests/support/mojom/test_util.h"

namespace {

using namespace qmd_test;

using Fakes = AllFakes;

// With validate set, a message the request validator turns down stops here. Without it the same
// bytes go straight to the stub, so the generated readers have to keep their own bounds.
template <typename Interface, typename Impl>
void Request(Impl* impl, mojo::Message* message, bool validate) {
    if (validate && !typename Interface::RequestValidator_().Accept(message)) return;
    CaptureReceiver replies;
    typename Interface::template Stub_<mojo::RawPtrImplRefTraits<Interface>> stub;
    stub.set_sink(impl);
    // The expects-response flag is a header field, so it is consulted only once the header has
    // passed. A message with a broken header goes to the plain Accept, with no responder.
    if (message->ValidateHeader() != mojo::internal::VALIDATION_ERROR_NONE) {
        stub.Accept(message);
        return;
    }
    if (message->has_flag(mojo::Message::kFlagExpectsResponse))
        stub.AcceptWithResponder(message, std::make_unique<CaptureResponder>(&replies));
    else
        stub.Accept(message);
    // The fake serves both passes over one input, so what this dispatch logged is taken out here
    // instead of carrying over into the next.
    impl->log.Take();
}

// Sends one request of each reply-bearing method to obtain its forwarder,
// then hands the input to the forwarder matching its name.
template <typename Interface>
void Reply(mojo::Message* message, bool validate, void (*send_all)(typename Interface::Proxy_*)) {
    if (validate && !typename Interface::ResponseValidator_().Accept(message)) return;
    // Plays the far end of the connection: it answers nothing, but keeps the responder that comes
    // with each request, paired with the method's name. Returning true reports the request as
    // accepted.
    struct Collect : CaptureReceiver {
        bool AcceptWithResponder(mojo::Message* m, std::unique_ptr<mojo::MessageReceiver> r) override {
            forwarders.emplace_back(m->name(), std::move(r));
            return true;
        }
        std::vector<std::pair<uint32_t, std::unique_ptr<mojo::MessageReceiver>>> forwarders;
    } sink;
    typename Interface::Proxy_ proxy(&sink);
    send_all(&proxy);
    const bool header_ok = message->ValidateHeader() == mojo::internal::VALIDATION_ERROR_NONE;
    // At most one forwarder gets the message. With a sound header it is the one collected under
    // the same name, or none if no name matches. With a broken header the name is not read and the
    // first one collected is used, for p2pServer that of zorp2p_create_p2sp_task.
    for (auto& f : sink.forwarders)
        if (!header_ok || f.first == message->name()) {
            f.second->Accept(message);
            break;
        }
}

// The arguments are fillers, since only each request's name and forwarder are used afterwards. A
// reply-bearing method left out of its interface's list would never have its reply reader reached.
void SendAllP2p(m::p2pServerProxy* p) {
    p->zorp2p_create_p2sp_task(nullptr, 0, base::DoNothing());
    p->zorp2p_control_task(0, m::TaskOpertionEnum::Task_Start, 0, base::DoNothing());
    p->zorp2p_get_tasks_info(0, 0, 0, base::DoNothing());
    p->zorp2p_unit(base::DoNothing());
    p->zorp2p_get_sdk_version(base::DoNothing());
    p->zorp2p_get_speed_limit(base::DoNothing());
}
void SendAllAi(m::AIEngineServerProxy* p) {
    p->aiengine_init(base::DoNothing());
    p->aiengine_uninit(base::DoNothing());
    p->aiengine_ocr("", false, false, 0, base::DoNothing());
}
void SendAllAsr(m::AsrServerProxy* p) {
    p->asr_init(base::DoNothing());
    p->asr_uninit(base::DoNothing());
    p->asr_start_recognition("", base::DoNothing());
    p->asr_stop_recognition(base::DoNothing());
}
void SendAllVideo(m::VideoServerProxy* p) {
    p->vp_init_func(base::DoNothing());
    p->vp_create_playerctrl_func(0, base::DoNothing());
    p->vp_control_task(m::PlayerTaskOpertionEnum::Player_Task_Start, 0, base::DoNothing());
    p->vp_get_task_info(m::Task_Info::Task_Is_Mute, 0, base::DoNothing());
    p->vp_adiust_volume_func(0, 0, base::DoNothing());
    p->vp_set_play_speed_func(0, 0, 0, base::DoNothing());
    p->vp_seek_func(0, 0, false, base::DoNothing());
    p->vp_refresh_zolinside_subtitle_func(0, "", base::DoNothing());
    p->vp_get_video_duration(0, base::DoNothing());
    p->vp_get_video_cur_pos(0, base::DoNothing());
    p->vp_check_video_intelligent_hd_support(base::DoNothing());
    p->vp_set_effect_param(0, nullptr, false, base::DoNothing());
}

void Run(Fakes& f, uint8_t target, mojo::Message* message, bool validate) {
    // Values 0 to 5 are requests and 6 to 9 replies, so a byte of 23 gives 3, a request to
    // AsrCallback. The modulus has to grow with the cases, or a new one is never reached.
    switch (target % 10) {
        case 0:
            Request<m::p2pServer>(&f.p2p, message, validate);
            break;
        case 1:
            Request<m::AIEngineServer>(&f.ai, message, validate);
            break;
        case 2:
            Request<m::AsrServer>(&f.asr, message, validate);
            break;
        case 3:
            Request<m::AsrCallback>(&f.asr_cb, message, validate);
            break;
        case 4:
            Request<m::VideoServer>(&f.video, message, validate);
            break;
        case 5:
            Request<m::VideoCallback>(&f.video_cb, message, validate);
            break;
        case 6:
            Reply<m::p2pServer>(message, validate, &SendAllP2p);
            break;
        case 7:
            Reply<m::AIEngineServer>(message, validate, &SendAllAi);
            break;
        case 8:
            Reply<m::AsrServer>(message, validate, &SendAllAsr);
            break;
        case 9:
            Reply<m::VideoServer>(message, validate, &SendAllVideo);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        mojo::SetBindingsLogHandler([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    if (size < 2) return 0;
    const uint8_t target = data[0];
    // Zero to three handles: a byte of 7 gives 3. An input of exactly two bytes makes an empty
    // message.
    const size_t num_handles = data[1] % 4;
    const std::vector<uint8_t> bytes(data + 2, data + size);
    Fakes fakes;
    for (bool validate : {true, false}) {
        // Built anew for each pass, because dispatch works on the message itself and may use up
        // its handles.
        mojo::Message message = MessageFrom(bytes, num_handles);
        Run(fakes, target, &message, validate);
    }
    return 0;
}
