/* C interface of the SDK library: the nine functions the client drives.
   C (C99 and later) or C++; compiled as C++ it also declares
   plugin_sdk_get_offline_bundle_path, whose std::string must be that of the
   library's own standard library (libstdc++, C++17 or later). */
#pragma once

#include <stdint.h>

#include "base/plugin_sdk_define.h"

#ifdef __cplusplus
#include <string>
#endif

#ifndef QMD_EXPORT
#define QMD_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

QMD_EXPORT const char* plugin_sdk_get_version(void);
QMD_EXPORT int plugin_sdk_init(const char* param, PluginSDKLogCallback log_callback,
                               PluginSDKStatisticCallback statistic_callback, PluginSDKEventCallback event_callback);
QMD_EXPORT int plugin_sdk_uninit(void);
QMD_EXPORT int plugin_sdk_set_domain(const char* domain);
QMD_EXPORT int plugin_sdk_set_common_param(const char* json);
QMD_EXPORT int plugin_sdk_login(const char* json);
QMD_EXPORT int plugin_sdk_logout(void);
QMD_EXPORT int plugin_sdk_get_plugin_service(int plugin_type, uint64_t* out);

#ifdef __cplusplus
/* The client must use the same standard library as the SDK library. */
QMD_EXPORT int plugin_sdk_get_offline_bundle_path(int plugin_type, std::string* out);
}
#endif
