// Stand-in speech-recognition engine. The capture parameter is a script:
//   events=K:TEXT|K:TEXT   events sent in this order from one engine thread;
//                          a TEXT of <null> sends a null text
//   storm=N;threads=T      T engine threads, each sending N events of kind 1,
//                          texts "TAG T I" (tag=TAG, default storm), each
//                          followed by pad=N bytes of 'x' (default none)
//   result=N               what StartSpeechCapture returns (default 0)
//   delay_ms=N             StartSpeechCapture takes N ms before it returns
// and how the later calls of the other three behave (kept until changed):
//   init_result=N, uninit_result=N, stop_result=N        what they return
//   init_delay_ms=N, uninit_delay_ms=N, stop_delay_ms=N  how long they take
// Calls are journalled to the file named by ASR_DOUBLE_JOURNAL; engine threads
// are joined by UnInitSDK and when the library unloads.

#include <atomic>

#include "sdk/asr_api.h"
#include "test_doubles/common/double_support.h"

using namespace com::pluginsystem::asr;

namespace {

constexpr const char* kJournal = "ASR_DOUBLE_JOURNAL";

std::atomic<SpeechCaptureCallback> g_callback{nullptr};
qmd_double::CallbackThreads g_threads;

qmd_double::ScriptedCall g_init_call{"init"};
qmd_double::ScriptedCall g_uninit_call{"uninit"};
qmd_double::ScriptedCall g_stop_call{"stop"};

void send(SpeechCaptureCallback callback, SPEECHCAPTURENOTIFY kind, const char* text) {
    if (callback != nullptr) callback(kind, text);
}

}  // namespace

namespace com::pluginsystem::asr {
extern "C" {

QMD_EXPORT int32_t InitSDK(SpeechCaptureCallback callback) {
    qmd_double::journal(kJournal, "InitSDK callback=%d", callback != nullptr ? 1 : 0);
    g_callback = callback;
    return g_init_call.run();
}

QMD_EXPORT int32_t UnInitSDK() {
    g_threads.join_all();
    qmd_double::journal(kJournal, "UnInitSDK");
    return g_uninit_call.run();
}

QMD_EXPORT int32_t StartSpeechCapture(const char* param) {
    std::string text = param != nullptr ? param : "";
    qmd_double::journal(kJournal, "StartSpeechCapture param=%s", text.c_str());
    auto script = qmd_double::parse_script(text);
    g_init_call.configure(script);
    g_uninit_call.configure(script);
    g_stop_call.configure(script);
    SpeechCaptureCallback callback = g_callback;

    auto events = script.find("events");
    if (events != script.end()) {
        std::vector<std::pair<SPEECHCAPTURENOTIFY, std::string>> list;
        for (const auto& event : qmd_double::split(events->second, '|')) {
            size_t colon = event.find(':');
            if (colon == std::string::npos) continue;
            list.emplace_back(static_cast<SPEECHCAPTURENOTIFY>(std::strtol(event.c_str(), nullptr, 10)),
                              event.substr(colon + 1));
        }
        g_threads.spawn([callback, list] {
            for (const auto& [kind, event_text] : list) {
                send(callback, kind, event_text == "<null>" ? nullptr : event_text.c_str());
            }
            qmd_double::journal(kJournal, "events sent=%zu", list.size());
        });
    }

    long long storm = qmd_double::number_or(script, "storm", 0);
    long long threads = qmd_double::number_or(script, "threads", 1);
    std::string tag = script.count("tag") ? script["tag"] : "storm";
    const std::string pad(static_cast<size_t>(qmd_double::number_or(script, "pad", 0)), 'x');
    for (long long t = 0; storm > 0 && t < threads; ++t) {
        g_threads.spawn([callback, storm, t, tag, pad] {
            for (long long i = 0; i < storm; ++i) {
                std::string event_text = tag + " " + std::to_string(t) + " " + std::to_string(i) + pad;
                send(callback, SPEECHCAPTUREEVENT_SUCC, event_text.c_str());
            }
            qmd_double::journal(kJournal, "storm thread=%lld sent=%lld", t, storm);
        });
    }
    qmd_double::pause_ms(qmd_double::number_or(script, "delay_ms", 0));
    return static_cast<int32_t>(qmd_double::number_or(script, "result", 0));
}

QMD_EXPORT int32_t StopSpeechCapture() {
    qmd_double::journal(kJournal, "StopSpeechCapture");
    return g_stop_call.run();
}

}  // extern "C"
}  // namespace com::pluginsystem::asr
