// The SDK core in-process with real KorvaneHost processes (the copy beside
// this program) serving the P2P kernel double from the "Resource" folder,
// whose built-in database lists it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "base/util.h"
#include "framework/app_logic_center.h"
#include "framework/configmanager/plugin_config_cache.h"
#include "framework/plugin_system_implement.h"
#include "framework/pluginmanager/plugin_host.h"
#include "framework/pluginmanager/plugin_host_manager.h"
#include "plugin_system/p2p_manager.h"
#include "plugin_system/plugin_system.h"
#include "test_doubles/zorp2p/zorp2p_double.h"
#include "tests/support/hang_guard.h"
#include "tests/support/journal.h"
#include "tests/support/plugin_database.h"
#include "tests/support/plugin_records.h"
#include "tests/support/sdk_client.h"
#include "tests/support/sdk_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/host_test_peer.h"
#include "tests/plugin_hosting/replies.h"

namespace qmd_hosting_test {

using boost::property_tree::ptree;
using com::pluginsystem::plugin::P2pManager;
using qmd_test::Captured;

inline std::string file_md5(const std::string& path) {
    std::string digest;
    com::pluginsystem::base::get_file_md5(path, digest);
    return digest;
}

// The arguments a host process was started with. A load returns once the
// child is launched, not once it has executed the host: until then /proc
// shows the forking parent's arguments, or none in the middle of the exec.
inline std::vector<std::string> process_arguments(int pid) {
    std::vector<std::string> arguments;
    qmd_test::wait_until([&] {
        const std::string bytes = qmd_test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        arguments.clear();
        std::string current;
        for (char c : bytes) {
            if (c == '\0') {
                arguments.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        return !arguments.empty() && boost::algorithm::ends_with(arguments[0], "/KorvaneHost");
    });
    return arguments;
}

inline bool process_gone(int pid) {
    return pid > 0 && kill(pid, 0) != 0;
}

class HostingTest : public qmd_test::SdkClientTest {
public:
    HostingTest() : SdkClientTest(qmd_test::linked_sdk()) {}

    void SetUp() override {
        SdkClientTest::SetUp();
        kernel_path_ = dir_.file("res/plugins/p2p/libzorp2p.so");
        boost::filesystem::create_directories(dir_.file("res/plugins/p2p"));
        boost::filesystem::copy_file(QMD_ZORP2P_DOUBLE, kernel_path_);
    }

    // A record of the P2P kernel whose one file is the double, MD5 checked.
    ptree p2p_record(int version = 5, std::vector<qmd_test::PluginFile> extra_files = {}) {
        std::vector<qmd_test::PluginFile> files = {{"Resource:plugins/p2p/", "libzorp2p.so", file_md5(kernel_path_)}};
        for (auto& file : extra_files) {
            file.entry = "0";
            files.push_back(file);
        }
        return qmd_test::make_record(1000, version, qmd_test::ext_info(files));
    }

    // `records` as the user (downloaded) database, in place of any earlier
    // one; read by the next init.
    void write_user_records(const std::vector<ptree>& records) {
        boost::filesystem::remove(dir_.file("cache/resources/") + com::pluginsystem::plugin::kPluginDatabaseFileName);
        EXPECT_EQ(qmd_test::write_plugin_database(dir_.file("cache/resources/"), records), 0);
    }

    // A downloaded copy of the kernel, in the cache; its path.
    std::string install_downloaded_kernel() {
        const std::string path = dir_.file("cache/plugins/p2p/libzorp2p.so");
        boost::filesystem::create_directories(dir_.file("cache/plugins/p2p"));
        boost::filesystem::copy_file(kernel_path_, path, boost::filesystem::copy_options::overwrite_existing);
        return path;
    }

    // Initialises the library with `records` as its built-in database and
    // the init keys of `settings` on top of the test's own.
    int init(const std::vector<ptree>& records, const std::map<std::string, std::string>& settings = {}) {
        // In place of an earlier init's records.
        boost::filesystem::remove(dir_.file("res/") + com::pluginsystem::plugin::kPluginDatabaseFileName);
        EXPECT_EQ(qmd_test::write_plugin_database(dir_.file("res/"), records), 0);
        return init_with(settings);
    }

    int get_service(uint64_t* address, int plugin_id = 1000) {
        return plugin_sdk_get_plugin_service(plugin_id, address);
    }

    static P2pManager* p2p(uint64_t address) {
        return com::pluginsystem::base::service_from_packet<P2pManager>(address);
    }

    // The P2P service, with a started kernel.
    P2pManager* start_p2p(const std::string& kernel_script = "start") {
        uint64_t address = 0;
        EXPECT_EQ(get_service(&address), 0);
        P2pManager* manager = p2p(address);
        EXPECT_NE(manager, nullptr);
        if (!manager) return nullptr;
        manager->zorp2p_init(kernel_script);
        EXPECT_TRUE(journal_.wait_for_line("zorp2p_init_ex kind=10 reserved=0 config=" + kernel_script));
        return manager;
    }

    // `count` task creations the kernel never answers (user data 1 to
    // count), once the kernel has them all.
    void create_unanswered_tasks(P2pManager* manager, int count) {
        static const _st_P2P_CreateInfo info{"url", "path", "name", "never", 1, false, false};
        for (intptr_t i = 1; i <= count; ++i)
            manager->zorp2p_create_p2sp_task(&info, &Replies::on_create, reinterpret_cast<void*>(i));
        EXPECT_TRUE(journal_.wait_for_count("create_download_task", static_cast<size_t>(count)));
    }

    int host_pid(int plugin_id = 1000) {
        auto system = com::pluginsystem::base::get_plugin_system();
        auto manager = system ? system->get_host_manager() : nullptr;
        return manager ? manager->host_process_id(plugin_id) : 0;
    }

    size_t events_of_type(int type) {
        size_t count = 0;
        for (const auto& event : Captured::get().events())
            if (event.type == type) ++count;
        return count;
    }

    size_t statistics_with(const std::string& part) {
        size_t count = 0;
        for (const auto& line : Captured::get().statistics())
            if (line.find(part) != std::string::npos) ++count;
        return count;
    }

    qmd_test::Journal journal_{zorp2p_double::kJournalVariable};
    std::string kernel_path_;
};

}  // namespace qmd_hosting_test
