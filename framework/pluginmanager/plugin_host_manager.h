// Turns the client's request for a plugin service into a running, connected
// plugin host: one entry per plugin id, the load checks (record, version,
// files, MD5), the crash rules, the IPC thread "plugin_host_ipc", and client
// event 1 when a host was lost.
//
// Threading: a client thread loads with the manager's mutex held, except
// while it reads the plugin's record (the plugin is "checking" then: other
// requests for it, its unload, a state update and teardown wait for that)
// and while it verifies the plugin's files and launches its host (the entry
// is "starting" then, and other requests for that plugin wait for the
// outcome); the logic loop unloads after a loss; the IPC thread never takes
// this mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "base/plugin_sdk_define.h"
#include "framework/configmanager/plugin_record_origin.h"
#include "platform/base/lock.h"

namespace base {
class Thread;
}
namespace mojo::core {
class ScopedIPCSupport;
}

namespace com::pluginsystem::plugin {

class PluginHost;

// One request's verification and launch of a plugin's host, which the
// other requests for that plugin wait for.
struct PluginHostStart {
    bool done = false;
    int code = PluginSDK_Error_Failed;
};

struct PluginHostEntry {
    std::string plugin_file_path;
    std::string md5;
    bool enabled = true;
    // From its creation on, while it is still starting too.
    boost::shared_ptr<PluginHost> host;
    // Set while a request starts the host without the manager's mutex.
    boost::shared_ptr<PluginHostStart> starting;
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
    void uninitialize() EXCLUDES(mutex_);

    int get_plugin_service(int plugin_id, uint64_t* out) EXCLUDES(mutex_);
    int update_plugin_state() EXCLUDES(mutex_);
    int unload_plugin(int plugin_id) EXCLUDES(mutex_);
    int report_statistic(int plugin_id, const std::string& type);

    // What a test may ask: the running host program's process id (0 none).
    int host_process_id(int plugin_id) EXCLUDES(mutex_);

private:
    friend class PluginHostManagerTestPeer;

    // These run with mutex_ held and leave it held; a start lets it go while
    // it verifies and launches, a waiter while it waits.
    int get_plugin_service_locked(int plugin_id, uint64_t* out) REQUIRES(mutex_);
    int load_plugin(int plugin_id) REQUIRES(mutex_);
    // The MD5 of every file of `files` (none when null), then the launch.
    int start_plugin_host(int plugin_id, const std::string& plugin_file_path, bool remote,
                          const std::map<std::string, std::string>* files) REQUIRES(mutex_);
    int create_plugin_host(int plugin_id, const std::string& plugin_file_path, bool remote) REQUIRES(mutex_);
    // `work` with mutex_ let go; it is held again when this returns or throws.
    int run_unlocked(const std::function<int()>& work) REQUIRES(mutex_);
    // Publishes the outcome of `start` to its waiters.
    void end_start(int plugin_id, const boost::shared_ptr<PluginHostStart>& start) REQUIRES(mutex_);
    void end_check(int plugin_id) REQUIRES(mutex_);
    bool any_start_in_flight() const REQUIRES(mutex_);
    // Unloads only when `host` is still the entry's host (once a check and a
    // start of the plugin's host have ended).
    int unload_host(int plugin_id, const boost::shared_ptr<PluginHost>& host) EXCLUDES(mutex_);
    int unload_host_locked(int plugin_id, const boost::shared_ptr<PluginHost>& host) REQUIRES(mutex_);
    void wait_for_start(int plugin_id) REQUIRES(mutex_);
    void on_host_exit(int plugin_id, boost::weak_ptr<PluginHost> host) EXCLUDES(mutex_);
    // The host leaves its entry and is kept, retired, until teardown.
    void retire_host(PluginHostEntry& entry) REQUIRES(mutex_);

    // Not recursive: nothing that holds it calls back into the manager.
    // Taken before a host's locks (a load connects, an unload ends a host).
    ::base::Lock mutex_;
    // Signalled whenever a check or a start ends; waits on mutex_.
    std::condition_variable_any start_ended_;
    ConfigLookup lookup_;
    std::map<int, PluginHostEntry> entries_ GUARDED_BY(mutex_);
    // Plugins whose record a request reads without the mutex.
    std::set<int> checking_ GUARDED_BY(mutex_);
    // Unloaded hosts: the client may still hold their packets.
    std::vector<boost::shared_ptr<PluginHost>> retired_ GUARDED_BY(mutex_);
    // Hosts dropped by a request, let go once it has left the lock.
    std::vector<boost::shared_ptr<PluginHost>> released_ GUARDED_BY(mutex_);
    std::string crash_report_url_;
    std::unique_ptr<::base::Thread> ipc_thread_;
    std::unique_ptr<mojo::core::ScopedIPCSupport> ipc_support_;
    // Set by uninitialize: a request racing teardown launches nothing, and
    // teardown waits for the starts in flight.
    bool closing_ = false;
    bool enable_remote_process_ = true;
    bool enable_elevate_ = false;
    int max_crash_count_to_disable_report_ = 3;
    bool enable_close_remote_process_ = true;
    int max_crash_count_to_close_remote_process_ = 5;
    int enable_p2p_download_callback_radio_ = 0;
};

}  // namespace com::pluginsystem::plugin
