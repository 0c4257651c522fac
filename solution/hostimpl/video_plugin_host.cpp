/*
 * Turns the client's video calls into messages on the task pipe and brings the plugin's callbacks
 * back over a second pipe. An operation takes the host's lock, checks that the host is serving,
 * checks its arguments and the pipe, then either sends and returns or waits in call_and_wait for a
 * reply put into a process-wide slot. The callback pipe is made here and its far end sent over the
 * task pipe, so it is set up again after each new binding; what it brings goes through deliveries_
 * to the logic loop. Teardown closes the deliveries before the pipes.
 */
#include "solution/hostimpl/video_plugin_host.h"

#include <exception>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/message_loop_manager.h"
#include "base/tagged_reply.h"
#include "base/text_util.h"
#include "framework/pluginmanager/plugin_factory.h"
#include "platform/mojo/bindings/enum_utils.h"
#include "platform/mojo/core.h"
#include "solution/hostimpl/client_call.h"
#include "solution/hostimpl/local_server.h"
#include "solution/serverimpl/video_server_impl.h"

namespace com::pluginsystem::plugin {

namespace {

// kSource goes into assertion lines, kHost into the lines of what a handler throws.
constexpr const char* kSource = "solution/hostimpl/video_plugin_host";
constexpr const char* kHost = "VideoPluginHost";
constexpr int kPluginId = 3;
using Lock = boost::lock_guard<boost::recursive_mutex>;

// vp_set_effect_param copies these fixed arrays into the vectors whole, so their sizes decide what
// goes over the pipe.
static_assert(std::extent_v<decltype(TVpSoundsEffectRecord::float_values_1)> == 10 &&
                  std::extent_v<decltype(TVpSoundsEffectRecord::int_values)> == 5 &&
                  std::extent_v<decltype(TVpSoundsEffectRecord::float_values_2)> == 10 &&
                  std::is_same_v<decltype(mojom::TVpSoundsEffect::float_values_1), std::vector<float>> &&
                  std::is_same_v<decltype(mojom::TVpSoundsEffect::int_values), std::vector<int32_t>> &&
                  std::is_same_v<decltype(mojom::TVpSoundsEffect::float_values_2), std::vector<float>>,
              "sound effect tables: 10 floats, 5 int32, 10 floats");
// known_value converts the client's raw int straight to the mojom enum, without a table between
// them. One value of each of the four enums is compared here.
static_assert(Player_Task_Destory == static_cast<int>(mojom::PlayerTaskOpertionEnum::Player_Task_Destory) &&
                  EXTEND_SUBTITLE == static_cast<int>(mojom::SUBTITLE_TYPE::EXTEND_SUBTITLE) &&
                  Info_Auto_Play_Func == static_cast<int>(mojom::PlayerInfoEnum::Info_Auto_Play_Func) &&
                  Task_Subtitle_Offset == static_cast<int>(mojom::Task_Info::Task_Subtitle_Offset),
              "the client's enum values are the mojom ones");

// One waiting operation: its reply slot, and the mutex held across the send
// and the wait, since the slot is the process's and not the host's.
template <class T>
struct SyncCall {
    // `group` must outlive the slot; in VideoShared both live as long as the process.
    explicit SyncCall(ReplyGroup& group, T initial = T()) : reply(group, std::move(initial)) {}
    std::mutex call_mutex;
    ReplyGroup::Slot<T> reply;
};

// Process-wide (one video host at a time); never destroyed, so a reply that
// arrives while the process exits finds it.
struct VideoShared {
    // Atomic because vp_init_func writes it under the host's lock while the init reply reads it on
    // the IPC thread without that lock.
    std::atomic<VideoInitCallback> init_callback{nullptr};
    std::mutex last_op_mutex;
    std::string last_op;

