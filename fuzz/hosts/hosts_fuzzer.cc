// The SDK's four hosts (P2P, AI engine, speech, video) in this process,
// against a host program that the input plays: how each request is answered
// (a reply framed or not, to its own request or another, behind stray
// messages, or the task pipe closed), stray handles on any of it, and
// callback messages on the callback pipes the hosts hand over. The client's
// callbacks call back into the hosts.
//
// Input: two bytes give the length of the client's script (the operations
// the client calls, and what it writes on the host's pipes itself); the
// rest is the host program's script, read as requests arrive.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "base/message_loop_manager.h"
#include "mojom/plugin.mojom.h"
#include "platform/base/post_task_and_wait.h"
#include "platform/mojo/bindings/lib/log.h"
#include "platform/mojo/core.h"
#include "platform/mojo/system.h"
#include "solution/hostimpl/aiengine_plugin_host.h"
#include "solution/hostimpl/asr_plugin_host.h"
#include "solution/hostimpl/p2p_plugin_host.h"
#include "solution/hostimpl/video_plugin_host.h"
#include "tests/support/host_test_peer.h"
#include "tests/support/ipc_environment.h"

namespace {

namespace plugin = com::pluginsystem::plugin;
namespace wire = com::pluginsystem::plugin::mojom::internal;

enum HostIndex { kP2p, kAi, kAsr, kVideo, kHosts };

// Bytes of a script, zeros once it is used up.
class Script {
public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
        return v;
    }
    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> out;
        while (n-- && !done()) out.push_back(byte());
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

template <class T>
void put(std::vector<uint8_t>* out, T value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), p, p + sizeof(value));
}

// A message with a version-1 header; the body framed as a struct (its
// header, padded to 8 bytes) or as it is.
std::vector<uint8_t> frame(uint32_t name, uint32_t flags, uint64_t request_id, std::vector<uint8_t> body,
                           bool as_struct) {
    std::vector<uint8_t> out;
    put<uint32_t>(&out, 32);
    put<uint32_t>(&out, 1);
    put<uint32_t>(&out, 0);
    put<uint32_t>(&out, name);
    put<uint32_t>(&out, flags);
    put<uint32_t>(&out, 0);
    put<uint64_t>(&out, request_id);
    if (as_struct) {
        body.resize((body.size() + 7) / 8 * 8);
        put<uint32_t>(&out, static_cast<uint32_t>(8 + body.size()));
        put<uint32_t>(&out, 0);
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

constexpr uint32_t kIsResponse = 2;
constexpr uint32_t kExpectsResponse = 1;

// Writes `bytes` with `strays` ends of new pipes that nothing refers to.
void write(mojo::MessagePipeHandle pipe, const std::vector<uint8_t>& bytes, int strays) {
    std::vector<mojo::ScopedMessagePipeHandle> keep;
    std::vector<MojoHandle> handles;
    for (int i = 0; i < strays; ++i) {
        mojo::MessagePipe stray;
        handles.push_back(stray.handle0.release().value());
        keep.push_back(std::move(stray.handle1));
    }
    if (mojo::WriteMessageRaw(pipe, bytes.data(), bytes.size(), handles.data(), handles.size(),
                              MOJO_WRITE_MESSAGE_FLAG_NONE) == MOJO_RESULT_INVALID_ARGUMENT)
        for (MojoHandle h : handles) MojoClose(h);
}

// The callback messages a host's callback pipe carries.
uint32_t callback_name(int host, uint8_t pick) {
    if (host == kAsr) return wire::kAsrCallback_on_asr_result_Name;
    return pick & 1 ? wire::kVideoCallback_on_set_msg_callback_func_Name
                    : wire::kVideoCallback_on_set_log_callback_func_Name;
}

// The host program's side of the task pipes and of the callback pipes
// handed to it, on a thread of its own.
class HostProgram {
public:
    explicit HostProgram(Script script) : script_(script) {}

    // Read and closed on the host program's thread; closed under mutex_.
    mojo::ScopedMessagePipeHandle task[kHosts];

    // What the client's script writes on a task pipe itself.
    void write_task(int host, const std::vector<uint8_t>& bytes, int strays) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (task[host].is_valid()) write(task[host].get(), bytes, strays);
    }

    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // A callback message of `host` from `script` on the first callback pipe
    // that host handed over, if any.
    void send_callback(int host, Script& script) {
        const uint8_t pick = script.byte();
        const std::vector<uint8_t> message =
            frame(callback_name(host, pick), 0, 0, script.bytes(script.byte() % 64), pick & 2);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : callbacks_)
            if (entry.first == host && entry.second.is_valid()) return write(entry.second.get(), message, pick >> 6);
    }

private:
    void run() {
        while (!stop_) {
            bool any = false;
            for (int host = 0; host < kHosts; ++host) {
                if (!task[host].is_valid()) continue;
                std::vector<uint8_t> bytes;
                std::vector<mojo::ScopedHandle> handles;
                if (mojo::ReadMessageRaw(task[host].get(), &bytes, &handles, MOJO_READ_MESSAGE_FLAG_NONE) !=
                    MOJO_RESULT_OK)
                    continue;
                any = true;
                // A callback pipe handed over gets its first messages at once.
                if (keep_callbacks(host, &handles))
                    for (int n = script_.byte() % 4; n > 0; --n) send_callback(host, script_);
                if (bytes.size() >= 32) answer(host, bytes);
            }
            if (!any) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    // Whether `handles` held one. The latest of a host is its callback pipe:
    // binding anew closes the one before.
    bool keep_callbacks(int host, std::vector<mojo::ScopedHandle>* handles) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : callbacks_)
            if (entry.first == host && !handles->empty()) entry.second.reset();
        for (auto& h : *handles)
            if (callbacks_.size() < 16)
                callbacks_.emplace_back(host, mojo::ScopedMessagePipeHandle::From(std::move(h)));
        return !handles->empty();
    }

    void answer(int host, const std::vector<uint8_t>& request) {
        uint32_t name, flags;
        uint64_t request_id;
        std::memcpy(&name, &request[12], 4);
        std::memcpy(&flags, &request[16], 4);
        std::memcpy(&request_id, &request[24], 8);
        if (!(flags & kExpectsResponse)) return;
        const uint8_t how = script_.byte();
        const int strays = (how >> 3) & 3;
        mojo::MessagePipeHandle pipe = task[host].get();
        switch (how & 7) {
            case 4:  // unframed
                write(pipe, frame(name, kIsResponse, request_id, script_.bytes(script_.byte() % 64), false), strays);
                break;
            case 5: {  // to another request
                const uint64_t other = request_id + 1 + script_.byte();
                write(pipe, frame(name, kIsResponse, other, script_.bytes(script_.byte() % 32), true), strays);
                break;
            }
            case 6: {  // behind messages it was not asked for
                for (int n = script_.byte() % 8; n > 0; --n) {
                    // Read in this order: the script is a sequence.
                    const uint8_t kind = script_.byte();
                    const uint32_t other_name = kind & 1 ? name : script_.u32();
                    const uint64_t other_id = kind & 8 ? request_id : script_.u32();
                    write(pipe, frame(other_name, kind & 6, other_id, script_.bytes(kind >> 4), true), kind >> 6);
                }
                write(pipe, frame(name, kIsResponse, request_id, script_.bytes(script_.byte() % 32), true), strays);
                break;
            }
            case 7: {  // the host program drops its end
                std::lock_guard<std::mutex> lock(mutex_);
                task[host].reset();
                break;
            }
            default:
                write(pipe, frame(name, kIsResponse, request_id, script_.bytes(script_.byte() % 48), true), strays);
                break;
        }
        if (how & 0x80) send_callback(host, script_);
    }

    Script script_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::pair<int, mojo::ScopedMessagePipeHandle>> callbacks_;
};

