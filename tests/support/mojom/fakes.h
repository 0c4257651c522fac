// Implementations of every interface of the module that record each call as
// text ("method(arg,...)") and keep or answer its reply callback.
#pragma once

#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mojom/plugin.mojom.h"

namespace qmd_test {

namespace m = com::pluginsystem::plugin::mojom;

// Every Str overload turns one value into the text the call logs compare, and overload resolution
// on the value's type picks the form. The quotes here keep an empty text visible as "" and tell
// the text "7" from the number 7.
inline std::string Str(const std::string& s) {
    return "\"" + s + "\"";
}
// A string literal handed to Str would land here and read as true, because pointer to bool is a
// standard conversion and beats the one to std::string. Wrap literals in std::string to get quoted
// text.
inline std::string Str(bool b) {
    return b ? "true" : "false";
}
inline std::string Str(int32_t v) {
    return std::to_string(v);
}
// The u suffix keeps the signedness visible: an unsigned 5 reads 5u, a signed 5 reads 5.
inline std::string Str(uint32_t v) {
    return std::to_string(v) + "u";
}
inline std::string Str(int64_t v) {
    return std::to_string(v);
}
inline std::string Str(uint64_t v) {
    return std::to_string(v) + "u";
}
// %g keeps six significant digits, so 0.1f reads 0.1 rather than its longer binary value; floats
// that differ only beyond the sixth digit give the same text.
inline std::string Str(float v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}
// Restricted to enums so that it does not compete with the number overloads. A scoped enum needs
// an operator<< of its own, and the text is whatever that operator prints.
template <typename E, typename = std::enable_if_t<std::is_enum<E>::value>>
std::string Str(E e) {
    std::ostringstream os;
    os << e;
    return os.str();
}
// These templates must be declared ahead of Join. Join finds Str by ordinary lookup where Join is
// defined, and argument-dependent lookup searches only the namespaces of the argument's types
// (std, mojo, the mojom module), never qmd_test.
template <typename T>
std::string Str(const std::vector<T>& v);
template <typename S>
std::string Str(const mojo::StructPtr<S>& p);
// Mojo holds a struct in either StructPtr or InlinedStructPtr, so both need an overload with the
// same output.
template <typename S>
std::string Str(const mojo::InlinedStructPtr<S>& p);
// Shows only validity and version, for example remote(v0). The remote is taken by reference and
// left intact, so it can still be moved after it was recorded.
template <typename I>
std::string Str(const mojo::PendingRemote<I>& p) {
    return p.is_valid() ? "remote(v" + std::to_string(p.version()) + ")" : "remote(invalid)";
}

// Serves calls without arguments, which then read as "method()".
inline std::string Join() {
    return "";
}
// The fold over the comma operator runs left to right, so the text keeps the argument order:
// Join(7, true) gives 7,true.
template <typename T, typename... R>
std::string Join(const T& first, const R&... rest) {
    std::string s = Str(first);
    ((s += "," + Str(rest)), ...);
    return s;
}

// The Fields overloads must all stand above the Str templates for struct pointers further down.
// The struct types live in the mojom namespace, so argument-dependent lookup would not find an
// overload in qmd_test that is declared later. A new struct needs its overload in this group.
inline std::string Fields(const m::CreateInfo& v) {
    return "CreateInfo{" + Join(v.text_1, v.text_2, v.text_3, v.text_4, v.value, v.flag_1, v.flag_2) + "}";
}
inline std::string Fields(const m::P2pResult& v) {
    return "P2pResult{" + Join(v.cookie, v.error_code, v.extra_code, v.text) + "}";
}
// The prefix is the short "Task", not the type name, so expected texts have to use it too.
inline std::string Fields(const m::DownloadTaskInfo& v) {
    return "Task{" +
           Join(v.error_code, v.value_1, v.value_2, v.value64_1, v.value64_2, v.value64_3, v.value_3, v.value_4, v.text,
                v.value_5, v.value_6, v.value_7) +
           "}";
}
inline std::string Fields(const m::RapidUploadInfo& v) {
    return "RapidUploadInfo{" + Join(v.text_1, v.text_2, v.value) + "}";
}
// Points carry no name before their bracket, which keeps the four points of a Box readable on one
// line.
inline std::string Fields(const m::Point& v) {
    return "(" + Join(v.x, v.y) + ")";
}
inline std::string Fields(const m::Box& v) {
    return "Box{" + Join(v.point_1, v.point_2, v.point_3, v.point_4) + "}";
}
inline std::string Fields(const m::OcrResult& v) {
    return "OcrResult{" + Join(v.boxes, v.texts, v.code) + "}";
}
inline std::string Fields(const m::MediaMessage& v) {
    return "MediaMessage{" + Join(v.value_1, v.value_2, v.value_3, v.text, v.value64_1, v.value64_2) + "}";
}
// Prefixed "Effect" rather than with the full type name.
inline std::string Fields(const m::TVpSoundsEffect& v) {
    return "Effect{" + Join(v.float_values_1, v.int_values, v.float_values_2) + "}";
}

// Elements go through Str again, so vectors of structs or of vectors nest. The int32_t values 1
// and 2 give [1,2], and an empty vector gives [].
template <typename T>
std::string Str(const std::vector<T>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + Str(v[i]);
    return s + "]";
}
// A null struct is written as null instead of being dereferenced, so a call that carried no struct
// can be told from one with empty fields.
template <typename S>
std::string Str(const mojo::StructPtr<S>& p) {
    return p ? Fields(*p) : "null";
}
template <typename S>
std::string Str(const mojo::InlinedStructPtr<S>& p) {
    return p ? Fields(*p) : "null";
}
// Two's-complement arithmetic for the derived replies: inputs come from the
// fuzzer too, so nothing may overflow.
template <typename T>
T Add(T a, int64_t b) {
    using U = std::make_unsigned_t<T>;
    // The sum is taken in the unsigned type of T, where it wraps, and b is first cut to the width
    // of T. For int32_t, 5 and -1 give 4, and 2147483647 and 1 give -2147483648.
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}

// Records calls; thread-safe since calls arrive on the IPC thread.
class CallLog {
public:
    // The text is already built when it gets here, so the lock covers only the append.
    void Add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Hands over the calls and empties the log under one lock, so a call that arrives meanwhile
    // lands either in this batch or in the next, never in both.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(calls_, {});
    }
    // Counts the calls since the last Take, not since construction.
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }

private:
    // Mutable so that the const size() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Needs a member called log in the enclosing class. __func__ yields the bare method name, so the
// macro belongs directly in the method body; inside a lambda the name would be that of the
// lambda's operator. A call reads like zorp2p_set_param(3,"on"). Use it before moving any argument
// away.
#define QMD_RECORD(...) log.Add(std::string(__func__) + "(" + Join(__VA_ARGS__) + ")")
// Keeps the callback when auto_reply is off, else answers at once.
#define QMD_REPLY(slot, ...)                      \
    do {                                          \
        if (auto_reply)                           \
            std::move(callback).Run(__VA_ARGS__); \
        else                                      \
            slot = std::move(callback);           \
    } while (0)

// Auto replies derive from the request so that a round trip shows both
// directions carried the values.
class FakeP2pServer : public m::p2pServer {
public:
    CallLog log;
    // The log's mutex covers neither this flag nor the callback slots. Touch them on the thread
    // the calls run on, for instance through IpcTest::RunOnIO, or while no call can arrive.
    bool auto_reply = true;
    // Each slot holds one pending reply: with auto_reply off, a second call of the same method
    // replaces the callback kept from the first.
    zorp2p_create_p2sp_taskCallback create_cb;
    zorp2p_control_taskCallback control_cb;
    zorp2p_get_tasks_infoCallback tasks_cb;
    zorp2p_unitCallback unit_cb;
    zorp2p_get_sdk_versionCallback version_cb;
    zorp2p_get_speed_limitCallback speed_cb;

