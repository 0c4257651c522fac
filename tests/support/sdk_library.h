// The SDK library as the desktop client reaches it: loaded with dlopen, the
// nine functions resolved by name. For the tests and benchmarks that drive
// the loopback build from outside.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "base/plugin_sdk_define.h"

namespace qmd_test {

struct SdkLibrary {
    const char* (*get_version)() = nullptr;
    int (*init)(const char*, PluginSDKLogCallback, PluginSDKStatisticCallback, PluginSDKEventCallback) = nullptr;
    int (*uninit)() = nullptr;
    int (*set_domain)(const char*) = nullptr;
    int (*set_common_param)(const char*) = nullptr;
    int (*login)(const char*) = nullptr;
    int (*logout)() = nullptr;
    int (*get_plugin_service)(int, uint64_t*) = nullptr;
    int (*get_offline_bundle_path)(int, std::string*) = nullptr;

    // Empty text on success, else what failed.
    std::string open(const char* path) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle) return dlerror();
        std::string missing;
        resolve(get_version, "plugin_sdk_get_version", missing);
        resolve(init, "plugin_sdk_init", missing);
        resolve(uninit, "plugin_sdk_uninit", missing);
        resolve(set_domain, "plugin_sdk_set_domain", missing);
        resolve(set_common_param, "plugin_sdk_set_common_param", missing);
        resolve(login, "plugin_sdk_login", missing);
        resolve(logout, "plugin_sdk_logout", missing);
        resolve(get_plugin_service, "plugin_sdk_get_plugin_service", missing);
        resolve(get_offline_bundle_path, "plugin_sdk_get_offline_bundle_path", missing);
        return missing;
    }
    // The library stays mapped (it is linked to stay): this only drops the reference.
    void close() {
        if (handle) dlclose(handle);
        handle = nullptr;
    }

    void* handle = nullptr;

private:
    template <class F>
    void resolve(F& slot, const char* name, std::string& missing) {
        slot = reinterpret_cast<F>(dlsym(handle, name));
        if (!slot) missing += std::string(missing.empty() ? "" : " ") + name;
    }
};

}  // namespace qmd_test
