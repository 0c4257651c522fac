// Stand-in video player library. Every call is journalled to the file named by
// VIDEO_DOUBLE_JOURNAL. Players are distinct objects; their handles are their
// addresses, and a handle the library never made is journalled and otherwise
// ignored. Results follow the arguments so a reply shows what arrived:
//   vpCreatePlayerCtrl(value): no player for a negative value
//   vpAdjustVolume -> volume, vpSetPlaySpeed -> value, vpSeek -> position,
//   vpRefreshZolinsideSubtitle -> length of the text, vpSetEffectParams ->
//   int_values[0], vpStart..vpDestoryPlayerCtrl -> 10..14
// The file path set on a player is the script of its events, sent by vpPlay
// from the library's own threads:
//   msg=N;log=N (defaults 1 and 1), threads=T (default 1), nulltext
// The log path is the script of the library as a whole, kept until set again:
//   <function>_delay_ms=N  a function that returns a value takes N ms first
//   vpCreatePlayerCtrl_result=N  creation returns the handle N, makes nothing
//   vpCreatePlayerCtrl_reuse     creation makes its player at the address of
//                                the one destroyed last, as an allocator may

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "sdk/video_player_api.h"
#include "test_doubles/common/double_support.h"

namespace {

constexpr const char* kJournal = "VIDEO_DOUBLE_JOURNAL";
// Adds the journal variable to each call; the rest is a printf-style format and its arguments, so
// 64-bit values need PRId64 or a cast to long long to match.
#define JOURNAL(...) qmd_double::journal(kJournal, __VA_ARGS__)

// State of one player, shared between the map of live players, the event threads and calls in
// progress. The setters store what they are given without clamping, and the getters hand it back.
// A field added here needs its default in renew() as well, or a reused player starts with its
// predecessor's value.
struct Player {
    // Set at creation. It reaches both callbacks as their context pointer and is added to the
    // duration, so players created with different values can be told apart by what they send.
    int64_t value = 0;
    // Guards the fields below. It is not recursive, so it must be released before a host callback
    // runs, since that callback may call straight back into the library for the same player.
    std::mutex mutex;
    VpMsgCallback msg_callback = nullptr;
    VpLogCallback log_callback = nullptr;
    // The text given to vpSetFilePath, kept unparsed. vpPlay parses it each time, so a new path
    // affects the next vpPlay and not the event threads already running.
    std::string script;
    bool mute = false;
    int32_t volume = 50;
    float rate = 1.0f;
    int64_t position = 0;
    // Independent of paused: vpPause leaves playing true and vpStop leaves paused as it was. Only
    // vpPlay sets both, to playing and not paused.
    bool playing = false;
    bool paused = false;
    int32_t subtitle_offset = 0;
    // Separates "no text set yet" from "an empty text was set": the first is answered with null,
    // the second with an empty string.
    bool has_subtitle_list = false;
    std::string subtitle_list;

