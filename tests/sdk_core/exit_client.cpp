// A desktop client that ends with exit(), without plugin_sdk_uninit, while
// the library is busy, as most clients do:
//   qmd_exit_client <case> <folder> <delay ms> [<service root>]
// <folder> holds the client's directories ("res" with the P2P plugin's
// records and file); the loopback library is loaded with dlopen from its
// folder, beside its KorvaneHost. The delay comes between the moment the
// case is reached and exit(). Exit status 0 unless the case was not reached.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/packet.h"
#include "plugin_system/p2p_manager.h"
#include "tests/support/process_holdings.h"
#include "tests/support/sdk_client.h"

namespace {

using com::pluginsystem::base::service_from_packet;
using com::pluginsystem::plugin::P2pManager;

// Only trivially destructible state: what exit() destroys of this program
// must not matter to the library's threads that call back into it.
const qmd_test::SdkExports* g_sdk = nullptr;
std::atomic<const char*> g_awaited{nullptr};
std::atomic<bool> g_arrived{false};
std::atomic<int> g_replies{0};

void on_log(PluginSDKLogClass, const char* text, int) {
    const char* awaited = g_awaited.load();
    if (awaited && std::strstr(text, awaited)) g_arrived = true;
}
void on_event(int, const char*, int) {}

// Not reached within the guard: the run tells nothing.
[[noreturn]] void give_up(int code) {
    std::_Exit(code);
}

void wait_for(const std::function<bool()>& done, int code) {
    if (!qmd_test::wait_until(done)) give_up(code);
}

void await_line(const char* needle) {
    g_awaited = needle;
    wait_for([] { return g_arrived.load(); }, 10);
}

P2pManager* start_p2p() {
    uint64_t address = 0;
    if (g_sdk->get_plugin_service(1000, &address) != 0) give_up(11);
    P2pManager* p2p = service_from_packet<P2pManager>(address);
    if (!p2p) give_up(12);
    p2p->zorp2p_init("start");
    return p2p;
}

// Requests without end from two threads, answered on the IPC thread.
void start_traffic(P2pManager* p2p) {
    for (int i = 0; i < 2; ++i) {
        std::thread([p2p] {
            for (;;) {
                _st_P2P_CreateInfo info{"http://127.0.0.1/file", "/tmp/save", "name", "thread", 1, false, false};
                p2p->zorp2p_create_p2sp_task(
                    &info, [](const _AsyncResult*, unsigned long) { ++g_replies; }, nullptr);
                const uint64_t handle = 101;
                p2p->zorp2p_get_tasks_info(
                    &handle, 1, [](const _AsyncResult*, const _st_TaskInfo*, int) { ++g_replies; }, nullptr);
                p2p->zorp2p_set_param(3, "value");
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }).detach();
    }
}

void run_case(const std::string& name, const std::string& root) {
    if (name == "traffic") {
        start_traffic(start_p2p());
        wait_for([] { return g_replies >= 40; }, 20);
    } else if (name == "host_start") {
        std::thread([] {
            uint64_t address = 0;
            g_sdk->get_plugin_service(1000, &address);
        }).detach();
    } else if (name == "host_lost") {
        P2pManager* p2p = start_p2p();
        start_traffic(p2p);
        wait_for([] { return g_replies >= 10; }, 30);
        const std::vector<int> hosts = qmd_test::child_pids("KorvaneHost");
        if (hosts.size() != 1) give_up(31);
        kill(hosts[0], SIGKILL);
    } else if (name == "pull") {
        const std::string login =
            R"({"uk":"1","cookies":["c=1"],"sign_key":"eA==","qrts":"q","lumacor_https_root":")" + root + R"("})";
        if (g_sdk->set_common_param(R"({"app_version":"2.1.0","sys_version":"6.1","client_type":"5"})") != 0 ||
            g_sdk->login(login.c_str()) != 0)
            give_up(41);
        await_line("BaseProcessor::start url = ");
    } else {
        give_up(2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    static qmd_test::SdkLibrary library;
    if (!library.open(QMD_LOOPBACK_LIBRARY).empty()) return 3;
    g_sdk = &library.exports();
    if (g_sdk->init(qmd_test::init_param_at(argv[2]).c_str(), &on_log, nullptr, &on_event) != 0) return 4;
    run_case(argv[1], argc > 4 ? argv[4] : "");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    std::exit(0);
}
