// Demo: a desktop client of the SDK library. It loads libqmd with dlopen,
// initialises it (its "Resource" folder holds a built-in plugin database
// listing the stand-in P2P kernel), obtains the P2P service, creates,
// controls and queries a download task, prints each reply and shuts down.
// Every line the library logs is printed as "log <level>: <text>" (levels:
// 16 info, 32 detail, 48 warning, 64 error; see docs/client.md).
#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <typeinfo>

#include "plugin_system/p2p_manager.h"
#include "plugin_system/plugin_system.h"

namespace {

using com::pluginsystem::base::service_from_packet;
using com::pluginsystem::plugin::P2pManager;

// Replies arrive on the library's IPC thread; main waits for each in turn.
std::mutex g_mutex;
std::condition_variable g_replied;
int g_replies = 0;
unsigned long g_task = 0;

void replied() {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_replies;
    g_replied.notify_all();
}

bool wait_for_replies(int count) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_replied.wait_for(lock, std::chrono::seconds(30), [count] { return g_replies >= count; });
}

void on_created(const _AsyncResult* result, unsigned long task) {
    std::printf("zorp2p_create_p2sp_task -> error_code=%d second_code=%d task=%lu\n", result->error_code,
                result->second_code, task);
    g_task = task;
    replied();
}

void on_controlled(const _AsyncResult* result) {
    std::printf("zorp2p_control_task(pause) -> error_code=%d\n", result->error_code);
    replied();
}

void on_tasks_info(const _AsyncResult* result, const _st_TaskInfo* infos, int count) {
    std::printf("zorp2p_get_tasks_info -> error_code=%d records=%d\n", result->error_code, count);
    for (int i = 0; i < count; ++i)
        std::printf("  task=%d size=%lld last_operation=%lld url=%s\n", infos[i].value_1,
                    static_cast<long long>(infos[i].value64_2), static_cast<long long>(infos[i].value_4),
                    infos[i].text);
    replied();
}

// Log lines arrive on the library's logic loop, one at a time.
void on_log(PluginSDKLogClass level, const char* text, int length) {
    std::printf("log %d: %.*s\n", static_cast<int>(level), length, text);
}

void on_event(int type, const char* data, int length) {
    std::printf("event %d: %.*s", type, length, data);
}

template <class F>
F symbol(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

int fail(const char* what) {
    std::printf("FAILED: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    void* library = dlopen(QMD_DEMO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) return fail(dlerror());
    auto init = symbol<decltype(&plugin_sdk_init)>(library, "plugin_sdk_init");
    auto uninit = symbol<decltype(&plugin_sdk_uninit)>(library, "plugin_sdk_uninit");
    auto get_service = symbol<decltype(&plugin_sdk_get_plugin_service)>(library, "plugin_sdk_get_plugin_service");
    if (!init || !uninit || !get_service) return fail("the library's functions");

    char folder[] = "/tmp/qmd-demo-XXXXXX";
    if (!mkdtemp(folder)) return fail("temporary folder");
    const std::string dir = folder;
    const std::string param =
        "{\"app_cache_dir\":\"" + dir + "/cache\",\"tmp_dir\":\"" + dir + "/tmp\",\"main_app_dir\":\"" + dir +
        "/app\",\"res_dir\":\"" QMD_DEMO_RESOURCES "\",\"crash_report_url\":\"http://127.0.0.1/crash\"}";
    std::printf("plugin_sdk_init -> %d\n", init(param.c_str(), &on_log, nullptr, &on_event));

    uint64_t address = 0;
    std::printf("plugin_sdk_get_plugin_service(1000) -> %d\n", get_service(1000, &address));
    // The packet names the interface it carries; check it by type.
    P2pManager* p2p = service_from_packet<P2pManager>(address);
    if (!p2p) return fail("no P2P service");

    p2p->zorp2p_init("demo-config");
    _st_P2P_CreateInfo info{"http://127.0.0.1/big.iso", "big.iso", folder, "thread", 734003200, true, false};
    p2p->zorp2p_create_p2sp_task(&info, &on_created, nullptr);
    if (!wait_for_replies(1)) return fail("zorp2p_create_p2sp_task");

    p2p->zorp2p_control_task(g_task, 1, &on_controlled, nullptr);
    if (!wait_for_replies(2)) return fail("zorp2p_control_task");

    const uint64_t tasks[] = {g_task};
    p2p->zorp2p_get_tasks_info(tasks, 1, &on_tasks_info, nullptr);
    if (!wait_for_replies(3)) return fail("zorp2p_get_tasks_info");

    p2p->zorp2p_set_speed_limit(1024);
    std::printf("zorp2p_get_sdk_version -> %s\n", p2p->zorp2p_get_sdk_version());
    std::printf("zorp2p_get_speed_limit -> %u\n", p2p->zorp2p_get_speed_limit());
    std::printf("zorp2p_unit -> %d\n", p2p->zorp2p_unit());

    std::printf("plugin_sdk_uninit -> %d\n", uninit());
    dlclose(library);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::printf("done\n");
    return 0;
}
