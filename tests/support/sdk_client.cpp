/*
 * Loads a shared library at run time and fills a table of function pointers from its exported
 * names, all or nothing: one missing export unloads it again and returns the table to null
 * pointers.
 */
#include "tests/support/sdk_client.h"

#include <dlfcn.h>

#include <type_traits>

namespace qmd_test {

std::string SdkLibrary::open(const char* path) {
    close();
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return dlerror();
    std::string missing;
    auto resolve = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle_, name));
        // The search goes on after a missing name, so the error lists them all, separated by
        // blanks.
        if (!slot) missing += std::string(missing.empty() ? "" : " ") + name;
    };
    resolve(exports_.get_version, "plugin_sdk_get_version");
    resolve(exports_.init, "plugin_sdk_init");
    resolve(exports_.uninit, "plugin_sdk_uninit");
    resolve(exports_.set_domain, "plugin_sdk_set_domain");
    resolve(exports_.set_common_param, "plugin_sdk_set_common_param");
    resolve(exports_.login, "plugin_sdk_login");
    resolve(exports_.logout, "plugin_sdk_logout");
    resolve(exports_.get_plugin_service, "plugin_sdk_get_plugin_service");
    resolve(exports_.get_offline_bundle_path, "plugin_sdk_get_offline_bundle_path");
    if (missing.empty()) return std::string();
    close();
    return "not exported: " + missing;
}

void SdkLibrary::close() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
    // Pointers into the unloaded library would dangle, so they become null.
    exports_ = SdkExports{};
}

}  // namespace qmd_test
