// Stand-in AI engine. The OCR input text is a script that picks how and what
// the engine reports:
//   mode=sync    report inside ai_engine_ocr, after the context is written
//   mode=early   report from an engine thread before ai_engine_ocr returns
//   mode=thread  report from an engine thread, unordered with the return (default)
//   mode=null    report a null result from an engine thread
//   mode=never   accept and never report
//   mode=held    accept and report when a later call says release
//   release      first report what is held, from an engine thread, before
//                this call goes on (the reports come while it is in flight)
//   delay_ms=N   with mode=thread: the engine thread waits N ms first
//   ctx=N        use context N instead of the next free one
//   texts=a|b    recognised texts;  code=N  trailing code
//   boxes=x1,y1,...,x4,y4|...  boxes of four corners
//   log=TEXT     write TEXT through the engine's log callback first
// and how the later synchronous calls behave (kept until changed again):
//   init_result=N / uninit_result=N       what ai_engine_init / _uninit return
//   init_delay_ms=N / uninit_delay_ms=N   how long they take first
// The init result is otherwise read from AIENGINE_DOUBLE_INIT_RESULT (default
// 0); calls are journalled to the file named by AIENGINE_DOUBLE_JOURNAL.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/aiengine_api.h"
#include "test_doubles/common/double_support.h"

using namespace com::pluginsystem::aiengine;

namespace {

constexpr const char* kJournal = "AIENGINE_DOUBLE_JOURNAL";

std::atomic<AISDKLogCallback> g_log_callback{nullptr};
std::atomic<int> g_next_context{1};
qmd_double::CallbackThreads g_threads;

struct HeldReport {
    OcrResultCallback callback;
    int context;
    std::shared_ptr<OcrResult> result;
};
std::mutex g_held_mutex;
std::vector<HeldReport> g_held;

qmd_double::ScriptedCall g_init_call{"init"};
qmd_double::ScriptedCall g_uninit_call{"uninit"};

std::shared_ptr<OcrResult> build_result(const std::map<std::string, std::string>& script) {
    auto result = std::make_shared<OcrResult>();
    auto texts = script.find("texts");
    if (texts != script.end()) result->texts = qmd_double::split(texts->second, '|');
    result->code = static_cast<int32_t>(qmd_double::number_or(script, "code", 0));
    auto boxes = script.find("boxes");
    if (boxes != script.end()) {
        for (const auto& box_text : qmd_double::split(boxes->second, '|')) {
            OcrBox box{};
            auto values = qmd_double::split(box_text, ',');
            for (size_t i = 0; i < values.size() && i < 8; ++i) {
                int32_t v = static_cast<int32_t>(std::strtol(values[i].c_str(), nullptr, 10));
                if (i % 2 == 0)
                    box.corners[i / 2].x = v;
                else
                    box.corners[i / 2].y = v;
            }
            result->boxes.push_back(box);
        }
    }
    return result;
}

void report(OcrResultCallback callback, int context, const std::shared_ptr<OcrResult>& result) {
    callback(context, result.get());
    qmd_double::journal(kJournal, "reported ctx=%d", context);
}

void release_held() {
    std::vector<HeldReport> held;
    {
        std::lock_guard<std::mutex> lock(g_held_mutex);
        held.swap(g_held);
    }
    std::thread engine([&] {
        for (auto& h : held) report(h.callback, h.context, h.result);
    });
    engine.join();
}

}  // namespace

extern "C" {

QMD_EXPORT int32_t ai_engine_init(AISDKLogCallback log_callback) {
    qmd_double::journal(kJournal, "ai_engine_init");
    g_log_callback = log_callback;
    if (log_callback != nullptr) log_callback(AISDKLog_Info, "ai_engine_init ready %s%s%d%s");
    const char* configured = std::getenv("AIENGINE_DOUBLE_INIT_RESULT");
    return g_init_call.run(configured != nullptr ? static_cast<int32_t>(std::strtol(configured, nullptr, 10)) : 0);
}

QMD_EXPORT int32_t ai_engine_ocr(const char* input, bool flag_1, bool flag_2, int* context,
                                 OcrResultCallback callback) {
    std::string text = input != nullptr ? input : "";
    qmd_double::journal(kJournal, "ai_engine_ocr input=%s flag_1=%d flag_2=%d", text.c_str(), flag_1 ? 1 : 0,
                        flag_2 ? 1 : 0);
    if (context == nullptr || callback == nullptr) return -1;
    auto script = qmd_double::parse_script(text);
    g_init_call.configure(script);
    g_uninit_call.configure(script);
    auto log = script.find("log");
    AISDKLogCallback log_callback = g_log_callback;
    if (log != script.end() && log_callback != nullptr) log_callback(AISDKLog_Info, log->second);

    int ctx = static_cast<int>(qmd_double::number_or(script, "ctx", 0));
    if (ctx == 0) ctx = g_next_context++;
    *context = ctx;

    if (script.count("release")) release_held();
    auto result = build_result(script);
    std::string mode = script.count("mode") ? script["mode"] : "thread";
    if (mode == "held") {
        std::lock_guard<std::mutex> lock(g_held_mutex);
        g_held.push_back({callback, ctx, result});
    } else if (mode == "sync") {
        report(callback, ctx, result);
    } else if (mode == "early") {
        std::thread early([=] { report(callback, ctx, result); });
        early.join();
    } else if (mode == "null") {
        g_threads.spawn([=] { report(callback, ctx, nullptr); });
    } else if (mode != "never") {
        const long long delay_ms = qmd_double::number_or(script, "delay_ms", 0);
        g_threads.spawn([=] {
            qmd_double::pause_ms(delay_ms);
            report(callback, ctx, result);
        });
    }
    return 0;
}

QMD_EXPORT int32_t ai_engine_uninit() {
    g_threads.join_all();
    qmd_double::journal(kJournal, "ai_engine_uninit");
    return g_uninit_call.run(0);
}

}  // extern "C"