    // A new player in this one's place (its address stays the handle).
    void renew(int64_t new_value) {
        // Resets field by field because the mutex cannot be assigned, and because the object has
        // to stay at its address to keep the handle.
        std::lock_guard<std::mutex> lock(mutex);
        value = new_value;
        msg_callback = nullptr;
        log_callback = nullptr;
        script.clear();
        mute = false;
        volume = 50;
        rate = 1.0f;
        position = 0;
        playing = false;
        paused = false;
        subtitle_offset = 0;
        has_subtitle_list = false;
        subtitle_list.clear();
    }
};

// Guards g_players and g_last_destroyed. It is never held together with a player's mutex or
// g_script_mutex, so there is no lock order to keep; new code should hold to that.
std::mutex g_mutex;
// The live players by address. A handle is only looked up here and not dereferenced, which is why
// an unknown or destroyed one does no harm.
std::map<void*, std::shared_ptr<Player>> g_players;
// Kept so that its address is not handed out by anyone else.
std::shared_ptr<Player> g_last_destroyed;
std::atomic<bool> g_initialised{false};
// The threads started by vpPlay. They are joined in two places: vpRelease, and vpCreatePlayerCtrl
// before it renews a destroyed player.
qmd_double::CallbackThreads g_threads;

// Separate from g_mutex, because nearly every function that returns a value looks up its delay
// here, whether or not it concerns a player.
std::mutex g_script_mutex;
std::map<std::string, std::string> g_script;

// The lock covers the lookup only. It is released before the caller sleeps, so a long delay in one
// function does not hold up the others.
long long script_number(const std::string& key, long long fallback) {
    std::lock_guard<std::mutex> lock(g_script_mutex);
    return qmd_double::number_or(g_script, key, fallback);
}

bool script_has(const std::string& key) {
    std::lock_guard<std::mutex> lock(g_script_mutex);
    return g_script.count(key) > 0;
}

// The scripted delay of a function that returns a value (its answer is late).
void pause(const char* function) {
    // Callers mostly pass __func__, so the key follows the exported name: inside vpSeek it is
    // "vpSeek_delay_ms". Renaming an export therefore renames its script entry too.
    qmd_double::pause_ms(script_number(std::string(function) + "_delay_ms", 0));
}

// Returns a shared owner, so the player stays valid for the caller even if another thread destroys
// it right after the global lock is released. An unknown handle gives an empty pointer, which
// callers have to test.
std::shared_ptr<Player> find(void* handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_players.find(handle);
    return it != g_players.end() ? it->second : nullptr;
}

// Reads one field under the player's lock, or gives the fallback for an unknown handle. T is
// deduced from both the field and the fallback, so their types must agree exactly: hence
// int64_t{0} for the position and 0.0f for the rate.
template <typename T>
T read_player(void* handle, T Player::*field, T fallback) {
    auto player = find(handle);
    if (!player) return fallback;
    std::lock_guard<std::mutex> lock(player->mutex);
    return (*player).*field;
}

// Unlike read_player, the value has a type of its own, so that a C string can be assigned to a
// std::string field or a 32-bit position to a 64-bit one. An unknown handle changes nothing.
template <typename T, typename V>
void write_player(void* handle, T Player::*field, V value) {
    if (auto player = find(handle)) {
        std::lock_guard<std::mutex> lock(player->mutex);
        (*player).*field = value;
    }
}

// Handles are journalled as signed decimals, the same form a scripted creation result takes, so
// lines about one player can be matched by number.
long long id(void* handle) {
    return static_cast<long long>(reinterpret_cast<intptr_t>(handle));
}

// Passing a null pointer to %s is undefined, so each text argument goes through here before it is
// journalled.
const char* text_or_null(const char* text) {
    return text != nullptr ? text : "(null)";
}

// The event stream of one emitting thread.
void emit(const std::shared_ptr<Player>& player, void* handle, int thread_index, long long messages, long long logs,
          bool null_text) {
    // The callbacks are copied once, under the lock, when the thread starts, and then called
    // without it. Replacing or clearing a callback later does not affect a thread that is already
    // past this point.
    VpMsgCallback msg_callback;
    VpLogCallback log_callback;
    {
        std::lock_guard<std::mutex> lock(player->mutex);
        msg_callback = player->msg_callback;
        log_callback = player->log_callback;
    }
    void* context = reinterpret_cast<void*>(static_cast<intptr_t>(player->value));
    // One loop serves both streams, so they interleave until the shorter one ends. With
    // msg=3;log=1 the order is message 0, log 0, message 1, message 2.
    for (long long i = 0; i < messages || i < logs; ++i) {
        if (i < messages && msg_callback != nullptr) {
            // This string lives for one turn of the loop, so the pointer in the message is valid
            // only during the callback. A host that handles the event later has to copy the text
            // first.
            std::string text = "msg " + std::to_string(thread_index) + " " + std::to_string(i);
            MediaMessage message{
                static_cast<int32_t>(i), thread_index, -3, null_text ? nullptr : text.c_str(), player->value, -i};
            msg_callback(context, handle, message);
        }
        if (i < logs && log_callback != nullptr) {
            // The %s is part of the text and is not filled in. The receiver has to treat the line
            // as data: used as a format string, it would ask for an argument that is not there.
            std::string text = "log %s " + std::to_string(thread_index) + " " + std::to_string(i);
            log_callback(context, static_cast<int32_t>(i), null_text ? nullptr : text.c_str());
        }
    }
    // Written after the last callback has returned, so it marks the end of this thread's events. A
    // stream without a callback counts as 0, whatever the script asked for.
    JOURNAL("emitted player=%lld thread=%d msg=%lld log=%lld", id(handle), thread_index, msg_callback ? messages : 0,
            log_callback ? logs : 0);
}

// Shared body of the on/off setters. A null field means the flag is journalled and not stored, so
// no getter can report it; only vpSetEnableMute passes a field.
void set_flag(const char* name, void* handle, bool enable, bool Player::*field) {
    JOURNAL("%s player=%lld enable=%d", name, id(handle), enable ? 1 : 0);
    if (field) write_player(handle, field, enable);
}

// Shared body of the playback calls: the scripted delay, then the journal line, then the fixed
// result. The handle is not looked up, so an unknown one gets the same answer as a live one.
int32_t control(const char* name, void* handle, int32_t result) {
    pause(name);
    JOURNAL("%s player=%lld", name, id(handle));
    return result;
}

}  // namespace