    void set_kernel_init_success(bool success) override { QMD_RECORD(success); }
    void zorp2p_init(const std::string& config) override { QMD_RECORD(config); }
    void zorp2p_set_param(int32_t key, const std::string& value) override { QMD_RECORD(key, value); }
    void zorp2p_set_task_param(int64_t task, int32_t key, const std::string& value) override {
        QMD_RECORD(task, key, value);
    }
    void zorp2p_set_try_speedup(bool enable) override { QMD_RECORD(enable); }
    void zorp2p_set_speed_limit(uint32_t limit) override { QMD_RECORD(limit); }
    void zorp2p_create_p2sp_task(m::CreateInfoPtr info, int64_t cookie,
                                 zorp2p_create_p2sp_taskCallback callback) override {
        QMD_RECORD(info, cookie);
        // A null info is a legal input here: it is logged as null and the reply text is then just
        // "r:".
        const std::string text = info ? info->text_1 : "";
        // The reply arguments are evaluated only when auto_reply is on. A cookie of 5 comes back
        // as 5 inside the result and as 6 beside it; the largest int64_t wraps instead of
        // overflowing.
        QMD_REPLY(create_cb, m::P2pResult::New(cookie, m::ErrorCodeEnum::Api_Error_Param, 7, "r:" + text),
                  Add(cookie, 1));
    }
    void zorp2p_control_task(int64_t task, m::TaskOpertionEnum op, int64_t cookie,
                             zorp2p_control_taskCallback callback) override {
        QMD_RECORD(task, op, cookie);
        // The task id travels back inside the result next to the cookie, so both request values
        // can be checked from one reply.
        QMD_REPLY(control_cb, m::P2pResult::New(cookie, m::ErrorCodeEnum::Api_Succeed, task, ""));
    }
    void zorp2p_get_tasks_info(int64_t task, int32_t count, int64_t cookie,
                               zorp2p_get_tasks_infoCallback callback) override {
        QMD_RECORD(task, count, cookie);
        std::vector<m::DownloadTaskInfoPtr> tasks;
        // Bounded: the fuzzer sends any count.
        for (int32_t i = 0; i < count && i < 16; ++i)
            tasks.push_back(m::DownloadTaskInfo::New(m::ErrorCodeEnum::Api_Error_Handle, i, 2, 3, 4, 5, 6, 7,
                                                     "t" + std::to_string(i), 8, 9, 10));
        // The last value follows the requested count, not the list: a count of 20 answers with 16
        // tasks and 120, and a count of -5 with an empty list and 95.
        QMD_REPLY(tasks_cb, m::P2pResult::New(cookie, m::ErrorCodeEnum::Api_Error_Not_Running, -1, "x"),
                  std::move(tasks), Add(count, 100));
    }
    void zorp2p_add_rapid_upload_file(m::RapidUploadInfoPtr info) override { QMD_RECORD(info); }
    void zorp2p_unit(zorp2p_unitCallback callback) override {
        QMD_RECORD();
        QMD_REPLY(unit_cb, -3);
    }
    void zorp2p_get_sdk_version(zorp2p_get_sdk_versionCallback callback) override {
        QMD_RECORD();
        QMD_REPLY(version_cb, "1.2.3");
    }
    void zorp2p_get_speed_limit(zorp2p_get_speed_limitCallback callback) override {
        QMD_RECORD();
        // The largest uint32_t, so a reply that passed through a signed type on the way would
        // show.
        QMD_REPLY(speed_cb, 4294967295u);
    }
};

class FakeAIEngineServer : public m::AIEngineServer {
public:
    CallLog log;
    bool auto_reply = true;
    aiengine_initCallback init_cb;
    aiengine_uninitCallback uninit_cb;
    aiengine_ocrCallback ocr_cb;

    void aiengine_init(aiengine_initCallback callback) override {
        QMD_RECORD();
        // Init and uninit answer with different numbers, one of them negative, so replies
        // delivered to the wrong callback are noticed.
        QMD_REPLY(init_cb, 11);
    }
    void aiengine_uninit(aiengine_uninitCallback callback) override {
        QMD_RECORD();
        QMD_REPLY(uninit_cb, -12);
    }
    void aiengine_ocr(const std::string& input, bool flag_1, bool flag_2, int64_t cookie,
                      aiengine_ocrCallback callback) override {
        QMD_RECORD(input, flag_1, flag_2, cookie);
        std::vector<m::BoxPtr> boxes;
        // All eight coordinates differ, so swapped points or swapped axes show in the reply.
        boxes.push_back(
            m::Box::New(m::Point::New(1, 2), m::Point::New(3, 4), m::Point::New(5, 6), m::Point::New(7, 8)));
        // The input comes back as the first text, followed by an empty one that checks that empty
        // elements survive the trip.
        QMD_REPLY(ocr_cb, cookie, m::OcrResult::New(std::move(boxes), std::vector<std::string>{input, ""}, 9));
    }
};

// Has no reply switch, since its one method expects no answer; the log is all there is to check.
class FakeAsrCallback : public m::AsrCallback {
public:
    CallLog log;
    void on_asr_result(m::SPEECHCAPTURENOTIFY notify, const std::string& text) override { QMD_RECORD(notify, text); }
};

class FakeAsrServer : public m::AsrServer {
public:
    CallLog log;
    bool auto_reply = true;
    asr_initCallback init_cb;
    asr_uninitCallback uninit_cb;
    asr_start_recognitionCallback start_cb;
    asr_stop_recognitionCallback stop_cb;
    // Stays unbound as received. A test that wants to call back to the client has to bind it
    // first.
    mojo::PendingRemote<m::AsrCallback> callback_remote;