// The hosts of the current input, for the client's callbacks.
struct Hosts {
    boost::shared_ptr<plugin::P2pPluginHost> p2p;
    boost::shared_ptr<plugin::AIEnginePluginHost> ai;
    boost::shared_ptr<plugin::AsrPluginHost> asr;
    boost::shared_ptr<plugin::VideoPluginHost> video;
};
std::atomic<Hosts*> g_hosts{nullptr};
// Calls made from the client's callbacks: bounded, as a client's would be.
std::atomic<int> g_reentries{0};

// What the client's callbacks do: call back in, with operations that do not
// wait for a reply (those would wait out their deadline on the IPC thread).
void call_back_in() {
    Hosts* hosts = g_hosts.load();
    if (!hosts || g_reentries.fetch_add(1) > 64) return;
    hosts->p2p->zorp2p_set_param(1, "again");
    hosts->video->vp_set_log_level_func(1, 2);
    int cookie = 0;
    hosts->ai->aiengine_ocr("again", false, true, &cookie, [](int, const com::pluginsystem::aiengine::OcrResult*) {});
    uint64_t address = 0;
    hosts->asr->get_service(&address);
}

void on_ocr(int, const com::pluginsystem::aiengine::OcrResult*) {
    call_back_in();
}
void on_asr(com::pluginsystem::asr::SPEECHCAPTURENOTIFY, const char*) {
    call_back_in();
}
void on_p2p_created(const _AsyncResult*, unsigned long) {
    call_back_in();
}
void on_p2p_controlled(const _AsyncResult*) {
    call_back_in();
}
void on_p2p_info(const _AsyncResult*, const _st_TaskInfo*, int) {
    call_back_in();
}
void on_video_init(int) {
    call_back_in();
}
void on_video_log(int64_t, int32_t, const char*) {
    call_back_in();
}
void on_video_msg(int64_t, int64_t, MediaMessage*) {
    call_back_in();
}