extern "C" {

QMD_EXPORT void vpSetMsgCallback(void* handle, VpMsgCallback callback) {
    JOURNAL("vpSetMsgCallback player=%lld callback=%d", id(handle), callback ? 1 : 0);
    write_player(handle, &Player::msg_callback, callback);
}

QMD_EXPORT void vpSetLogCallback(void* handle, VpLogCallback callback) {
    JOURNAL("vpSetLogCallback player=%lld callback=%d", id(handle), callback ? 1 : 0);
    write_player(handle, &Player::log_callback, callback);
}

QMD_EXPORT void vpRelease() {
    // Joined before g_mutex is taken: an event callback may call a library function that needs
    // that lock, and joining while holding it would then deadlock.
    g_threads.join_all();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_players.clear();
        g_last_destroyed.reset();
    }
    // From here vpGetSdkVersion answers null again until the next vpInit. The library script is
    // left alone, so its delays and creation settings still hold after a release.
    g_initialised = false;
    JOURNAL("vpRelease");
}

QMD_EXPORT void vpSetFilePath(void* handle, const char* path) {
    JOURNAL("vpSetFilePath player=%lld path=%s", id(handle), text_or_null(path));
    // A null path is stored as an empty script, so vpPlay falls back to its defaults of one
    // message and one log on one thread.
    write_player(handle, &Player::script, path != nullptr ? path : "");
}

QMD_EXPORT void vpSetDisplayHandle(void* handle, int64_t hwnd) {
    JOURNAL("vpSetDisplayHandle player=%lld hwnd=%" PRId64, id(handle), hwnd);
}

QMD_EXPORT void vpSetLogLevel(void* handle, int32_t level) {
    JOURNAL("vpSetLogLevel player=%lld level=%d", id(handle), level);
}

QMD_EXPORT void vpSetLogPath(const char* path) {
    JOURNAL("vpSetLogPath path=%s", text_or_null(path));
    std::lock_guard<std::mutex> lock(g_script_mutex);
    // Replaces the whole script and does not merge. Entries missing from the new path are gone,
    // and a null path clears them all.
    g_script = qmd_double::parse_script(path != nullptr ? path : "");
}

QMD_EXPORT void vpSetCustomHttpHeader(void* handle, const char* header) {
    JOURNAL("vpSetCustomHttpHeader player=%lld header=%s", id(handle), text_or_null(header));
}

QMD_EXPORT void vpSetPlayLoop(void* handle, int32_t loop) {
    JOURNAL("vpSetPlayLoop player=%lld loop=%d", id(handle), loop);
}

QMD_EXPORT void vpSetUserAgent(void* handle, const char* user_agent) {
    JOURNAL("vpSetUserAgent player=%lld user_agent=%s", id(handle), text_or_null(user_agent));
}