    // The waits that the task pipe's loss ends.
    ReplyGroup waits;
    // The slots follow `waits` in the struct because each is constructed with it, and members are
    // built in the order of their declaration.
    SyncCall<int64_t> create{waits, 0};
    SyncCall<int32_t> control{waits, PluginSDK_Error_Plugin_Unavailable};
    SyncCall<int32_t> refresh{waits, PluginSDK_Error_Plugin_Unavailable};
    SyncCall<std::string> task_info{waits};
    SyncCall<int64_t> duration{waits, 0};
    SyncCall<int64_t> position{waits, 0};
    SyncCall<int32_t> effect{waits, PluginSDK_Error_Plugin_Unavailable};
    SyncCall<bool> hd_support{waits, false};
    // Taken for the send alone: saving an image waits for no reply.
    std::mutex saveimage_mutex;
};

// Built at first use, which the language makes thread-safe, and held by a pointer that is never
// deleted.
VideoShared& shared() {
    static auto* state = new VideoShared();
    return *state;
}

// The step is a trace for the log: an operation leaves "..._start", its reply "..._end", and the
// next operation logs what it finds. A "_start" found there tells that the earlier reply had not
// arrived.
void set_last_op(const std::string& text) {
    std::lock_guard<std::mutex> lock(shared().last_op_mutex);
    shared().last_op = text;
}

// Returns a copy, so that the caller can log it after the lock is gone.
std::string last_op() {
    std::lock_guard<std::mutex> lock(shared().last_op_mutex);
    return shared().last_op;
}

// Stops at the first null and reports it with the caller's line. An empty text passes.
bool texts_present(int line, std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        if (!text) {
            base::assert_fail(kSource, line);
            return false;
        }
    }
    return true;
}

// Turns an int from the client into a mojom enum value. On false the operation must not go on: the
// number is none that the enum knows, and the assertion carries the caller's line.
template <class Enum>
bool known_value(int line, int raw, Enum* out) {
    if (mojo::ConvertToKnownEnumValue(raw, out)) return true;
    base::assert_fail(kSource, line);
    return false;
}

// The p2p record of `kind` as a tree; false for an unknown kind.
bool p2p_tree(int32_t kind, const void* record, boost::property_tree::ptree& tree) {
    // The kind alone decides how the untyped pointer is read, so the caller must pass the struct
    // that belongs to it; a mismatch can't be noticed here.
    switch (kind) {
        case P2p_Param_Common: {
            const auto& common = *static_cast<const TVpP2pCommon*>(record);
            tree.put("fs_id", common.fs_id);
            tree.put("md5", common.md5);
            // Written as decimal digits by to_string, whatever integer type the field has.
            tree.put("web_type", std::to_string(common.web_type));
            tree.put("uk", common.uk);
            tree.put("puk", common.puk);
            tree.put("p2p_ip_port", common.p2p_ip_port);
            tree.put("path", common.path);
            tree.put("type", common.type);
            return true;
        }
        case P2p_Param_Smooth: {
            const auto& smooth = *static_cast<const TVpP2pSmooth*>(record);
            tree.put("md5", smooth.md5);
            tree.put("type", smooth.type);
            return true;
        }
        case P2p_Param_Origin: {
            const auto& origin = *static_cast<const TVpP2pOrigin*>(record);
            tree.put("app_ver", origin.app_ver);
            tree.put("p2p_ver", origin.p2p_ver);
            return true;
        }
        default:
            return false;
    }
}

// Runs while the library's globals are initialized, so that the factory is known without anyone
// calling into this file.
const auto g_registered = PluginFactoryRegistry::register_func(Library_Id_Video_Player,
                                                               internal::create_plugin_factory_func<VideoPluginHost>);

}  // namespace

// deliveries_ stops and resumes the callback pipe through this lambda without knowing the
// receiver. It captures the bare host, which the posted deliveries keep alive through their
// `keep`.
VideoPluginHost::VideoPluginHost()
    : TaskPipeHost(kSource, kHost, shared().waits),
      deliveries_([this](bool read) { read ? _callback_receiver.Resume() : _callback_receiver.Pause(); }) {
    (void)g_registered;
}

// The receiver goes first, so that no further call comes in from the pipe while the callbacks are
// being cleared.
VideoPluginHost::~VideoPluginHost() {
    _callback_receiver.reset();
    deliveries_.forget_callbacks();
    remote_.reset();
}

// Asked under the host's lock by the client's operations. A host that isn't serving is reported as
// an assertion, while a pipe that is merely down is an expected state: the operations handle it
// apart, often with another return value.
bool VideoPluginHost::check_serving(int line) {
    if (is_serving()) return true;
    base::assert_fail(kSource, line);
    return false;
}

// ---- operations ------------------------------------------------------------

int VideoPluginHost::vp_init_func(VideoInitCallback callback) {
    // 0 means that the request was sent, not that the plugin is ready: the outcome comes later
    // through the callback. A host that isn't serving or a null callback gives -1, a pipe that is
    // down kNoAnswer.
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return -1;
    if (!callback) {
        base::assert_fail(kSource, __LINE__);
        return -1;
    }
    // Stored before the send, since the reply may arrive on the IPC thread before this function
    // returns.
    shared().init_callback = callback;
    if (!task_pipe_up()) return kNoAnswer;
    internal_log(PluginSDKLog_Info, "VideoPluginHost vp_init_func");
    set_last_op("vp_init_start");
    // Weak, because the host owns the remote and the remote holds this handler: a strong pointer
    // would let the host keep itself alive. If the host is gone when the reply comes, the result
    // is logged and goes no further.
    const boost::weak_ptr<VideoPluginHost> weak(boost::static_pointer_cast<VideoPluginHost>(shared_from_this()));
    remote_->vp_init_func(::base::BindOnce(
        [](boost::weak_ptr<VideoPluginHost> weak, int32_t result) {
            call_client(kHost, "init reply", [&] {
                internal_log(PluginSDKLog_Info, "VideoPluginHost vp_init_func_end %d", result);
                set_last_op("vp_init_end");
                if (auto host = weak.lock()) host->on_init_reply(result);
            });
        },
        weak));
    return 0;
}

