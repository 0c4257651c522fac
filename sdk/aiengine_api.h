#pragma once

// C++17, built with the same C++ standard library as libqmd (libstdc++).
//
// What crosses the boundary of the AI engine library (library id 1003). The
// engine and the host share this declaration; the result record is built of
// standard-library types, so both sides must use the same layout of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace com::pluginsystem::aiengine {

enum AISDKLogClass : int32_t {
    AISDKLog_Info = 0,
    AISDKLog_Warning = 1,
    AISDKLog_Error = 2,
};

struct OcrCorner {
    int32_t x;
    int32_t y;
};

// One text box: four corners in the engine's order.
struct OcrBox {
    OcrCorner corners[4];
};

struct OcrResult {
    std::vector<OcrBox> boxes;
    std::vector<std::string> texts;
    int32_t code = 0;
};

static_assert(sizeof(OcrCorner) == 8 && offsetof(OcrCorner, y) == 4, "corner: int32 x then int32 y");
static_assert(sizeof(OcrBox) == 32, "a box record is 32 bytes");
static_assert(std::is_standard_layout_v<OcrResult>, "result record layout");
static_assert(offsetof(OcrResult, boxes) == 0 && offsetof(OcrResult, texts) > offsetof(OcrResult, boxes) &&
                  offsetof(OcrResult, code) > offsetof(OcrResult, texts),
              "result record: boxes, texts, code");

using AISDKLogCallback = void (*)(AISDKLogClass level, const std::string& text);
// The result is valid only during the call.
using OcrResultCallback = void (*)(int context, const OcrResult* result);

extern "C" {
int32_t ai_engine_init(AISDKLogCallback log_callback);
// Writes the context that names this request among those pending, then
// reports the request once through the callback (possibly before returning).
int32_t ai_engine_ocr(const char* input, bool flag_1, bool flag_2, int* context, OcrResultCallback callback);
int32_t ai_engine_uninit();
}

using AiEngineInitFunc = decltype(&ai_engine_init);
using AiEngineOcrFunc = decltype(&ai_engine_ocr);
using AiEngineUninitFunc = decltype(&ai_engine_uninit);

}  // namespace com::pluginsystem::aiengine