QMD_EXPORT void vpSetEnableMute(void* handle, bool enable) {
    // The only one of these flags that can be read back, through vpIsEnableMute.
    set_flag("vpSetEnableMute", handle, enable, &Player::mute);
}
QMD_EXPORT void vpSetSeekInfoStatsEnable(void* handle, bool enable) {
    set_flag("vpSetSeekInfoStatsEnable", handle, enable, nullptr);
}
QMD_EXPORT void vpSetSummaryInfoStatsEnable(void* handle, bool enable) {
    set_flag("vpSetSummaryInfoStatsEnable", handle, enable, nullptr);
}
QMD_EXPORT void vpSetNetworkInfoStatsEnable(void* handle, bool enable) {
    set_flag("vpSetNetworkInfoStatsEnable", handle, enable, nullptr);
}
QMD_EXPORT void vpSetFrameShowStatsEnable(void* handle, bool enable) {
    set_flag("vpSetFrameShowStatsEnable", handle, enable, nullptr);
}
QMD_EXPORT void vpSetVideoStutterStatsEnable(void* handle, bool enable) {
    set_flag("vpSetVideoStutterStatsEnable", handle, enable, nullptr);
}
QMD_EXPORT void vpSetPlayErrorEnable(void* handle, bool enable) {
    set_flag("vpSetPlayErrorEnable", handle, enable, nullptr);
}
QMD_EXPORT void vpSetOutSyncStatsEnable(void* handle, bool enable) {
    set_flag("vpSetOutSyncStatsEnable", handle, enable, nullptr);
}
QMD_EXPORT void vpSetEnableCustomHls(void* handle, bool enable) {
    set_flag("vpSetEnableCustomHls", handle, enable, nullptr);
}
QMD_EXPORT void vpSetIsAutoPlay(void* handle, bool enable) {
    set_flag("vpSetIsAutoPlay", handle, enable, nullptr);
}

QMD_EXPORT void vpSetDecodeMode(void* handle, int32_t mode) {
    JOURNAL("vpSetDecodeMode player=%lld mode=%d", id(handle), mode);
}

QMD_EXPORT void vpSetControlBackhostOption(void* handle, bool flag, const char* option) {
    JOURNAL("vpSetControlBackhostOption player=%lld flag=%d option=%s", id(handle), flag ? 1 : 0, text_or_null(option));
}

QMD_EXPORT void vpSetBackhostOption(void* handle, bool flag, int64_t value_1, int64_t value_2) {
    JOURNAL("vpSetBackhostOption player=%lld flag=%d value_1=%" PRId64 " value_2=%" PRId64, id(handle), flag ? 1 : 0,
            value_1, value_2);
}

QMD_EXPORT void vpSetHttpsRollbackOption(void* handle, bool flag_1, bool flag_2, int64_t value_1, int32_t value_2) {
    // The bytes as they arrived: a bool must be exactly 0 or 1.
    unsigned char byte_1, byte_2;
    // Copies the raw byte instead of testing the flag. With flag_1 ? 1 : 0, an incoming byte of
    // 255 would be journalled as 1 and the difference lost.
    std::memcpy(&byte_1, &flag_1, 1);
    std::memcpy(&byte_2, &flag_2, 1);
    JOURNAL("vpSetHttpsRollbackOption player=%lld flag_1=%u flag_2=%u value_1=%" PRId64 " value_2=%d", id(handle),
            byte_1, byte_2, value_1, value_2);
}

QMD_EXPORT void vpSetHttpdnsOption(void* handle, bool flag, const char* text_1, const char* text_2) {
    JOURNAL("vpSetHttpdnsOption player=%lld flag=%d text_1=%s text_2=%s", id(handle), flag ? 1 : 0,
            text_or_null(text_1), text_or_null(text_2));
}

QMD_EXPORT void vpSetDnsCacheOption(void* handle, int32_t value) {
    JOURNAL("vpSetDnsCacheOption player=%lld value=%d", id(handle), value);
}

QMD_EXPORT void vpSetNoblockaddrinfoOption(void* handle, int32_t value) {
    JOURNAL("vpSetNoblockaddrinfoOption player=%lld value=%d", id(handle), value);
}

QMD_EXPORT void vpSetAudioRenderMode(void* handle, int32_t mode) {
    JOURNAL("vpSetAudioRenderMode player=%lld mode=%d", id(handle), mode);
}

QMD_EXPORT void vpChangeSubtitle(void* handle, int32_t type, const char* subtitle) {
    JOURNAL("vpChangeSubtitle player=%lld type=%d subtitle=%s", id(handle), type, text_or_null(subtitle));
}

QMD_EXPORT void vpSetSubtitleOffsetTime(void* handle, int32_t offset) {
    JOURNAL("vpSetSubtitleOffsetTime player=%lld offset=%d", id(handle), offset);
    write_player(handle, &Player::subtitle_offset, offset);
}

QMD_EXPORT int32_t vpInit() {
    pause(__func__);
    JOURNAL("vpInit");
    // Set after the scripted delay, so vpGetSdkVersion still answers null while a slow vpInit is
    // under way.
    g_initialised = true;
    return 0;
}