// Passes the atomic itself and not its value, so that it is read after the closed check.
// close_callbacks closes first and clears the pointer second, so a reply that races with it finds
// one or the other.
void VideoPluginHost::on_init_reply(int32_t result) {
    deliveries_.deliver_init(shared().init_callback, result);
}

// One way, with no reply: the return says nothing about when the release is done.
void VideoPluginHost::vp_release_func() {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (task_pipe_up()) remote_->vp_release_func();
}

// Returns the new player's handle, or 0 for any failure the code knows: not serving, pipe down, no
// answer, or a reply of 0 or -1. The host's lock taken here stays held during the wait, since
// call_and_wait lets go only of its own recursive hold; reply handlers must therefore not take
// that lock.
int64_t VideoPluginHost::vp_create_playerctrl_func(int64_t value) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return 0;
    if (!task_pipe_up()) {
        internal_log(PluginSDKLog_Error, "VideoPluginHost vp_create_playerctrl_func _remote is null");
        return 0;
    }
    internal_log(PluginSDKLog_Error, "VideoPluginHost vp_create_playerctrl_func last_op %s", last_op().c_str());
    // Before the send: a prompt reply's "_end" must not be overwritten.
    set_last_op("vp_create_playerctrl_start");
    // Stands for an empty result, so that the log can tell it from the replies 0 and -1. It covers
    // a lost pipe as well as a timeout.
    constexpr int64_t kTimedOut = -2;
    // Taken after the host's lock, as in the other waiting operations. It stays held until the
    // value is out of the slot, so that no second call can begin on the same slot in between.
    const std::lock_guard<std::mutex> one_call(shared().create.call_mutex);
    const int64_t handle =
        call_and_wait(shared().create.reply, create_timeout_, [&](auto* server, auto tag) {
            // The handler works on process-wide state alone and needs no host, so a late reply is
            // harmless to a host already gone. The tag tells the slot which call it answers.
            server->vp_create_playerctrl_func(
                value, ::base::BindOnce(
                           [](base::TaggedReply<int64_t>::Tag tag, int64_t handle) {
                               call_client(kHost, "create reply", [&] {
                                   internal_log(PluginSDKLog_Info, "VideoPluginHost on_create_playerctrl handle = %lld",
                                                static_cast<long long>(handle));
                                   // Before the put, which may release the waiting thread: by then
                                   // the trace already shows the step as ended.
                                   set_last_op("vp_create_playerctrl_end");
                                   shared().create.reply.put(tag, handle);
                               });
                           },
                           tag));
        }).value_or(kTimedOut);
    const char* failure = nullptr;
    // For example, a reply of 0 logs the null handle, -1 the error and -2 the timeout, and the
    // client gets 0 in each case. Another negative value such as -5 matches none of them and is
    // returned as it is.
    if (handle == 0) {
        failure = "VideoPluginHost vp_create_playerctrl_func create player handle failed, handle is null";
    } else if (handle == -1) {
        failure = "VideoPluginHost vp_create_playerctrl_func create player handle failed, handle is error";
    } else if (handle == kTimedOut) {
        failure = "VideoPluginHost vp_create_playerctrl_func create player handle failed, time out";
    }
    if (failure) {
        internal_log(PluginSDKLog_Error, "%s", failure);
        return 0;
    }
    return handle;
}

// The setters without a result follow this pattern: a host that isn't serving or a null text is
// asserted and nothing is sent, and with the pipe down the call is dropped without a word. The
// client can't tell a dropped setting from a sent one.
void VideoPluginHost::vp_set_file_path_func(int64_t player, const char* path) {
    Lock lock(mutex());
    if (!check_serving(__LINE__) || !texts_present(__LINE__, {path})) return;
    if (task_pipe_up()) remote_->vp_set_file_path_func(player, path);
}

void VideoPluginHost::vp_set_display_handle_func(int64_t player, int64_t display) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (task_pipe_up()) remote_->vp_set_display_handle_func(player, display);
}

