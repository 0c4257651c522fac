// Turns the client's request for a plugin service into a running, connected
// plugin host: one entry per plugin id, the load checks (record, version,
// files, MD5), the crash rules, the IPC thread "plugin_host_ipc", and client
// event 1 when a host was lost.
//
// Threading: the client thread loads with the manager's mutex held; the
// logic loop unloads after a loss; the IPC thread never takes this mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "framework/configmanager/plugin_record_origin.h"

namespace base {
class Thread;
}
namespace mojo::core {
class ScopedIPCSupport;
}

namespace com::pluginsystem::plugin {

class PluginHost;

struct PluginHostEntry {
    std::string plugin_file_path;
    std::string md5;
    bool enabled = true;
    boost::shared_ptr<PluginHost> host;
    bool remote = false;
    bool enable_crash_report = true;
    int crash_count = 0;
};

class PluginHostManager : private boost::noncopyable, public boost::enable_shared_from_this<PluginHostManager> {
public:
    // The record and whether it is built-in or from the user database.
    using ConfigLookup =
        boost::function<int(int plugin_id, boost::property_tree::ptree& record, PluginRecordOrigin* origin)>;

    PluginHostManager();
    ~PluginHostManager();

    // 6 for an empty text or lookup, or without "crash_report_url" (the
    // lookup is then not kept and no IPC is started).
    int initialize(const std::string& param, ConfigLookup lookup);
    void uninitialize();

    int get_plugin_service(int plugin_id, uint64_t* out);
    int update_plugin_state();
    int unload_plugin(int plugin_id);
    int report_statistic(int plugin_id, const std::string& type);

    // What a test may ask: the running host program's process id (0 none).
    int host_process_id(int plugin_id);

private:
    int get_plugin_service_locked(int plugin_id, uint64_t* out);
    int load_plugin(int plugin_id);
    int create_plugin_host(int plugin_id, const std::string& plugin_file_path, bool remote);
    // Unloads only when `host` is still the entry's host.
    int unload_host(int plugin_id, const boost::shared_ptr<PluginHost>& host);
    void on_host_exit(int plugin_id, boost::weak_ptr<PluginHost> host);
    void on_watch_pipe(int plugin_id, boost::weak_ptr<PluginHost> host);
    // The host leaves its entry and is kept, retired, until teardown.
    void retire_host(PluginHostEntry& entry);

    boost::recursive_mutex mutex_;
    ConfigLookup lookup_;
    std::map<int, PluginHostEntry> entries_;
    // Unloaded hosts: the client may still hold their packets.
    std::vector<boost::shared_ptr<PluginHost>> retired_;
    // Hosts dropped by a request, let go once it has left the lock.
    std::vector<boost::shared_ptr<PluginHost>> released_;
    std::string crash_report_url_;
    std::unique_ptr<::base::Thread> ipc_thread_;
    std::unique_ptr<mojo::core::ScopedIPCSupport> ipc_support_;
    // Set by uninitialize: a request racing teardown launches nothing.
    bool closing_ = false;
    bool enable_remote_process_ = true;
    bool enable_elevate_ = false;
    int max_crash_count_to_disable_report_ = 3;
    bool enable_close_remote_process_ = true;
    int max_crash_count_to_close_remote_process_ = 5;
    int enable_p2p_download_callback_radio_ = 0;
};

}  // namespace com::pluginsystem::plugin