QMD_EXPORT void* vpCreatePlayerCtrl(int64_t value) {
    pause(__func__);
    // Tested before the sign of value, so a scripted result also applies to negative values. The
    // handle returned is not entered in g_players, and later calls treat it as unknown unless it
    // happens to equal a live player's address.
    if (script_has("vpCreatePlayerCtrl_result")) {
        const long long scripted = script_number("vpCreatePlayerCtrl_result", 0);
        JOURNAL("vpCreatePlayerCtrl value=%" PRId64 " player=%lld", value, scripted);
        return reinterpret_cast<void*>(static_cast<intptr_t>(scripted));
    }
    if (value < 0) {
        JOURNAL("vpCreatePlayerCtrl value=%" PRId64 " player=0", value);
        return nullptr;
    }
    std::shared_ptr<Player> player;
    if (script_has("vpCreatePlayerCtrl_reuse")) {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Moved out, so one destroyed player is reused at most once. After one destroy and two
        // creations, the second creation finds nothing here and allocates a new player.
        player = std::move(g_last_destroyed);
    }
    if (player) {
        // Its event threads read it unlocked: they end first.
        g_threads.join_all();
        player->renew(value);
    } else {
        // Also reached when reuse is scripted but no player has been destroyed yet, or the last
        // one was already taken.
        player = std::make_shared<Player>();
        player->value = value;
    }
    void* handle = player.get();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Entered only once the player is fully set up, so another thread that finds the handle
        // sees the new value and not the old state.
        g_players[handle] = player;
    }
    JOURNAL("vpCreatePlayerCtrl value=%" PRId64 " player=%lld", value, id(handle));
    return handle;
}

QMD_EXPORT int32_t vpStart(void* handle) {
    return control("vpStart", handle, 10);
}

QMD_EXPORT int32_t vpPlay(void* handle) {
    // Comes first so that the vpPlay line is in the journal, and any scripted delay is over,
    // before the first event can be sent.
    int32_t result = control("vpPlay", handle, 11);
    auto player = find(handle);
    if (!player) return result;
    std::map<std::string, std::string> script;
    {
        std::lock_guard<std::mutex> lock(player->mutex);
        player->playing = true;
        player->paused = false;
        // Parsed into a local copy under the lock. The threads below get plain numbers and do not
        // depend on the player's script again.
        script = qmd_double::parse_script(player->script);
    }
    long long messages = qmd_double::number_or(script, "msg", 1);
    long long logs = qmd_double::number_or(script, "log", 1);
    long long threads = qmd_double::number_or(script, "threads", 1);
    bool null_text = script.count("nulltext") > 0;
    // Each thread sends the full counts: msg=3;log=1;threads=2 gives six messages and two logs in
    // all. With threads=0 nothing is sent. A second vpPlay adds threads to those still running,
    // and their indexes start again from 0.
    for (long long t = 0; t < threads; ++t) {
        // The lambda holds a shared owner of the player, so the thread can finish after
        // vpDestoryPlayerCtrl. Events may therefore still arrive for a destroyed handle.
        g_threads.spawn([=] { emit(player, handle, static_cast<int>(t), messages, logs, null_text); });
    }
    return result;
}

QMD_EXPORT int32_t vpPause(void* handle) {
    // Stored before the delay in control(), so vpIsPaused on another thread can already answer
    // true while this call is waiting. Threads already sending events are not held back.
    write_player(handle, &Player::paused, true);
    return control("vpPause", handle, 12);
}

QMD_EXPORT int32_t vpStop(void* handle) {
    // Affects only what vpIsPlaying reports; event threads do not look at it and run to the end of
    // their counts.
    write_player(handle, &Player::playing, false);
    return control("vpStop", handle, 13);
}

QMD_EXPORT int32_t vpDestoryPlayerCtrl(void* handle) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto found = g_players.find(handle);
        if (found != g_players.end()) {
            // The map's owner is moved here, which drops the player kept from the destroy before.
            // That one is freed once no event thread or call still holds it.
            g_last_destroyed = std::move(found->second);
            g_players.erase(found);
        }
    }
    // Reached for unknown handles too, so destroying the same handle twice returns 14 both times
    // and adds a second journal line.
    return control("vpDestoryPlayerCtrl", handle, 14);
}