void VideoPluginHost::vp_set_log_level_func(int64_t player, int32_t level) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (task_pipe_up()) remote_->vp_set_log_level_func(player, level);
}

// Takes no player: the path goes to the server without one.
void VideoPluginHost::vp_set_log_path_func(const char* path) {
    Lock lock(mutex());
    if (!check_serving(__LINE__) || !texts_present(__LINE__, {path})) return;
    if (task_pipe_up()) remote_->vp_set_log_path_func(path);
}

void VideoPluginHost::vp_set_custom_http_header_func(int64_t player, const char* header) {
    Lock lock(mutex());
    if (!check_serving(__LINE__) || !texts_present(__LINE__, {header})) return;
    if (task_pipe_up()) remote_->vp_set_custom_http_header_func(player, header);
}

void VideoPluginHost::vp_set_play_loop_func(int64_t player, int32_t loop) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (task_pipe_up()) remote_->vp_set_play_loop_func(player, loop);
}

void VideoPluginHost::vp_set_ua_func(int64_t player, const char* user_agent) {
    Lock lock(mutex());
    if (!check_serving(__LINE__) || !texts_present(__LINE__, {user_agent})) return;
    if (task_pipe_up()) remote_->vp_set_ua_func(player, user_agent);
}

// Returns the plugin's own result, -1 when not serving or for an unknown operation, 0 when the
// pipe is down, and kNoAnswer when no reply came. Destroying a player also ends its messages, in
// two steps: no new delivery once the request is sent, then a wait for the one that is running.
int VideoPluginHost::vp_control_task(int operation, int64_t player) {
    // Set inside the send, so it stays false when nothing was sent. It carries the decision out of
    // the locked block to the wait.
    bool destroyed = false;
    int result = 0;
    {
        Lock lock(mutex());
        mojom::PlayerTaskOpertionEnum known{};
        if (!check_serving(__LINE__) || !known_value(__LINE__, operation, &known)) return -1;
        if (!task_pipe_up()) return 0;
        // Before the send, so that the reply reads this step and leaves its
        // own "_end" behind, however soon it comes.
        internal_log(PluginSDKLog_Info, "VideoPluginHost vp_control_task op = %d last_op= %s", operation,
                     last_op().c_str());
        // Operation 2, for example, leaves "vp_control_task_start 2".
        set_last_op("vp_control_task_start " + std::to_string(operation));
        const std::lock_guard<std::mutex> one_call(shared().control.call_mutex);
        result = call_and_wait(shared().control.reply, kReplyTimeout, [&](auto* server, auto tag) {
                     server->vp_control_task(
                         known, player,
                         ::base::BindOnce(
                             [](base::TaggedReply<int32_t>::Tag tag, int32_t result) {
                                 call_client(kHost, "control reply", [&] {
                                     internal_log(PluginSDKLog_Info,
                                                  "VideoPluginHost on_control_task_end error = %d last_op= %s", result,
                                                  last_op().c_str());
                                     // Comes after the log line above, which is meant to show the
                                     // step that was current when the reply arrived.
                                     set_last_op("vp_control_task_end");
                                     shared().control.reply.put(tag, result);
                                 });
                             },
                             tag));
                     if (known == mojom::PlayerTaskOpertionEnum::Player_Task_Destory) {
                         // Right after the send and not after the reply, so that the player's
                         // messages stop even if the answer times out. From here on the client may
                         // count on no new message for it, and after wait_for_player on none still
                         // running on another thread.
                         deliveries_.remove_player(player);
                         destroyed = true;
                     }
                 }).value_or(kNoAnswer);
    }
    // Outside the host's lock: the delivery may itself be calling in.
    if (destroyed) deliveries_.wait_for_player(player);
    return result;
}

// The plugin's result is not waited for: 0 means sent, or dropped because the pipe was down. The
// volume and speed calls below do the same.
int VideoPluginHost::vp_seek_func(int64_t player, int32_t position, bool flag) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return -1;
    if (!task_pipe_up()) return 0;
    // The interface method takes a reply handler, so an empty one is given and the result is
    // dropped.
    remote_->vp_seek_func(player, position, flag, ::base::BindOnce([](int32_t) {}));
    return 0;
}

int VideoPluginHost::vp_adiust_volume_func(int64_t player, int32_t volume) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return -1;
    if (!task_pipe_up()) return 0;
    remote_->vp_adiust_volume_func(player, volume, ::base::BindOnce([](int32_t) {}));
    return 0;
}

int VideoPluginHost::vp_set_play_speed_func(int64_t player, float speed, int32_t value) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return -1;
    if (!task_pipe_up()) return 0;
    remote_->vp_set_play_speed_func(player, speed, value, ::base::BindOnce([](int32_t) {}));
    return 0;
}

