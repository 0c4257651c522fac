/*
 * Serves the video player requests of a task pipe by passing them to the player library, and sends
 * the library's messages and log lines back to the client. A player crosses the pipe as an int64
 * and is turned into the library's pointer just before a call. Setters have no reply, while the
 * other requests are answered before their method returns, with a fallback value where the library
 * function cannot be called. Callbacks from the library arrive in static functions, which find the
 * server through g_server_this_obj and forward to callback_remote_. The client must therefore have
 * sent set_video_callback on the current pipe before it can receive any of them.
 */
#include "solution/serverimpl/video_server_impl.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <utility>

#include <boost/format.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/internal_log.h"
#include "base/text_util.h"
#include "sdk/video_player_util.h"
#include "solution/serverimpl/live_server.h"
#include "solution/serverimpl/plugin_server_factory.h"

namespace com::pluginsystem::plugin {

using sdk::vp_player_handle;

namespace {

// Runs during static initialization, so the maker is in the registry before main. The lambda's
// result converts to a shared_ptr of the factory base class, the type the registry stores.
const bool g_video_registered = base::PluginServerFactoryRegistry::register_func(
    Library_Id_Video_Player, [] { return create_server_factory_func<VideoServerImpl>(); });

// The usual fallback handed to call_or for requests that answer with an int32 result.
constexpr int32_t kUnavailable = PluginSDK_Error_Plugin_Unavailable;

// By PlayerInfoEnum value.
const sdk::LibraryFunction<decltype(&::vpSetEnableMute)> kPlayerInfoFunctions[] = {
    QMD_VIDEO_FUNCTION(vpSetEnableMute),
    QMD_VIDEO_FUNCTION(vpSetSeekInfoStatsEnable),
    QMD_VIDEO_FUNCTION(vpSetSummaryInfoStatsEnable),
    QMD_VIDEO_FUNCTION(vpSetNetworkInfoStatsEnable),
    QMD_VIDEO_FUNCTION(vpSetFrameShowStatsEnable),
    QMD_VIDEO_FUNCTION(vpSetVideoStutterStatsEnable),
    QMD_VIDEO_FUNCTION(vpSetPlayErrorEnable),
    QMD_VIDEO_FUNCTION(vpSetOutSyncStatsEnable),
    QMD_VIDEO_FUNCTION(vpSetEnableCustomHls),
    QMD_VIDEO_FUNCTION(vpSetIsAutoPlay),
};

// By PlayerTaskOpertionEnum value.
const sdk::LibraryFunction<decltype(&::vpStart)> kControlFunctions[] = {
    QMD_VIDEO_FUNCTION(vpStart),
    QMD_VIDEO_FUNCTION(vpPlay),
    QMD_VIDEO_FUNCTION(vpPause),
    QMD_VIDEO_FUNCTION(vpStop),
    QMD_VIDEO_FUNCTION(vpDestoryPlayerCtrl),
};

// Table lookup that tolerates values from the pipe which name no entry. N is deduced from the
// array, so a table can grow without a change here, but its order must follow the enum.
template <typename T, size_t N>
const T* pick(const T (&table)[N], int32_t value) {
    // The sign is tested before the cast, because -1 as size_t would be a huge number. With the
    // five entries of kControlFunctions, 4 gives vpDestoryPlayerCtrl, while 5 and -1 give null.
    return value >= 0 && static_cast<size_t>(value) < N ? &table[value] : nullptr;
}

std::string flag_text(bool value) {
    return value ? "1" : "0";
}

// Declared apart from its definition because GCC does not accept the attribute on a definition. It
// lets the compiler check the arguments against the format.
std::string number_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string number_text(const char* format, ...) {
    // Enough for the formats used here: the longest "%f" of a float has a sign, 39 digits, a point
    // and 6 decimals, 47 characters in all, and an int64 needs at most 20. Longer text would be
    // cut to 63 characters by vsnprintf.
    char buffer[64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// "%f" of a rate, then its log line; on an exception the text as far as
// built, after `on_error` has logged the reason.
template <typename OnError>
std::string rate_text(float rate, const char* line_format, OnError on_error) {
    // Declared outside the try, so a failure while the log line is built still returns the number
    // already formatted. A rate of 1.5 gives "1.500000".
    std::string text;
    try {
        text = number_text("%f", static_cast<double>(rate));
        // boost::format throws when the placeholders and arguments do not match, so line_format
        // must hold exactly one placeholder.
        const std::string line = (boost::format(line_format) % text).str();
        internal_log(PluginSDKLog_Info, "%s", line.c_str());
    } catch (const std::exception& e) {
        on_error(e);
    }
    return text;
}

// Constructing a std::string from a null pointer is undefined, so null library text becomes an
// empty string here.
std::string text_or_empty(const char* text) {
    return text ? text : "";
}

}  // namespace

// Where the library's threads find the server; never destroyed, as they may
// call back while the process's exit destroys static objects.
LiveServer<VideoServerImpl>& g_server_this_obj = *new LiveServer<VideoServerImpl>();

// Only keeps the pipe. Binding needs a shared reference to the server, and weak_from_this has none
// to give until the constructor has finished and the shared_ptr owns the object. Requests are
// therefore served from initialize on.
VideoServerImpl::VideoServerImpl(mojo::ScopedMessagePipeHandle task_pipe)
    : receiver_(this), task_pipe_(std::move(task_pipe)) {
    (void)g_video_registered;
    g_server_this_obj.set(this);
}

VideoServerImpl::~VideoServerImpl() {
    // Taken out of the lookup first, before the remote that the library's callbacks use is closed.
    g_server_this_obj.clear(this);
    // Still holds a pipe only if the server was never initialized; otherwise the pipe has moved on
    // to the receiver.
    task_pipe_.reset();
    callback_remote_.reset();
    receiver_.reset_and_wait();
}

// Must be called on a server already owned by a shared_ptr, since binding takes a shared
// reference. The pipe is bound before the base stores id and path, so a request can run while
// plugin_id() is still 0. Binding empties task_pipe_, so a second call would pass an invalid pipe
// and leave the receiver unbound.
int VideoServerImpl::initialize(int plugin_id, std::string library_path, boost::function<void()> disconnect_callback) {
    set_task_pipe_handle(std::move(task_pipe_));
    PluginServerImpl::initialize(plugin_id, std::move(library_path), std::move(disconnect_callback));
    return 0;
}

// Replaces the task pipe, for the first one from initialize as for every later one. The parameter
// is taken by value, so initialize can pass task_pipe_ itself: it is moved out and then back in.
// An invalid pipe just closes the current binding.
void VideoServerImpl::set_task_pipe_handle(mojo::ScopedMessagePipeHandle task_pipe) {
    task_pipe_ = std::move(task_pipe);
    // rebind_for closes the old binding as well; doing it here puts that ahead of dropping the
    // remote that came over the old pipe.
    receiver_.reset();
    // After a new pipe the SDK sends set_video_callback again.
    callback_remote_.reset();
    receiver_.rebind_for(this, std::move(task_pipe_));
}

// The receiver is already closed; the callback remote, the library and its
// players stay until the next task pipe.
void VideoServerImpl::on_disconnect_error(boost::shared_ptr<VideoServerImpl>) {
    // The loss is only logged. process_disconnected is not called, so the disconnect callback
    // given to initialize does not run, and a later set_task_pipe_handle can put the server back
    // to work.
    internal_log(PluginSDKLog_Error, "VideoServerImpl on_task_disconnect_error");
}

// The receiver goes first and its running requests are waited for, so no set_video_callback can
// bind the remote again after it is reset. Closing the binding also releases the shared reference
// held by its disconnect handler, which would otherwise keep the server alive. The server stays in
// g_server_this_obj until its destructor; library callbacks that come in between find an unbound
// remote and are dropped.
void VideoServerImpl::uninitialize() {
    receiver_.reset_and_wait();
    callback_remote_.reset();
    PluginServerImpl::uninitialize();
}

void VideoServerImpl::set_video_callback(mojo::PendingRemote<mojom::VideoCallback> callback) {
    // Move-assignment closes the previous remote's pipe.
    callback_remote_ = mojo::Remote<mojom::VideoCallback>(std::move(callback), mojo::core::GetIOTaskRunner());
}

// The library takes a plain function pointer, which cannot carry a server, so the static function
// is registered and looks the server up when called.
void VideoServerImpl::set_video_msg_callback(int64_t player) {
    QMD_VIDEO_FUNCTION(vpSetMsgCallback).call(vp_player_handle(player), &VideoServerImpl::msg_result_callback);
}

void VideoServerImpl::set_video_log_callback(int64_t player) {
    QMD_VIDEO_FUNCTION(vpSetLogCallback).call(vp_player_handle(player), &VideoServerImpl::log_result_callback);
}

void VideoServerImpl::vp_release_func() {
    QMD_VIDEO_FUNCTION(vpRelease).call();
}

// The character pointer belongs to the request's string and is valid only until this method
// returns. The same holds for the other setters that pass text.
void VideoServerImpl::vp_set_file_path_func(int64_t player, const std::string& path) {
    QMD_VIDEO_FUNCTION(vpSetFilePath).call(vp_player_handle(player), path.c_str());
}

void VideoServerImpl::vp_set_display_handle_func(int64_t player, int64_t hwnd) {
    internal_log(PluginSDKLog_Error, "sdk_vp_set_display_handle begin, hwnd:%lld", static_cast<long long>(hwnd));
    QMD_VIDEO_FUNCTION(vpSetDisplayHandle).call(vp_player_handle(player), hwnd);
}

void VideoServerImpl::vp_set_log_level_func(int64_t player, int32_t level) {
    QMD_VIDEO_FUNCTION(vpSetLogLevel).call(vp_player_handle(player), level);
}

void VideoServerImpl::vp_set_log_path_func(const std::string& path) {
    QMD_VIDEO_FUNCTION(vpSetLogPath).call(path.c_str());
}

void VideoServerImpl::vp_set_custom_http_header_func(int64_t player, const std::string& header) {
    QMD_VIDEO_FUNCTION(vpSetCustomHttpHeader).call(vp_player_handle(player), header.c_str());
}

void VideoServerImpl::vp_set_play_loop_func(int64_t player, int32_t loop) {
    QMD_VIDEO_FUNCTION(vpSetPlayLoop).call(vp_player_handle(player), loop);
}

void VideoServerImpl::vp_set_ua_func(int64_t player, const std::string& user_agent) {
    QMD_VIDEO_FUNCTION(vpSetUserAgent).call(vp_player_handle(player), user_agent.c_str());
}

// The enum value is the index into kPlayerInfoFunctions: 0 calls vpSetEnableMute and 9
// vpSetIsAutoPlay. A value outside the table is ignored, as this request has no reply that could
// report it.
void VideoServerImpl::vp_set_player_info_func(mojom::PlayerInfoEnum info, int64_t player, bool enable) {
    if (auto function = pick(kPlayerInfoFunctions, static_cast<int32_t>(info))) {
        function->call(vp_player_handle(player), enable);
    }
}

void VideoServerImpl::vp_set_decode_mode_func(int64_t player, int32_t mode) {
    QMD_VIDEO_FUNCTION(vpSetDecodeMode).call(vp_player_handle(player), mode);
}

void VideoServerImpl::vp_set_control_backhost_option_func(int64_t player, bool flag, const std::string& option) {
    QMD_VIDEO_FUNCTION(vpSetControlBackhostOption).call(vp_player_handle(player), flag, option.c_str());
}

void VideoServerImpl::vp_set_backhost_option_func(int64_t player, bool flag, int64_t value_1, int64_t value_2) {
    QMD_VIDEO_FUNCTION(vpSetBackhostOption).call(vp_player_handle(player), flag, value_1, value_2);
}

void VideoServerImpl::vp_set_https_rollback_option_func(int64_t player, bool flag_1, bool flag_2, int64_t value_1,
                                                        int32_t value_2) {
    QMD_VIDEO_FUNCTION(vpSetHttpsRollbackOption).call(vp_player_handle(player), flag_1, flag_2, value_1, value_2);
}

void VideoServerImpl::vp_set_httpdns_option_func(int64_t player, bool flag, const std::string& text_1,
                                                 const std::string& text_2) {
    QMD_VIDEO_FUNCTION(vpSetHttpdnsOption).call(vp_player_handle(player), flag, text_1.c_str(), text_2.c_str());
}

void VideoServerImpl::vp_set_dns_cache_option_func(int64_t player, int32_t value) {
    QMD_VIDEO_FUNCTION(vpSetDnsCacheOption).call(vp_player_handle(player), value);
}

void VideoServerImpl::vp_set_noblockaddrinfo_option_func(int64_t player, int32_t value) {
    QMD_VIDEO_FUNCTION(vpSetNoblockaddrinfoOption).call(vp_player_handle(player), value);
}

void VideoServerImpl::vp_set_audio_render_mode_func(int64_t player, int32_t mode) {
    QMD_VIDEO_FUNCTION(vpSetAudioRenderMode).call(vp_player_handle(player), mode);
}

void VideoServerImpl::vp_change_subtitle_func(int64_t player, mojom::SUBTITLE_TYPE type, const std::string& subtitle) {
    QMD_VIDEO_FUNCTION(vpChangeSubtitle).call(vp_player_handle(player), static_cast<int32_t>(type), subtitle.c_str());
}

void VideoServerImpl::vp_set_subtitle_offset_func(int64_t player, int32_t offset) {
    QMD_VIDEO_FUNCTION(vpSetSubtitleOffsetTime).call(vp_player_handle(player), offset);
}

// Run consumes the callback, hence the move; each reply callback can be run once only.
void VideoServerImpl::vp_init_func(vp_init_funcCallback callback) {
    std::move(callback).Run(QMD_VIDEO_FUNCTION(vpInit).call_or(kUnavailable));
}

void VideoServerImpl::vp_create_playerctrl_func(int64_t value, vp_create_playerctrl_funcCallback callback) {
    // The result type is spelled out because nullptr alone does not say which pointer type is
    // meant.
    void* handle = QMD_VIDEO_FUNCTION(vpCreatePlayerCtrl).call_or<void*>(nullptr, value);
    std::move(callback).Run(sdk::vp_player_value(handle));
}

void VideoServerImpl::vp_control_task(mojom::PlayerTaskOpertionEnum operation, int64_t player,
                                      vp_control_taskCallback callback) {
    // An operation outside the table answers -1, which keeps it apart from kUnavailable, the
    // fallback for a known operation. Operation 2 calls vpPause, and 5 is already past the end.
    auto function = pick(kControlFunctions, static_cast<int32_t>(operation));
    std::move(callback).Run(function ? function->call_or(kUnavailable, vp_player_handle(player)) : -1);
}

// Answers each kind of value as text: flags as "1" or "0", integers in decimal, rates with six
// decimals. The single reply at the end serves all cases, so a new case only has to fill the text.
// An unknown info and a null library string both answer an empty text.
void VideoServerImpl::vp_get_task_info(mojom::Task_Info info, int64_t player, vp_get_task_infoCallback callback) {
    void* handle = vp_player_handle(player);
    std::string text;
    switch (info) {
        case mojom::Task_Info::Task_Is_Mute:
            text = flag_text(sdk::sdk_vp_is_mute(handle));
            break;
        case mojom::Task_Info::Task_Volume:
            text = number_text("%d", sdk::sdk_vp_get_volume(handle));
            break;
        case mojom::Task_Info::Task_Play_Rate:
            text = rate_text(sdk::sdk_vp_get_play_rate(handle), "vp_get_task_info Task_Play_Rate rate=%s",
                             [](const std::exception&) {
                                 internal_log(PluginSDKLog_Info, "vp_get_task_info Task_Play_Rate error");
                             });
            break;
        case mojom::Task_Info::Task_Play_Limit:
            text = rate_text(sdk::sdk_vp_get_play_limit(handle), "vp_get_task_info Task_Play_Limit rate=%s",
                             [](const std::exception& e) {
                                 internal_log(PluginSDKLog_Info, "vp_get_task_info Task_Play_Limit error %s", e.what());
                             });
            break;
        case mojom::Task_Info::Task_Duration:
            // PRId64 supplies the right printf length for int64_t, which is long on some platforms
            // and long long on others.
            text = number_text("%" PRId64, sdk::sdk_vp_get_duration(handle));
            break;
        case mojom::Task_Info::Task_Current_Pos:
            text = number_text("%" PRId64, sdk::sdk_vp_get_current_pos(handle));
            break;
        case mojom::Task_Info::Task_Is_Playing:
            text = flag_text(sdk::sdk_vp_is_playing(handle));
            break;
        case mojom::Task_Info::Task_Is_Pause:
            text = flag_text(sdk::sdk_vp_is_paused(handle));
            break;
        case mojom::Task_Info::Task_Get_Version:
            // The version call takes no handle, so the player in the request does not matter here.
            text = text_or_empty(sdk::sdk_vp_get_sdk_version());
            break;
        case mojom::Task_Info::Task_Inside_Subtitlelist:
            text = text_or_empty(sdk::sdk_vp_get_inside_subtitlelist(handle));
            break;
        case mojom::Task_Info::Task_Subtitle_Offset:
            text = number_text("%d", sdk::sdk_vp_get_subtitle_offset(handle));
            break;
        default:
            break;
    }
    std::move(callback).Run(text);
}

void VideoServerImpl::vp_adiust_volume_func(int64_t player, int32_t volume, vp_adiust_volume_funcCallback callback) {
    std::move(callback).Run(QMD_VIDEO_FUNCTION(vpAdjustVolume).call_or(kUnavailable, vp_player_handle(player), volume));
}

void VideoServerImpl::vp_set_play_speed_func(int64_t player, float speed, int32_t value,
                                             vp_set_play_speed_funcCallback callback) {
    std::move(callback).Run(
        QMD_VIDEO_FUNCTION(vpSetPlaySpeed).call_or(kUnavailable, vp_player_handle(player), speed, value));
}

void VideoServerImpl::vp_seek_func(int64_t player, int32_t position, bool flag, vp_seek_funcCallback callback) {
    std::move(callback).Run(QMD_VIDEO_FUNCTION(vpSeek).call_or(kUnavailable, vp_player_handle(player), position, flag));
}

// The fallback here is -1 and not kUnavailable as in the neighbouring requests. It is written as
// int32_t{-1} to fix its type.
void VideoServerImpl::vp_refresh_zolinside_subtitle_func(int64_t player, const std::string& text,
                                                         vp_refresh_zolinside_subtitle_funcCallback callback) {
    std::move(callback).Run(
        QMD_VIDEO_FUNCTION(vpRefreshZolinsideSubtitle).call_or(int32_t{-1}, vp_player_handle(player), text.c_str()));
}

void VideoServerImpl::vp_saveimage_at_current_time_func(int64_t player, const std::string& path) {
    QMD_VIDEO_FUNCTION(vpSaveImageAtCurrentTime).call(vp_player_handle(player), path.c_str());
}

// The same call as Task_Duration in vp_get_task_info, but answered as a number instead of text.
void VideoServerImpl::vp_get_video_duration(int64_t player, vp_get_video_durationCallback callback) {
    std::move(callback).Run(sdk::sdk_vp_get_duration(vp_player_handle(player)));
}

void VideoServerImpl::vp_get_video_cur_pos(int64_t player, vp_get_video_cur_posCallback callback) {
    std::move(callback).Run(sdk::sdk_vp_get_current_pos(vp_player_handle(player)));
}

// The kind chooses both the keys read from the JSON and the record type given to vpSetParam; kinds
// other than 0, 1 and 2 do nothing. Each record is completely filled before the call, so a kind 1
// text with "md5" but no "type" throws while reading and never reaches the library.
void VideoServerImpl::vp_set_p2p_param(int64_t player, int32_t kind, const std::string& json) {
    if (json.empty()) return;
    try {
        const boost::property_tree::ptree tree = base::convert_string_to_ptree(json);
        // get throws when the key is absent, which ends the whole request in the catch below. A
        // dot in a key would be read as a path into nested objects, so keys added here must not
        // contain one.
        auto text = [&tree](const char* key) { return tree.get<std::string>(key); };
        const auto set_param = QMD_VIDEO_FUNCTION(vpSetParam);
        if (kind == 0) {
            TVpP2pCommon record;
            record.fs_id = text("fs_id");
            record.md5 = text("md5");
            record.web_type = tree.get<int32_t>("web_type");
            record.uk = text("uk");
            record.puk = text("puk");
            record.p2p_ip_port = text("p2p_ip_port");
            record.path = text("path");
            record.type = text("type");
            // The record passes as void*, so the compiler cannot check that it fits the kind; the
            // two must be changed together. It lives on this stack frame and is gone once the
            // branch ends.
            set_param.call(vp_player_handle(player), kind, static_cast<void*>(&record));
        } else if (kind == 1) {
            TVpP2pSmooth record;
            record.md5 = text("md5");
            record.type = text("type");
            set_param.call(vp_player_handle(player), kind, static_cast<void*>(&record));
        } else if (kind == 2) {
            TVpP2pOrigin record;
            record.app_ver = text("app_ver");
            record.p2p_ver = text("p2p_ver");
            set_param.call(vp_player_handle(player), kind, static_cast<void*>(&record));
        }
    } catch (const std::exception&) {
        // A missing key or a web_type that is no integer: nothing is set.
    }
}

void VideoServerImpl::vp_set_clut_mix_rate(int64_t player, float rate) {
    QMD_VIDEO_FUNCTION(vpSetClutMixRate).call(vp_player_handle(player), rate);
}

void VideoServerImpl::vp_check_video_intelligent_hd_support(vp_check_video_intelligent_hd_supportCallback callback) {
    std::move(callback).Run(QMD_VIDEO_FUNCTION(vpCheckVideoIntelligentHDSupport).call_or(false));
}

// The arrays from the pipe can have any length, while the record's are fixed, so they are copied
// with a limit.
void VideoServerImpl::vp_set_effect_param(int64_t player, mojom::TVpSoundsEffectPtr effect, bool flag,
                                          vp_set_effect_paramCallback callback) {
    // Zeroed first: a null effect passes a record of zeros, and places not covered by a short
    // array stay 0.
    TVpSoundsEffectRecord record{};
    if (effect) {
        auto copy = [](const auto& source, auto& target) {
            // The smaller size wins. With four places in the target, six values would lose the
            // last two, and three values would leave the fourth place at 0.
            const size_t count = std::min(source.size(), std::size(target));
            std::copy_n(source.begin(), count, std::begin(target));
        };
        copy(effect->float_values_1, record.float_values_1);
        copy(effect->int_values, record.int_values);
        copy(effect->float_values_2, record.float_values_2);
    }
    std::move(callback).Run(
        QMD_VIDEO_FUNCTION(vpSetEffectParams).call_or(kUnavailable, vp_player_handle(player), &record, flag));
}

// Registered by set_video_log_callback. It only finds the server and hands the arguments on
// unchanged.
void VideoServerImpl::log_result_callback(void* context, int level, const char* text) {
    g_server_this_obj.with([&](VideoServerImpl& server) { server.on_log_result_callback(context, level, text); });
}

void VideoServerImpl::msg_result_callback(void* context, void* player, MediaMessage& message) {
    g_server_this_obj.with([&](VideoServerImpl& server) { server.on_msg_result_callback(context, player, message); });
}

void VideoServerImpl::on_log_result_callback(void* context, int level, const char* text) {
    // Tested before the remote is used, since calling through an unbound one is invalid. Log lines
    // that come before set_video_callback, or after the client's end has closed, are dropped and
    // not kept for later.
    if (!callback_remote_.is_bound() || !callback_remote_.is_connected()) return;
    callback_remote_->on_set_log_callback_func(sdk::vp_player_value(context), level, text_or_empty(text));
}

// Copies the library's message into a mojom struct of its own, text included, so that what is sent
// does not refer to the library's memory. Messages are dropped under the same conditions as log
// lines. The message is only read here, though the callback's signature would allow changing it.
void VideoServerImpl::on_msg_result_callback(void* context, void* player, MediaMessage& message) {
    if (!callback_remote_.is_bound() || !callback_remote_.is_connected()) return;
    auto event = mojom::MediaMessage::New(message.value_1, message.value_2, message.value_3,
                                          text_or_empty(message.text), message.value64_1, message.value64_2);
    // Both pointers go out as numbers, the form in which the client got its player from
    // vp_create_playerctrl_func.
    callback_remote_->on_set_msg_callback_func(sdk::vp_player_value(context), sdk::vp_player_value(player),
                                               std::move(event));
}

}  // namespace com::pluginsystem::plugin