    void asr_init(asr_initCallback callback) override {
        QMD_RECORD();
        QMD_REPLY(init_cb, 21);
    }
    void asr_uninit(asr_uninitCallback callback) override {
        QMD_RECORD();
        QMD_REPLY(uninit_cb, 22);
    }
    void asr_start_recognition(const std::string& param_text, asr_start_recognitionCallback callback) override {
        QMD_RECORD(param_text);
        // Answers with the length in bytes, so "abc" gives 3.
        QMD_REPLY(start_cb, static_cast<int32_t>(param_text.size()));
    }
    void asr_stop_recognition(asr_stop_recognitionCallback callback) override {
        QMD_RECORD();
        QMD_REPLY(stop_cb, -24);
    }
    void set_asr_callback(mojo::PendingRemote<m::AsrCallback> callback) override {
        // Must come before the move below; a remote already moved from would be logged as
        // remote(invalid). The argument is a remote to keep, not a reply callback, so there is
        // nothing to answer.
        QMD_RECORD(callback);
        callback_remote = std::move(callback);
    }
};

class FakeVideoCallback : public m::VideoCallback {
public:
    CallLog log;
    void on_set_log_callback_func(int64_t context, int32_t value, const std::string& text) override {
        QMD_RECORD(context, value, text);
    }
    void on_set_msg_callback_func(int64_t context, int64_t player, m::MediaMessagePtr message) override {
        QMD_RECORD(context, player, message);
    }
};

// auto_reply governs only the four methods that have a slot below. The other methods with a
// callback answer at once even when it is off.
class FakeVideoServer : public m::VideoServer {
public:
    CallLog log;
    bool auto_reply = true;
    vp_get_task_infoCallback task_info_cb;
    vp_check_video_intelligent_hd_supportCallback hd_cb;
    vp_set_effect_paramCallback effect_cb;
    vp_init_funcCallback init_cb;
    mojo::PendingRemote<m::VideoCallback> callback_remote;

