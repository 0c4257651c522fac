// The AI-engine and speech hosts end to end: the SDK core in-process (the C
// interface), real KorvaneHost processes, and the engine doubles listed in
// the test's built-in database.
#pragma once

#include <pthread.h>

#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/plugin_hosting/hosting_fixture.h"
#include "tests/support/hang_guard.h"

namespace qmd_hosting_test {

inline std::string current_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

class EngineHostTest : public HostingTest {
public:
    // Installs the double at `library` under the plugin's folder and returns
    // its record (entry file MD5 checked).
    ptree engine_record(int plugin_id, const char* double_path, const std::string& folder, const std::string& library) {
        boost::filesystem::create_directories(dir_.file("res/plugins/" + folder));
        const std::string path = dir_.file("res/plugins/" + folder + "/" + library);
        boost::filesystem::copy_file(double_path, path, boost::filesystem::copy_options::overwrite_existing);
        return qmd_test::make_record(
            plugin_id, 5, qmd_test::ext_info({{"Resource:plugins/" + folder + "/", library, file_md5(path)}}));
    }

    template <class Manager>
    Manager* service(int plugin_id) {
        uint64_t address = 0;
        EXPECT_EQ(get_service(&address, plugin_id), 0);
        return com::pluginsystem::base::service_from_packet<Manager>(address);
    }

    // Kills the host program and waits until the SDK has unloaded it.
    void lose_host(int plugin_id) {
        const int pid = host_pid(plugin_id);
        ASSERT_GT(pid, 0);
        const size_t before = events_of_type(1);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_TRUE(qmd_test::wait_until([&] { return events_of_type(1) > before; }));
    }

    // Runs `call` on a thread of its own and, once `reached` holds (the
    // engine has the request, so the call is waiting), loses the host
    // program; what `call` returned.
    int call_while_losing_host(int plugin_id, const std::function<bool()>& reached, std::function<int()> call) {
        std::future<int> result = std::async(std::launch::async, std::move(call));
        EXPECT_TRUE(qmd_test::wait_until(reached));
        lose_host(plugin_id);
        return result.get();
    }

    // A second "MessagePipe" on the bootstrap pipe: the host program serves
    // the new pipe and closes the one the SDK holds, whose loss makes the SDK
    // send a third, and serve on that one, while the host lives.
    template <class Manager>
    void provoke_task_pipe_restart(Manager* manager, int plugin_id) {
        auto* host = dynamic_cast<com::pluginsystem::plugin::PluginHost*>(manager);
        ASSERT_NE(host, nullptr);
        const int pid = host_pid(plugin_id);
        const std::string restarted =
            "op=subprocess" + std::to_string(plugin_id) + "@#type=task_pipe_disconnet@#count=$1";
        const size_t before = statistics_with(restarted);
        mojo::ScopedMessagePipeHandle spare = com::pluginsystem::plugin::PluginHostTestPeer::send_task_pipe(*host);
        ASSERT_TRUE(spare.is_valid());
        ASSERT_TRUE(qmd_test::wait_until([&] { return statistics_with(restarted) > before; }));
        EXPECT_EQ(host_pid(plugin_id), pid) << "the host lives on";
        EXPECT_EQ(events_of_type(1), 0u);
    }
};

}  // namespace qmd_hosting_test
