/*
 * Formats printf-style text into strings and checks text encodings. The formatting functions all
 * end in StringAppendV, which measures and writes. Both UTF-8 checks share one decoder and differ
 * only in whether noncharacters pass.
 */
#include "platform/base/strings.h"

#include <cstdio>

namespace base {

void StringAppendV(std::string* dst, const char* format, va_list ap) {
    char stack_buffer[1024];
    va_list copy;
    // vsnprintf consumes its va_list, so each pass gets a fresh copy and ap stays usable for the
    // second.
    va_copy(copy, ap);
    int needed = vsnprintf(stack_buffer, sizeof(stack_buffer), format, copy);
    va_end(copy);
    // On a formatting error dst is left unchanged.
    if (needed < 0) return;
    if (static_cast<size_t>(needed) < sizeof(stack_buffer)) {
        dst->append(stack_buffer, static_cast<size_t>(needed));
        return;
    }
    // needed excludes the terminating NUL, so a 1024-character result already misses the stack
    // buffer and takes 1025 bytes here.
    std::string heap(static_cast<size_t>(needed) + 1, '\0');
    va_copy(copy, ap);
    vsnprintf(&heap[0], heap.size(), format, copy);
    va_end(copy);
    dst->append(heap.data(), static_cast<size_t>(needed));
}

std::string StringPrintV(const char* format, va_list ap) {
    std::string out;
    StringAppendV(&out, format, ap);
    return out;
}

std::string StringPrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string out = StringPrintV(format, ap);
    va_end(ap);
    return out;
}

void StringAppendF(std::string* dst, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    StringAppendV(dst, format, ap);
    va_end(ap);
}

namespace {

bool IsNoncharacter(uint32_t c) {
    // The mask drops the plane and the lowest bit, so the last two code points of each plane
    // match: 0x1FFFF & 0xFFFE is 0xFFFE.
    return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

bool ValidUtf8(std::string_view text, bool allow_noncharacters) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        unsigned char b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        int extra;
        uint32_t c;
        uint32_t min;
        if ((b & 0xE0) == 0xC0) {
            extra = 1, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, c = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // Rejects a sequence cut off by the end before its continuation bytes are read: 0xE2 plus
        // one byte gives 2 <= 2.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i] & 0x3F);
        }
        // min catches overlong forms: 0xC0 0x80 decodes to 0, below 0x80.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (!allow_noncharacters && IsNoncharacter(c)) return false;
        p += extra + 1;
    }
    return true;
}

}  // namespace

bool IsStringUTF8(std::string_view text) {
    return ValidUtf8(text, false);
}

bool IsStringUTF8AllowingNoncharacters(std::string_view text) {
    return ValidUtf8(text, true);
}

bool IsStringASCII(std::string_view text) {
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) return false;
    }
    return true;
}

}  // namespace base
