#pragma once

#include "base/internal_log.h"

namespace com::pluginsystem::base {

// A failed precondition: one level-64 line naming the check's source file
// (from the source root, no extension) and its fixed line number.
inline void assert_fail(const char* file, int line) {
    internal_log(PluginSDKLog_Error, "ASSERT FAIL @ %s(%d)", file, line);
}

}  // namespace com::pluginsystem::base