QMD_EXPORT int32_t vpAdjustVolume(void* handle, int32_t volume) {
    pause(__func__);
    JOURNAL("vpAdjustVolume player=%lld volume=%d", id(handle), volume);
    write_player(handle, &Player::volume, volume);
    // Echoes the argument without a range check: 150 is stored and returned as 150. An unknown
    // handle gets the same reply, but vpGetVolume then answers 0 for it.
    return volume;
}

QMD_EXPORT int32_t vpSetPlaySpeed(void* handle, float speed, int32_t value) {
    pause(__func__);
    JOURNAL("vpSetPlaySpeed player=%lld speed=%g value=%d", id(handle), speed, value);
    // Only speed is kept, for vpGetPlayRate; value is journalled and returned without being
    // stored.
    write_player(handle, &Player::rate, speed);
    return value;
}

QMD_EXPORT int32_t vpSeek(void* handle, int32_t position, bool flag) {
    pause(__func__);
    JOURNAL("vpSeek player=%lld position=%d flag=%d", id(handle), position, flag ? 1 : 0);
    // Playback does not advance the position, so vpGetCurrentPosition repeats the last sought
    // value until the next seek.
    write_player(handle, &Player::position, position);
    return position;
}

QMD_EXPORT int32_t vpRefreshZolinsideSubtitle(void* handle, const char* text) {
    pause(__func__);
    JOURNAL("vpRefreshZolinsideSubtitle player=%lld text=%s", id(handle), text_or_null(text));
    // Null becomes an empty string that counts as set: afterwards vpGetInsideSubtitleList answers
    // with an empty text and not with null.
    std::string value = text != nullptr ? text : "";
    if (auto player = find(handle)) {
        std::lock_guard<std::mutex> lock(player->mutex);
        player->has_subtitle_list = true;
        player->subtitle_list = value;
    }
    // The length is in bytes, not characters, so one accented letter in UTF-8 counts as 2. It is
    // returned for unknown handles as well.
    return static_cast<int32_t>(value.size());
}

QMD_EXPORT void vpSaveImageAtCurrentTime(void* handle, const char* path) {
    JOURNAL("vpSaveImageAtCurrentTime player=%lld path=%s", id(handle), text_or_null(path));
}

QMD_EXPORT int64_t vpGetDuration(void* handle) {
    pause(__func__);
    JOURNAL("vpGetDuration player=%lld", id(handle));
    auto player = find(handle);
    // The creation value is added so that the answer names its player: one created with 7 reports
    // 3600007. An unknown handle gives 0.
    return player ? 3600000 + player->value : 0;
}

QMD_EXPORT int64_t vpGetCurrentPosition(void* handle) {
    pause(__func__);
    JOURNAL("vpGetCurrentPosition player=%lld", id(handle));
    return read_player(handle, &Player::position, int64_t{0});
}

// kind decides which record type the untyped pointer is cast to, and nothing here can verify it,
// so the caller must pass the matching record. Null is tested first, and for a kind other than 0,
// 1 or 2 the record is not read.
QMD_EXPORT void vpSetParam(void* handle, int32_t kind, void* record) {
    if (record == nullptr) {
        JOURNAL("vpSetParam player=%lld kind=%d record=null", id(handle), kind);
    } else if (kind == 0) {
        auto* common = static_cast<TVpP2pCommon*>(record);
        JOURNAL(
            "vpSetParam player=%lld kind=0 fs_id=%s md5=%s web_type=%d uk=%s puk=%s p2p_ip_port=%s path=%s "
            "type=%s",
            id(handle), common->fs_id.c_str(), common->md5.c_str(), common->web_type, common->uk.c_str(),
            common->puk.c_str(), common->p2p_ip_port.c_str(), common->path.c_str(), common->type.c_str());
    } else if (kind == 1) {
        auto* smooth = static_cast<TVpP2pSmooth*>(record);
        JOURNAL("vpSetParam player=%lld kind=1 md5=%s type=%s", id(handle), smooth->md5.c_str(), smooth->type.c_str());
    } else if (kind == 2) {
        auto* origin = static_cast<TVpP2pOrigin*>(record);
        JOURNAL("vpSetParam player=%lld kind=2 app_ver=%s p2p_ver=%s", id(handle), origin->app_ver.c_str(),
                origin->p2p_ver.c_str());
    } else {
        JOURNAL("vpSetParam player=%lld kind=%d", id(handle), kind);
    }
}

