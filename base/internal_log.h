#pragma once

#include <cstdint>
#include <string>

#include "base/plugin_sdk_define.h"

// The two logging entry points. Each deliverable links exactly one revision
// of them (the host's is qmd_log_entry); everything else logs through here.
extern "C" int internal_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

int statistic_log(PluginSDKLogClass level, const std::string& text1, const std::string& text2,
                  const std::string& text3);

int64_t get_random_logid();