// The checks run from left to right and stop at the first failure, so one bad call gives one
// assertion. `known` is read only after its conversion has succeeded.
void VideoPluginHost::vp_change_subtitle_func(int64_t player, int kind, const char* text) {
    Lock lock(mutex());
    mojom::SUBTITLE_TYPE known{};
    if (!check_serving(__LINE__) || !known_value(__LINE__, kind, &known) || !texts_present(__LINE__, {text})) return;
    if (task_pipe_up()) remote_->vp_change_subtitle_func(player, known, text);
}

void VideoPluginHost::vp_set_subtitle_offset_func(int64_t player, int32_t offset) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (task_pipe_up()) remote_->vp_set_subtitle_offset_func(player, offset);
}

// -1 tells of a wrong call (not serving, null text), kNoAnswer of a plugin that could not be
// reached or did not reply within kReplyTimeout.
int VideoPluginHost::vp_refresh_zolinside_subtitle_func(int64_t player, const char* text) {
    Lock lock(mutex());
    if (!check_serving(__LINE__) || !texts_present(__LINE__, {text})) return -1;
    if (!task_pipe_up()) return kNoAnswer;
    const std::lock_guard<std::mutex> one_call(shared().refresh.call_mutex);
    // The lambda may capture locals by reference because call_and_wait runs it before it returns.
    // What outlives the call, the reply handler, holds the process-wide slot and a copy of the
    // tag.
    return call_and_wait(shared().refresh.reply, kReplyTimeout,
                         [&](auto* server, auto tag) {
                             server->vp_refresh_zolinside_subtitle_func(player, text,
                                                                        put_reply(shared().refresh.reply, tag, kHost));
                         })
        .value_or(kNoAnswer);
}

// `feature` comes first here and in the message, ahead of the player.
void VideoPluginHost::vp_set_player_info_func(int feature, int64_t player, bool enable) {
    Lock lock(mutex());
    mojom::PlayerInfoEnum known{};
    if (!check_serving(__LINE__) || !known_value(__LINE__, feature, &known)) return;
    if (task_pipe_up()) remote_->vp_set_player_info_func(known, player, enable);
}

void VideoPluginHost::vp_set_decode_mode_func(int64_t player, int32_t mode) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (task_pipe_up()) remote_->vp_set_decode_mode_func(player, mode);
}

// The result is never null, but it points into task_info_text_: the next call on this host
// overwrites it, from whichever thread, so the client must copy what it wants to keep. Each
// failure gives an empty text, the same as an empty reply.
const char* VideoPluginHost::vp_get_task_info(int item, int64_t player) {
    Lock lock(mutex());
    // Cleared before the checks, so that an early return can't hand out the text of an earlier
    // call.
    task_info_text_.clear();
    mojom::Task_Info known{};
    if (!check_serving(__LINE__) || !known_value(__LINE__, item, &known)) return task_info_text_.c_str();
    if (!task_pipe_up()) return task_info_text_.c_str();
    const std::lock_guard<std::mutex> one_call(shared().task_info.call_mutex);
    task_info_text_ = call_and_wait(shared().task_info.reply, kReplyTimeout, [&](auto* server, auto tag) {
                          server->vp_get_task_info(known, player, put_reply(shared().task_info.reply, tag, kHost));
                      }).value_or(std::string());
    return task_info_text_.c_str();
}

void VideoPluginHost::vp_set_audio_render_mode_func(int64_t player, int32_t mode) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (task_pipe_up()) remote_->vp_set_audio_render_mode_func(player, mode);
}

// -1 means that nothing was asked (not serving or pipe down), while 0 stands for a missing reply.
// A caller can't tell that 0 from a duration of 0 sent by the plugin.
int64_t VideoPluginHost::vp_get_video_duration(int64_t player) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return -1;
    if (!task_pipe_up()) return -1;
    const std::lock_guard<std::mutex> one_call(shared().duration.call_mutex);
    return call_and_wait(shared().duration.reply, kReplyTimeout,
                         [&](auto* server, auto tag) {
                             server->vp_get_video_duration(player, put_reply(shared().duration.reply, tag, kHost));
                         })
        .value_or(int64_t{0});
}

// Has the same return values as vp_get_video_duration, but a slot of its own, so that a late reply
// to one query can't land in the other's slot.
int64_t VideoPluginHost::vp_get_video_cur_pos(int64_t player) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return -1;
    if (!task_pipe_up()) return -1;
    const std::lock_guard<std::mutex> one_call(shared().position.call_mutex);
    return call_and_wait(shared().position.reply, kReplyTimeout,
                         [&](auto* server, auto tag) {
                             server->vp_get_video_cur_pos(player, put_reply(shared().position.reply, tag, kHost));
                         })
        .value_or(int64_t{0});
}