void client_call(Hosts& hosts, HostProgram& program, Script& client) {
    const uint8_t op = client.byte();
    const int64_t player = client.byte();
    int cookie = 0;
    switch (op % 24) {
        case 0:
            hosts.ai->aiengine_init();
            break;
        case 1:
            hosts.ai->aiengine_uninit();
            break;
        case 2:
            hosts.ai->aiengine_ocr("image", op & 0x20, op & 0x40, &cookie, &on_ocr);
            break;
        case 3:
            hosts.asr->asr_init(&on_asr);
            break;
        case 4:
            hosts.asr->asr_uninit();
            break;
        case 5:
            hosts.asr->asr_start_recognition("param");
            break;
        case 6:
            hosts.asr->asr_stop_recognition();
            break;
        case 7: {
            const _st_P2P_CreateInfo info{"url", "", "", "", 1, false, false};
            hosts.p2p->zorp2p_create_p2sp_task(&info, &on_p2p_created, nullptr);
            break;
        }
        case 8:
            hosts.p2p->zorp2p_control_task(static_cast<uint64_t>(player), op >> 6, &on_p2p_controlled, nullptr);
            break;
        case 9: {
            const uint64_t handle = static_cast<uint64_t>(player);
            hosts.p2p->zorp2p_get_tasks_info(&handle, 1 + (op >> 6), &on_p2p_info, nullptr);
            break;
        }
        case 10:
            hosts.p2p->zorp2p_unit();
            break;
        case 11:
            hosts.p2p->zorp2p_get_sdk_version();
            break;
        case 12:
            hosts.p2p->zorp2p_get_speed_limit();
            break;
        case 13:
            hosts.p2p->zorp2p_init("{}");
            break;
        case 14:
            hosts.video->vp_init_func(&on_video_init);
            break;
        case 15:
            hosts.video->vp_create_playerctrl_func(player);
            break;
        case 16:
            hosts.video->vp_control_task(op >> 6, player);
            break;
        case 17:
            hosts.video->vp_get_task_info(op >> 5, player);
            break;
        case 18:
            hosts.video->vp_get_video_duration(player);
            break;
        case 19:
            hosts.video->set_video_log_callback(player, &on_video_log);
            hosts.video->set_video_msg_callback(player, &on_video_msg);
            break;
        case 20:
            hosts.video->vp_seek_func(player, 5, op & 0x80);
            break;
        case 21:
            program.send_callback(op & 0x20 ? kVideo : kAsr, client);
            break;
        default: {
            // The client's script writes on a task pipe itself: what the
            // host program sends unasked.
            const uint32_t name = client.u32();
            const uint8_t kind = client.byte();
            const uint8_t request_id = client.byte();
            std::vector<uint8_t> bytes = frame(name, kind & 7, request_id, client.bytes(client.byte() % 64), op & 0x80);
            program.write_task((op >> 5) % kHosts, bytes, client.byte() % 3);
            break;
        }
    }
}

void flush_ipc_and_logic() {
    base::PostTaskAndWait(*mojo::core::GetIOTaskRunner(), FROM_HERE, base::BindOnce([] {}));
    std::promise<void> ran;
    if (com::pluginsystem::base::messageloop::post_to_logic_loop([&ran] { ran.set_value(); })) ran.get_future().wait();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        mojo::SetBindingsLogHandler([](const std::string&) {});
        com::pluginsystem::base::messageloop::initialize();
        static auto* ipc = new qmd_test::IpcEnvironment();  // for the whole run
        return ipc->started();
    }();
    if (!ready || size < 2) return 0;
    const size_t client_size = std::min<size_t>(size - 2, data[0] | (data[1] << 8));
    Script client(data + 2, client_size);
    HostProgram program(Script(data + 2 + client_size, size - 2 - client_size));

    Hosts hosts{boost::make_shared<plugin::P2pPluginHost>(), boost::make_shared<plugin::AIEnginePluginHost>(),
                boost::make_shared<plugin::AsrPluginHost>(), boost::make_shared<plugin::VideoPluginHost>()};
    plugin::PluginHost* bases[kHosts] = {hosts.p2p.get(), hosts.ai.get(), hosts.asr.get(), hosts.video.get()};
    const int ids[kHosts] = {1000, 1003, 1004, 3};
    for (int i = 0; i < kHosts; ++i) {
        bases[i]->set_plugin_id(ids[i]);
        mojo::MessagePipe pipe;
        program.task[i] = std::move(pipe.handle1);
        plugin::PluginHostTestPeer::serve_on(*bases[i], pipe.handle0);
    }
    g_reentries = 0;
    g_hosts = &hosts;
    program.start();
    for (int steps = 0; !client.done() && steps < 64; ++steps) client_call(hosts, program, client);
    program.stop();
    for (auto* host : bases) host->uninitialize();
    flush_ipc_and_logic();
    g_hosts = nullptr;
    flush_ipc_and_logic();
    return 0;
}
