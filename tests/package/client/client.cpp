// A client written from docs/client.md and the installed headers: it links
// libqmd, initialises it with the Resource folder given, gets the P2P service
// and creates a task. Ends with 0 when the task was created.
//
//   client <resource dir> <work dir>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "plugin_system/p2p_manager.h"
#include "plugin_system/plugin_system.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_answered;
bool g_created = false;
int g_error_code = 1;

void on_log(PluginSDKLogClass level, const char* text, int length) {
    std::printf("[%d] %.*s\n", static_cast<int>(level), length, text);
}

void on_created(const _AsyncResult* result, unsigned long task) {
    std::printf("created: error_code=%d task=%lu\n", result->error_code, task);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_error_code = result->error_code;
    g_created = true;
    g_answered.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <resource dir> <work dir>\n", argv[0]);
        return 2;
    }
    const std::string work = argv[2];
    // No plugin updates: nothing is fetched from the configuration service.
    const std::string param = "{\"app_cache_dir\":\"" + work + "/cache\",\"tmp_dir\":\"" + work +
                              "/tmp\",\"res_dir\":\"" + argv[1] +
                              "\",\"crash_report_url\":\"http://127.0.0.1/crash\",\"enable_plugin_update\":false}";
    if (std::strcmp(plugin_sdk_get_version(), "1.0.0.1") != 0) return 1;
    if (plugin_sdk_init(param.c_str(), &on_log, nullptr, nullptr) != 0) return 1;

    int status = 1;
    uint64_t address = 0;
    const int got = plugin_sdk_get_plugin_service(1000, &address);
    using com::pluginsystem::base::service_from_packet;
    using com::pluginsystem::plugin::P2pManager;
    if (P2pManager* p2p = got == 0 ? service_from_packet<P2pManager>(address) : nullptr) {
        std::string folder = work + "/download";
        _st_P2P_CreateInfo info{"http://127.0.0.1/file", "file", folder.c_str(), "thread", 1, false, false};
        p2p->zorp2p_create_p2sp_task(&info, &on_created, nullptr);
        std::unique_lock<std::mutex> lock(g_mutex);
        if (g_answered.wait_for(lock, std::chrono::seconds(60), [] { return g_created; }) && g_error_code == 0)
            status = 0;
    } else {
        std::printf("plugin_sdk_get_plugin_service(1000) -> %d\n", got);
    }
    plugin_sdk_uninit();
    return status;
}