// `record` must be the struct that `kind` names. 0 means sent, or skipped for a null record or a
// pipe that is down; in those cases the kind isn't looked at, so even an unknown one gives 0. With
// a record and a working pipe an unknown kind gives -1.
int VideoPluginHost::vp_set_p2p_param_func(int64_t player, int32_t kind, const void* record) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return -1;
    internal_log(PluginSDKLog_Info, "vp_set_p2p_param_func");
    if (!task_pipe_up() || !record) return 0;
    std::string json;
    // Filling the tree and writing it out may throw. Caught here, the exception becomes -1 and
    // does not reach the client, and nothing has been sent yet.
    try {
        boost::property_tree::ptree tree;
        if (!p2p_tree(kind, record, tree)) return -1;
        json = base::convert_ptree_to_string(tree);
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "vp_set_p2p_param_func exception[%s]", e.what());
        return -1;
    }
    remote_->vp_set_p2p_param(player, kind, json);
    return 0;
}

// One way: 0 does not tell whether the rate was applied or even sent, since a pipe that is down
// gives 0 as well.
int VideoPluginHost::vp_set_clut_mix_rate(int64_t player, float rate) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return -1;
    if (!task_pipe_up()) return 0;
    remote_->vp_set_clut_mix_rate(player, rate);
    return 0;
}

// `effect` is read as a TVpSoundsEffectRecord. A null one is no error: the message is still sent,
// with none of its tables filled here.
int VideoPluginHost::vp_set_effect_param(int64_t player, const void* effect, bool flag) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return -1;
    if (!task_pipe_up()) return kNoAnswer;
    auto sounds = mojom::TVpSoundsEffect::New();
    if (effect) {
        const auto& record = *static_cast<const TVpSoundsEffectRecord*>(effect);
        // The whole arrays are copied, 10 floats, 5 integers and 10 floats, so the client's memory
        // is not needed after this.
        sounds->float_values_1.assign(std::begin(record.float_values_1), std::end(record.float_values_1));
        sounds->int_values.assign(std::begin(record.int_values), std::end(record.int_values));
        sounds->float_values_2.assign(std::begin(record.float_values_2), std::end(record.float_values_2));
    }
    const std::lock_guard<std::mutex> one_call(shared().effect.call_mutex);
    return call_and_wait(shared().effect.reply, kReplyTimeout,
                         [&](auto* server, auto tag) {
                             // Moves the record into the message, so the lambda can serve for one
                             // send and no more.
                             server->vp_set_effect_param(player, std::move(sounds), flag,
                                                         put_reply(shared().effect.reply, tag, kHost));
                         })
        .value_or(kNoAnswer);
}

// False also covers a host that isn't serving, a pipe that is down and a reply that did not come,
// so it means "not known to be supported".
bool VideoPluginHost::vp_check_video_intelligent_hd_support() {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return false;
    if (!task_pipe_up()) return false;
    const std::lock_guard<std::mutex> one_call(shared().hd_support.call_mutex);
    return call_and_wait(
               shared().hd_support.reply, kReplyTimeout,
               [&](auto* server, auto tag) {
                   server->vp_check_video_intelligent_hd_support(put_reply(shared().hd_support.reply, tag, kHost));
               })
        .value_or(false);
}

void VideoPluginHost::vp_set_control_backhost_option_func(int64_t player, bool flag, const char* option) {
    Lock lock(mutex());
    if (!check_serving(__LINE__) || !texts_present(__LINE__, {option})) return;
    if (task_pipe_up()) remote_->vp_set_control_backhost_option_func(player, flag, option);
}

void VideoPluginHost::vp_set_backhost_option_func(int64_t player, bool flag, int64_t value_1, int64_t value_2) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (task_pipe_up()) remote_->vp_set_backhost_option_func(player, flag, value_1, value_2);
}

void VideoPluginHost::vp_set_https_rollback_option_func(int64_t player, bool flag_1, bool flag_2, int64_t value_1,
                                                        int32_t value_2) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (task_pipe_up()) remote_->vp_set_https_rollback_option_func(player, flag_1, flag_2, value_1, value_2);
}

// Both texts are required: if either is null, neither is sent.
void VideoPluginHost::vp_set_httpdns_option_func(int64_t player, bool flag, const char* text_1, const char* text_2) {
    Lock lock(mutex());
    if (!check_serving(__LINE__) || !texts_present(__LINE__, {text_1, text_2})) return;
    if (task_pipe_up()) remote_->vp_set_httpdns_option_func(player, flag, text_1, text_2);
}