QMD_EXPORT void vpSetClutMixRate(void* handle, float rate) {
    JOURNAL("vpSetClutMixRate player=%lld rate=%g", id(handle), rate);
}

QMD_EXPORT bool vpCheckVideoIntelligentHDSupport() {
    pause(__func__);
    JOURNAL("vpCheckVideoIntelligentHDSupport");
    return true;
}

QMD_EXPORT int32_t vpSetEffectParams(void* handle, TVpSoundsEffectRecord* record, bool flag) {
    pause(__func__);
    if (record == nullptr) {
        JOURNAL("vpSetEffectParams player=%lld record=null flag=%d", id(handle), flag ? 1 : 0);
        return -1;
    }
    std::string values;
    // Appends " label=a,b,c" to the line; the leading space is why the format below has %lld%s
    // with nothing between. It is generic to take both float and int arrays. %g keeps six
    // significant digits, so an int of 1234567 appears as 1.23457e+06.
    auto append = [&values](const char* label, const auto* data, int count) {
        values += ' ';
        values += label;
        values += '=';
        for (int i = 0; i < count; ++i) {
            if (i) values += ',';
            char number[32];
            std::snprintf(number, sizeof(number), "%g", static_cast<double>(data[i]));
            values += number;
        }
    };
    // The counts are written by hand and must not exceed the lengths of the arrays in
    // TVpSoundsEffectRecord, since a bare pointer carries no length.
    append("float_values_1", record->float_values_1, 10);
    append("int_values", record->int_values, 5);
    append("float_values_2", record->float_values_2, 10);
    JOURNAL("vpSetEffectParams player=%lld%s flag=%d", id(handle), values.c_str(), flag ? 1 : 0);
    return record->int_values[0];
}

QMD_EXPORT bool vpIsEnableMute(void* handle) {
    pause(__func__);
    JOURNAL("vpIsEnableMute player=%lld", id(handle));
    return read_player(handle, &Player::mute, false);
}

QMD_EXPORT int32_t vpGetVolume(void* handle) {
    pause(__func__);
    JOURNAL("vpGetVolume player=%lld", id(handle));
    // 0 marks an unknown handle; a new player starts at 50.
    return read_player(handle, &Player::volume, 0);
}

QMD_EXPORT float vpGetPlayRate(void* handle) {
    pause(__func__);
    JOURNAL("vpGetPlayRate player=%lld", id(handle));
    return read_player(handle, &Player::rate, 0.0f);
}

QMD_EXPORT int32_t vpGetSpeedLimit(void* handle) {
    pause(__func__);
    JOURNAL("vpGetSpeedLimit player=%lld", id(handle));
    return 3;
}

QMD_EXPORT bool vpIsPlaying(void* handle) {
    pause(__func__);
    JOURNAL("vpIsPlaying player=%lld", id(handle));
    return read_player(handle, &Player::playing, false);
}

QMD_EXPORT bool vpIsPaused(void* handle) {
    pause(__func__);
    JOURNAL("vpIsPaused player=%lld", id(handle));
    return read_player(handle, &Player::paused, false);
}

// Null until vpInit: lets a caller see how a null text is answered.
QMD_EXPORT const char* vpGetSdkVersion() {
    pause(__func__);
    JOURNAL("vpGetSdkVersion");
    // A string literal, so the pointer stays valid after vpRelease even though later calls answer
    // null.
    return g_initialised ? "vp-double 1.0" : nullptr;
}

// Null until a subtitle text is set; stays readable until the player goes.
QMD_EXPORT const char* vpGetInsideSubtitleList(void* handle) {
    pause(__func__);
    JOURNAL("vpGetInsideSubtitleList player=%lld", id(handle));
    auto player = find(handle);
    if (!player) return nullptr;
    std::lock_guard<std::mutex> lock(player->mutex);
    return player->has_subtitle_list ? player->subtitle_list.c_str() : nullptr;
}

QMD_EXPORT int32_t vpGetSubtitleOffsetTime(void* handle) {
    pause(__func__);
    JOURNAL("vpGetSubtitleOffsetTime player=%lld", id(handle));
    return read_player(handle, &Player::subtitle_offset, 0);
}

}  // extern "C"
