// Demo: plays the SDK library's part against the real host program. It
// starts KorvaneHost serving the stand-in P2P kernel, creates a download
// task, queries and controls it, and stops the host, printing each reply.
#include "mojom/plugin.mojom.h"

#include <cstdio>
#include <string>

#include "test_doubles/zorp2p/zorp2p_double.h"
#include "tests/support/host_process.h"
#include "tests/support/ipc_environment.h"
#include "tests/support/journal.h"
#include "tests/support/temp_dir.h"

namespace {

namespace mojom = com::pluginsystem::plugin::mojom;
using qmd_test::Reply;

const char* result_text(const mojom::P2pResultPtr& result) {
    if (!result) return "(no result)";
    static thread_local std::string text;
    text = "cookie=" + std::to_string(result->cookie) +
           " error_code=" + mojom::ErrorCodeEnumToString(result->error_code) +
           " extra_code=" + std::to_string(result->extra_code);
    return text.c_str();
}

int fail(const char* what) {
    std::printf("FAILED: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    // The host's cache folder.
    qmd_test::TempDir dir("qmd-host");
    qmd_test::Journal journal(zorp2p_double::kJournalVariable);
    qmd_test::IpcEnvironment ipc;

    qmd_test::HostProcess host;
    qmd_test::HostProcess::Launch launch;
    launch.switches = qmd_test::host_switches(1000, QMD_DEMO_ZORP2P_KERNEL, dir.path());
    std::printf("starting %s for plugin 1000 (P2P kernel stand-in)\n", qmd_test::korvane_host_path().c_str());
    if (!host.launch(std::move(launch))) return fail("launch");

    qmd_test::ServerRemote<mojom::p2pServer> p2p(host.send_task_pipe());
    p2p->zorp2p_init("demo-config");

    Reply<mojom::P2pResultPtr, int64_t> created;
    p2p->zorp2p_create_p2sp_task(mojom::CreateInfo::New("https://files.example/big.iso", "big.iso", dir.path(),
                                                        "thread;second=3", 734003200, true, false),
                                 1, created.callback());
    auto create_reply = created.wait();
    if (!create_reply) return fail("zorp2p_create_p2sp_task");
    const int64_t handle = std::get<1>(*create_reply);
    std::printf("zorp2p_create_p2sp_task -> %s task_handle=%lld\n", result_text(std::get<0>(*create_reply)),
                static_cast<long long>(handle));

    Reply<const std::string&> version;
    p2p->zorp2p_get_sdk_version(version.callback());
    auto version_reply = version.wait();
    if (!version_reply) return fail("zorp2p_get_sdk_version");
    std::printf("zorp2p_get_sdk_version -> \"%s\"\n", std::get<0>(*version_reply).c_str());

    Reply<mojom::P2pResultPtr, std::vector<mojom::DownloadTaskInfoPtr>, int32_t> informed;
    p2p->zorp2p_get_tasks_info(handle, 1, 2, informed.callback());
    auto info_reply = informed.wait();
    if (!info_reply) return fail("zorp2p_get_tasks_info");
    std::printf("zorp2p_get_tasks_info -> %s count=%d\n", result_text(std::get<0>(*info_reply)),
                std::get<2>(*info_reply));
    for (const auto& task : std::get<1>(*info_reply)) {
        if (!task) continue;
        std::printf("    task value_1=%d value64_1=%lld value64_2=%lld value_4=%d text=\"%s\"\n", task->value_1,
                    static_cast<long long>(task->value64_1), static_cast<long long>(task->value64_2), task->value_4,
                    task->text.c_str());
    }

    int64_t cookie = 3;
    for (auto operation : {mojom::TaskOpertionEnum::Task_Pause, mojom::TaskOpertionEnum::Task_Start,
                           mojom::TaskOpertionEnum::Task_Delete}) {
        Reply<mojom::P2pResultPtr> controlled;
        p2p->zorp2p_control_task(handle, operation, cookie++, controlled.callback());
        auto control_reply = controlled.wait();
        if (!control_reply) return fail("zorp2p_control_task");
        std::printf("zorp2p_control_task %s -> %s\n", mojom::TaskOpertionEnumToString(operation).c_str(),
                    result_text(std::get<0>(*control_reply)));
    }

    p2p->zorp2p_set_speed_limit(1024);
    Reply<uint32_t> limit;
    p2p->zorp2p_get_speed_limit(limit.callback());
    auto limit_reply = limit.wait();
    if (!limit_reply) return fail("zorp2p_get_speed_limit");
    std::printf("zorp2p_get_speed_limit -> %u\n", std::get<0>(*limit_reply));

    Reply<int32_t> unit;
    p2p->zorp2p_unit(unit.callback());
    auto unit_reply = unit.wait();
    if (!unit_reply) return fail("zorp2p_unit");
    std::printf("zorp2p_unit -> %d\n", std::get<0>(*unit_reply));

    host.close_bootstrap();
    const int status = host.wait_for_exit();
    std::printf("host stopped with exit status %d\n", status);

    std::printf("the kernel received:\n");
    for (const auto& line : journal.lines()) std::printf("    %s\n", line.c_str());
    return status == 0 ? 0 : fail("host exit status");
}