void VideoPluginHost::vp_set_dns_cache_option_func(int64_t player, int32_t value) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (task_pipe_up()) remote_->vp_set_dns_cache_option_func(player, value);
}

void VideoPluginHost::vp_set_noblockaddrinfo_option_func(int64_t player, int32_t value) {
    Lock lock(mutex());
    if (!check_serving(__LINE__)) return;
    if (task_pipe_up()) remote_->vp_set_noblockaddrinfo_option_func(player, value);
}

void VideoPluginHost::vp_saveimage_at_current_time_func(int64_t player, const char* path) {
    Lock lock(mutex());
    if (!check_serving(__LINE__) || !texts_present(__LINE__, {path})) return;
    // Process-wide, whereas the host's lock belongs to one host. It comes second, after that lock,
    // as the call mutexes do.
    std::lock_guard<std::mutex> save_lock(shared().saveimage_mutex);
    if (task_pipe_up()) remote_->vp_saveimage_at_current_time_func(player, path);
}

// ---- the callback channel -----------------------------------------------------

void VideoPluginHost::set_video_log_callback(int64_t player, VideoLogCallback callback) {
    Lock lock(mutex());
    if (!check_serving(__LINE__) || !callback) return;
    // Asks the server for the log lines of this player. The callback below is kept even when the
    // pipe is down and this is skipped.
    if (task_pipe_up()) remote_->set_video_log_callback(player);
    // One callback serves all players: a later call replaces it, whichever player it names.
    deliveries_.set_log_callback(callback);
}

// Unlike the log callback, this one is not remembered when the pipe is down: the client has to set
// it again once the pipe is up. For a player that already has a callback the request is sent again
// but the first callback stays.
void VideoPluginHost::set_video_msg_callback(int64_t player, VideoMsgCallback callback) {
    Lock lock(mutex());
    if (!check_serving(__LINE__) || !callback || !task_pipe_up()) return;
    remote_->set_video_msg_callback(player);
    deliveries_.add_msg_callback(player, callback);
}

void VideoPluginHost::set_video_callback() {
    // Makes the callback pipe: the receiving end stays here and is read on the IPC thread, the
    // other goes to the server. It runs when a task pipe is bound and again on the logic loop
    // after the callback pipe was lost; calling it with a working channel does nothing. The host's
    // lock comes before channel_mutex_.
    Lock lock(mutex());
    // Remote mode only: in-process hosting has no host program to call back.
    if (process_id() == 0) {
        base::assert_fail(kSource, __LINE__);
        return;
    }
    ::base::AutoLock channel_lock(channel_mutex_);
    // Asked under channel_mutex_, because close_callbacks closes the deliveries before it takes
    // that lock. Either this sees the close, or close_callbacks comes later and resets the
    // receiver bound below; no receiver stays open after a teardown.
    if (deliveries_.closed()) return;
    // With the task pipe down there is no way to hand over the far end. The next
    // on_task_pipe_bound comes here again.
    if (callback_bound || !task_pipe_up() || _callback_receiver.is_bound()) return;
    _callback_remote = mojo::PendingRemote<mojom::VideoCallback>();
    mojo::MessagePipe pipe;
    _callback_remote = mojo::PendingRemote<mojom::VideoCallback>(std::move(pipe.handle1), 0);
    // Numbers this receiver for its loss handler. If the handler of binding 1 runs when 2 is
    // already current, the numbers differ and the new receiver is left alone.
    const uint64_t binding = ++receiver_binding_;
    // The new receiver starts unpaused, so the paused flag must say so before the first message is
    // counted.
    deliveries_.reading_restarted();
    if (pipe.handle0.is_valid()) {
        _callback_receiver.Bind(mojo::PendingReceiver<mojom::VideoCallback>(std::move(pipe.handle0)),
                                mojo::core::GetIOTaskRunner());
    } else {
        _callback_receiver.reset();
    }
    const boost::weak_ptr<VideoPluginHost> weak(boost::static_pointer_cast<VideoPluginHost>(shared_from_this()));
    // The receiver belongs to the host and holds this handler, so the host is referred to weakly,
    // as in vp_init_func.
    _callback_receiver.set_disconnect_handler(::base::BindOnce(
        [](boost::weak_ptr<VideoPluginHost> weak, uint64_t binding) {
            if (auto host = weak.lock()) host->on_receiver_disconnect_error(binding);
        },
        weak, binding));
    internal_log(PluginSDKLog_Error, "VideoPluginHost _callback_receiver Bind OK");
    // Moves the sending end away; the host keeps no way to write into its own callback pipe.
    remote_->set_video_callback(std::move(_callback_remote));
    callback_bound = true;
}

