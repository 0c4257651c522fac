// Text helpers. Pure functions, safe from any thread.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace base {

std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StringPrintV(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));
void StringAppendF(std::string* dst, const char* format, ...) __attribute__((format(printf, 2, 3)));
void StringAppendV(std::string* dst, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));

// Well-formed UTF-8 without surrogates, overlong forms or noncharacters.
bool IsStringUTF8(std::string_view text);
// Well-formed UTF-8; noncharacters (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF) allowed.
bool IsStringUTF8AllowingNoncharacters(std::string_view text);
bool IsStringASCII(std::string_view text);

}  // namespace base