    void set_video_callback(mojo::PendingRemote<m::VideoCallback> callback) override {
        QMD_RECORD(callback);
        callback_remote = std::move(callback);
    }
    void set_video_msg_callback(int64_t player) override { QMD_RECORD(player); }
    void set_video_log_callback(int64_t player) override { QMD_RECORD(player); }
    void vp_release_func() override { QMD_RECORD(); }
    void vp_set_file_path_func(int64_t player, const std::string& path) override { QMD_RECORD(player, path); }
    void vp_set_display_handle_func(int64_t player, int64_t hwnd) override { QMD_RECORD(player, hwnd); }
    void vp_set_log_level_func(int64_t player, int32_t level) override { QMD_RECORD(player, level); }
    void vp_set_log_path_func(const std::string& path) override { QMD_RECORD(path); }
    void vp_set_custom_http_header_func(int64_t player, const std::string& header) override {
        QMD_RECORD(player, header);
    }
    void vp_set_play_loop_func(int64_t player, int32_t loop) override { QMD_RECORD(player, loop); }
    void vp_set_ua_func(int64_t player, const std::string& ua) override { QMD_RECORD(player, ua); }
    // Here the enum comes before the player, unlike in the other setters, and the log keeps that
    // order.
    void vp_set_player_info_func(m::PlayerInfoEnum info, int64_t player, bool enable) override {
        QMD_RECORD(info, player, enable);
    }
    void vp_set_decode_mode_func(int64_t player, int32_t mode) override { QMD_RECORD(player, mode); }
    void vp_set_control_backhost_option_func(int64_t player, bool flag, const std::string& option) override {
        QMD_RECORD(player, flag, option);
    }
    void vp_set_backhost_option_func(int64_t player, bool flag, int64_t v1, int64_t v2) override {
        QMD_RECORD(player, flag, v1, v2);
    }
    void vp_set_https_rollback_option_func(int64_t player, bool f1, bool f2, int64_t v1, int32_t v2) override {
        QMD_RECORD(player, f1, f2, v1, v2);
    }
    void vp_set_httpdns_option_func(int64_t player, bool flag, const std::string& t1, const std::string& t2) override {
        QMD_RECORD(player, flag, t1, t2);
    }
    void vp_set_dns_cache_option_func(int64_t player, int32_t value) override { QMD_RECORD(player, value); }
    void vp_set_noblockaddrinfo_option_func(int64_t player, int32_t value) override { QMD_RECORD(player, value); }
    void vp_set_audio_render_mode_func(int64_t player, int32_t mode) override { QMD_RECORD(player, mode); }
    void vp_change_subtitle_func(int64_t player, m::SUBTITLE_TYPE type, const std::string& subtitle) override {
        QMD_RECORD(player, type, subtitle);
    }
    void vp_set_subtitle_offset_func(int64_t player, int32_t offset) override { QMD_RECORD(player, offset); }
    void vp_init_func(vp_init_funcCallback callback) override {
        QMD_RECORD();
        QMD_REPLY(init_cb, 31);
    }
    void vp_create_playerctrl_func(int64_t value, vp_create_playerctrl_funcCallback callback) override {
        QMD_RECORD(value);
        // Doubles the value: 21 gives 42. Add wraps for values near the ends of int64_t.
        std::move(callback).Run(Add(value, value));
    }
    void vp_control_task(m::PlayerTaskOpertionEnum op, int64_t player, vp_control_taskCallback callback) override {
        QMD_RECORD(op, player);
        // The reply is the number of the enum value plus 40, so each operation gets its own
        // answer.
        std::move(callback).Run(Add(static_cast<int32_t>(op), 40));
    }
    void vp_get_task_info(m::Task_Info info, int64_t player, vp_get_task_infoCallback callback) override {
        QMD_RECORD(info, player);
        QMD_REPLY(task_info_cb, m::Task_InfoToString(info));
    }
    void vp_adiust_volume_func(int64_t player, int32_t volume, vp_adiust_volume_funcCallback callback) override {
        QMD_RECORD(player, volume);
        std::move(callback).Run(Add(volume, 1));
    }
    void vp_set_play_speed_func(int64_t player, float speed, int32_t value,
                                vp_set_play_speed_funcCallback callback) override {
        QMD_RECORD(player, speed, value);
        // Only value shapes the reply, so 0 gives -1; the speed can be checked in the log alone.
        std::move(callback).Run(Add(value, -1));
    }
    void vp_seek_func(int64_t player, int32_t position, bool flag, vp_seek_funcCallback callback) override {
        QMD_RECORD(player, position, flag);
        // With the flag set, 90 returns 90, without it -90, so the reply shows that both arguments
        // arrived. The position is widened to 64 bits before it is negated because the smallest
        // int32_t has no positive counterpart; Add then wraps it back to itself.
        std::move(callback).Run(flag ? position : Add(int32_t{0}, -int64_t{position}));
    }
    void vp_refresh_zolinside_subtitle_func(int64_t player, const std::string& text,
                                            vp_refresh_zolinside_subtitle_funcCallback callback) override {
        QMD_RECORD(player, text);
        std::move(callback).Run(static_cast<int32_t>(text.size()));
    }
    void vp_saveimage_at_current_time_func(int64_t player, const std::string& path) override {
        QMD_RECORD(player, path);
    }
    void vp_get_video_duration(int64_t player, vp_get_video_durationCallback callback) override {
        QMD_RECORD(player);
        // Duration and current position move the player id in opposite directions: player 5 gives
        // 1005 here and -995 there.
        std::move(callback).Run(Add(player, 1000));
    }
    void vp_get_video_cur_pos(int64_t player, vp_get_video_cur_posCallback callback) override {
        QMD_RECORD(player);
        std::move(callback).Run(Add(player, -1000));
    }
    void vp_set_p2p_param(int64_t player, int32_t kind, const std::string& json) override {
        QMD_RECORD(player, kind, json);
    }
    void vp_set_clut_mix_rate(int64_t player, float rate) override { QMD_RECORD(player, rate); }
    void vp_check_video_intelligent_hd_support(vp_check_video_intelligent_hd_supportCallback callback) override {
        QMD_RECORD();
        QMD_REPLY(hd_cb, true);
    }
    void vp_set_effect_param(int64_t player, m::TVpSoundsEffectPtr effect, bool flag,
                             vp_set_effect_paramCallback callback) override {
        QMD_RECORD(player, effect, flag);
        // A null effect answers -1, which keeps it apart from an effect whose int_values is empty
        // and answers 0.
        QMD_REPLY(effect_cb, effect ? static_cast<int32_t>(effect->int_values.size()) : -1);
    }
};

// One fake of each interface.
struct AllFakes {
    // Each fake has its own log, and each server its own auto_reply, so switching one off leaves
    // the others answering, and the order of calls across interfaces is not recorded. The mutex in
    // each log makes the whole struct impossible to copy or move.
    FakeP2pServer p2p;
    FakeAIEngineServer ai;
    FakeAsrServer asr;
    // Not connected to the server fake by itself: a test has to bind it to a receiver and pass the
    // remote through set_asr_callback.
    FakeAsrCallback asr_cb;
    FakeVideoServer video;
    FakeVideoCallback video_cb;
};

#undef QMD_RECORD
#undef QMD_REPLY

}  // namespace qmd_test