// Runs on the IPC thread when the callback pipe breaks, and takes channel_mutex_ but not the
// host's lock: an operation may hold that one while it waits for a reply, which this thread could
// then not read.
void VideoPluginHost::on_receiver_disconnect_error(uint64_t binding) {
    call_client(kHost, "on_receiver_disconnect_error", [&] {
        {
            ::base::AutoLock channel_lock(channel_mutex_);
            if (binding != receiver_binding_) return;
            // Makes a second report of the same loss a stale one.
            ++receiver_binding_;
            internal_log(PluginSDKLog_Error, "VideoPluginHost on_receiver_disconnect_error");
            // Both this and the reset are needed, since set_video_callback returns early if the
            // flag is set or the receiver is still bound.
            callback_bound = false;
            _callback_receiver.reset();
        }
        boost::shared_ptr<VideoPluginHost> self = boost::static_pointer_cast<VideoPluginHost>(shared_from_this());
        // Posted because set_video_callback takes the host's lock. The strong pointer keeps the
        // host until the task has run; if the host was closed or the task pipe lost by then, the
        // task finds that out and does nothing.
        base::messageloop::post_to_logic_loop([self] { self->set_video_callback(); });
    });
}

// Called on the IPC thread without the host's lock, which is enough because the log callback is
// atomic. Log lines reach the client again once it sets the callback anew; the message callbacks
// stay in their table.
void VideoPluginHost::on_task_pipe_lost() {
    internal_log(PluginSDKLog_Error, "VideoPluginHost on_remote_disconnect");
    deliveries_.set_log_callback(nullptr);
}

// Arrives on the IPC thread, which must stay free to read the pipes, so the client's code is left
// to the logic loop. shared_from_this keeps the host, and with it deliveries_, until the posted
// task is gone.
void VideoPluginHost::on_set_log_callback_func(int64_t context, int32_t value, const std::string& text) {
    call_client(kHost, "on_set_log_callback_func",
                [&] { deliveries_.post_log(shared_from_this(), context, value, text); });
}

// Takes the same way as a log line. The message is moved on, and post_msg copies its fields out
// before the task is posted.
void VideoPluginHost::on_set_msg_callback_func(int64_t context, int64_t player, mojom::MediaMessagePtr message) {
    call_client(kHost, "on_set_msg_callback_func",
                [&] { deliveries_.post_msg(shared_from_this(), context, player, std::move(message)); });
}

// Ends callbacks to the client for good, without waiting for one that is running. The order
// matters: closing first makes set_video_callback and a late init reply give up, then the init
// pointer and the receiver go. Teardown may come through here twice, and the second pass changes
// nothing.
void VideoPluginHost::close_callbacks() {
    deliveries_.close();
    shared().init_callback = nullptr;
    ::base::AutoLock channel_lock(channel_mutex_);
    _callback_receiver.reset();
}

// ---- PluginHost ----------------------------------------------------------------

void VideoPluginHost::uninitialize() {
    {
        // Held for the closing alone and let go before the base class goes on with its own part.
        Lock lock(mutex());
        close_callbacks();
    }
    // No wait for a callback in flight: this may run under the manager's
    // lock, which that callback may be asking for (see when_settled).
    PluginHost::uninitialize();
}

// Lets the caller put off what must not happen while client code is running, instead of blocking
// for it. On false `then` runs later, on the thread where the last delivery ends.
bool VideoPluginHost::when_settled(boost::function<void()> then) {
    return deliveries_.when_settled(std::move(then));
}

void VideoPluginHost::release_task_pipe() {
    // The teardown's path to here does not pass uninitialize above; its loops
    // are stopped and joined before the library's uninit returns.
    close_callbacks();
    // After the callbacks are closed, this makes the current binding stale, drops the remote and
    // ends the waits on the shared slots.
    TaskPipeHost::release_task_pipe();
}

// The flag is ignored: the callback pipe's far end travels over the task pipe, so a later pipe
// needs the setup as much as the first. The host's recursive lock is already held here and is
// taken once more inside.
void VideoPluginHost::on_task_pipe_bound(bool) {
    set_video_callback();
}

// Hosts the server in this process; local_server_ and the host's mutex are handed over to the
// shared helper, whose result is returned unchanged.
int VideoPluginHost::create_local_server(mojo::OutgoingInvitation invitation) {
    return make_local_server<VideoServerImpl>(invitation, kPluginId, mutex(), local_server_, kSource, __LINE__);
}

}  // namespace com::pluginsystem::plugin
