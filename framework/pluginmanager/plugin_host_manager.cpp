#include "framework/pluginmanager/plugin_host_manager.h"

#include <algorithm>
#include <exception>
#include <map>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/thread.hpp>

#include "base/assert_line.h"
#include "base/file_path_manager.h"
#include "base/internal_log.h"
#include "base/message_loop_manager.h"
#include "base/text_util.h"
#include "base/util.h"
#include "framework/app_logic_center.h"
#include "framework/init_setting.h"
#include "framework/plugin_util.h"
#include "framework/pluginmanager/host_switches.h"
#include "framework/pluginmanager/hosting_statistic.h"
#include "framework/pluginmanager/plugin_factory.h"
#include "framework/pluginmanager/plugin_host.h"
#include "framework/sdk_core.h"
#include "platform/base/location.h"
#include "platform/base/thread.h"
#include "platform/mojo/bindings/lib/log.h"
#include "platform/mojo/core.h"

namespace com::pluginsystem::plugin {

namespace {

constexpr const char* kSource = "framework/pluginmanager/plugin_host_manager";
constexpr const char* kOwner = "PluginHostManager";
constexpr const char* kIpcThreadName = "plugin_host_ipc";

// Connection errors and refused messages of the bindings join the SDK's log.
void log_bindings_error(const std::string& line) {
    internal_log(PluginSDKLog_Error, "%s", line.c_str());
}

// An IPC thread stopped from its own thread cannot be joined there: it
// leaves its loop once the running task returns, and its object is kept
// until a later start or stop joins it from another thread.
::base::Lock g_unjoined_mutex;
std::vector<std::unique_ptr<::base::Thread>>& unjoined() {
    static auto* kept = new std::vector<std::unique_ptr<::base::Thread>>();
    return *kept;
}

void keep_unjoined(std::unique_ptr<::base::Thread> thread) {
    ::base::AutoLock lock(g_unjoined_mutex);
    unjoined().push_back(std::move(thread));
}

void join_unjoined() {
    std::vector<std::unique_ptr<::base::Thread>> threads;
    {
        ::base::AutoLock lock(g_unjoined_mutex);
        for (auto it = unjoined().begin(); it != unjoined().end();) {
            auto runner = (*it)->task_runner();
            if (runner && runner->BelongsToCurrentThread()) {
                ++it;
                continue;
            }
            threads.push_back(std::move(*it));
            it = unjoined().erase(it);
        }
    }
    for (auto& thread : threads) thread->Stop();
}

// Called by a connecting host with its own mutex held: the manager's is
// not taken here. Only the host's own locks are taken on the IPC thread: a
// held manager mutex (an unload waiting for its child) never stalls it.
void watch_on_ipc_thread(const scoped_refptr<::base::SingleThreadTaskRunner>& ipc_runner,
                         boost::weak_ptr<PluginHost> host) {
    if (!ipc_runner) return;
    ipc_runner->PostTask(FROM_HERE, ::base::BindOnce(
                                        [](boost::weak_ptr<PluginHost> weak) {
                                            if (auto started = weak.lock()) started->watch_bootstrap_pipe();
                                        },
                                        host));
}

// What a load takes from the plugin's record.
struct RecordAnswers {
    PluginRecordOrigin origin = PluginRecordOrigin::User;
    // The remembered entry file and its MD5 on the way in, the ones to load
    // on the way out.
    std::string path;
    std::string md5;
    std::map<std::string, std::string> files;
    std::vector<std::string> incomplete;
    bool check_md5 = true;
    bool enabled = false;
};

// The record's lookup and registration, and the answers of its rules:
// nothing of the manager's is touched here.
int read_record(int plugin_id, const PluginHostManager::ConfigLookup& lookup, RecordAnswers* answers) {
    boost::property_tree::ptree record;
    int code = lookup(plugin_id, record, &answers->origin);
    if (code != PluginSDK_Succeed) {
        base::assert_fail(kSource, __LINE__);
        return code;
    }
    int version = 0;
    if (get_plugin_ver(record, &version) != PluginSDK_Succeed || version == 0) {
        internal_log(PluginSDKLog_Error, "PluginHostManager::load_plugin plugin[%d] version 0 refused", plugin_id);
        return PluginSDK_Error_Failed;
    }
    unregister_library(plugin_id);
    register_library(plugin_id, record);
    std::string record_path;
    std::string record_md5;
    code = get_plugin_file_path_and_md5(record, &record_path, &record_md5, &answers->files, &answers->incomplete);
    if (code != PluginSDK_Succeed) {
        base::assert_fail(kSource, __LINE__);
        return code;
    }
    if (answers->path.empty() || answers->md5.empty()) {
        answers->path = record_path;
        answers->md5 = record_md5;
    }
    if (answers->path.empty() || answers->md5.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    std::string sign;
    // Unreadable: the check stays on. Only a built-in record may turn it off.
    if (get_plugin_file_sign_and_eh(record, &sign, &answers->check_md5) != PluginSDK_Succeed) answers->check_md5 = true;
    if (answers->origin != PluginRecordOrigin::Builtin) answers->check_md5 = true;
    is_plugin_enable(record, &answers->enabled);
    return PluginSDK_Succeed;
}

}  // namespace

PluginHostManager::PluginHostManager() = default;

PluginHostManager::~PluginHostManager() {
    ipc_support_.reset();
    if (ipc_thread_) {
        if (ipc_thread_->task_runner() && ipc_thread_->task_runner()->BelongsToCurrentThread()) {
            ipc_thread_->Stop();
            keep_unjoined(std::move(ipc_thread_));
        }
        ipc_thread_.reset();
    }
}

int PluginHostManager::initialize(const std::string& param, ConfigLookup lookup) {
    if (param.empty() || lookup.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    const boost::property_tree::ptree tree = base::convert_string_to_ptree(param);
    // No lock: this runs under the SDK core holder's mutex, which a load
    // takes (for the library manager) while holding this manager's mutex;
    // and no load can reach this manager before its core is initialised.
    read_init_setting(tree, kOwner, "enable_remote_process", enable_remote_process_);
    read_init_setting(tree, kOwner, "enable_elevate", enable_elevate_);
    read_init_setting(tree, kOwner, "max_crash_count_to_disable_report", max_crash_count_to_disable_report_);
    read_init_setting(tree, kOwner, "enable_close_remote_process", enable_close_remote_process_);
    read_init_setting(tree, kOwner, "max_crash_count_to_close_remote_process",
                      max_crash_count_to_close_remote_process_);
    read_init_setting(tree, kOwner, "enable_p2p_download_callback_radio", enable_p2p_download_callback_radio_);
    const boost::optional<std::string> url = tree.get_optional<std::string>("crash_report_url");
    if (!url) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::initialize report url not found");
        return PluginSDK_Error_Param;
    }
    if (url->size() > kMaxHostSwitchValueBytes) {
        // Every host's command line carries it: none could be started.
        internal_log(PluginSDKLog_Error,
                     "PluginHostManager::initialize crash_report_url of %zu bytes refused, at most %zu", url->size(),
                     kMaxHostSwitchValueBytes);
        return PluginSDK_Error_Param;
    }
    crash_report_url_ = *url;
    lookup_ = lookup;
    closing_ = false;

    join_unjoined();
    mojo::SetBindingsLogHandler(log_bindings_error);
    mojo::core::Init();
    auto thread = std::make_unique<::base::Thread>(kIpcThreadName);
    if (thread->StartWithOptions(::base::Thread::Options(::base::MessagePumpType::IO, 0))) {
        ipc_support_.reset();
        ipc_thread_ = std::move(thread);
        ipc_support_ = std::make_unique<mojo::core::ScopedIPCSupport>(
            ipc_thread_->task_runner(), mojo::core::ScopedIPCSupport::ShutdownPolicy::CLEAN);
    }
    if (!ipc_thread_ || !ipc_support_) base::assert_fail(kSource, __LINE__);
    return PluginSDK_Succeed;
}

void PluginHostManager::uninitialize() {
    // A client thread with an interruption pending must not leave hosts
    // running (and the configuration open) by throwing out of a join.
    boost::this_thread::disable_interruption no_interruption;
    std::vector<boost::shared_ptr<PluginHost>> hosts;
    std::unique_ptr<mojo::core::ScopedIPCSupport> support;
    std::unique_ptr<::base::Thread> thread;
    {
        ::base::AutoLock lock(mutex_);
        closing_ = true;
        // A start in flight (bounded: files read, a process launched) ends
        // first, and its host is torn down with the others.
        start_ended_.wait(mutex_, [this]() REQUIRES(mutex_) { return !any_start_in_flight(); });
        for (auto& item : entries_)
            if (item.second.host) hosts.push_back(std::move(item.second.host));
        entries_.clear();
        hosts.insert(hosts.end(), retired_.begin(), retired_.end());
        retired_.clear();
        hosts.insert(hosts.end(), released_.begin(), released_.end());
        released_.clear();
        // Drops the lookup, and with it the plugin system it holds.
        lookup_.clear();
        support = std::move(ipc_support_);
        thread = std::move(ipc_thread_);
    }
    // No lock is held from here on: the IPC thread may be waiting for one.
    support.reset();
    if (thread) {
        if (thread->task_runner() && thread->task_runner()->BelongsToCurrentThread()) {
            internal_log(PluginSDKLog_Warning, "PluginHostManager::uninitialize on plugin_host_ipc, join skipped");
            thread->Stop();
            keep_unjoined(std::move(thread));
        } else {
            thread->Stop();
        }
    }
    join_unjoined();
    // Every host is asked to end first, then all are awaited against one deadline.
    for (const auto& host : hosts) host->request_terminate();
    const ::base::TimeTicks deadline =
        ::base::TimeTicks::Now() + ::base::TimeDelta::FromMilliseconds(PluginHost::kTerminateGraceMs);
    for (const auto& host : hosts) host->uninitialize_until(deadline);
}

int PluginHostManager::get_plugin_service(int plugin_id, uint64_t* out) {
    std::vector<boost::shared_ptr<PluginHost>> released;
    int code = PluginSDK_Succeed;
    {
        ::base::AutoLock lock(mutex_);
        code = get_plugin_service_locked(plugin_id, out);
        released.swap(released_);
    }
    // Outside the lock: a host's last reference waits for the IPC thread,
    // where a client callback may be waiting for this lock.
    released.clear();
    return code;
}

int PluginHostManager::get_plugin_service_locked(int plugin_id, uint64_t* out) {
    auto found = entries_.end();
    for (;;) {
        if (closing_) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Not_Init;
        }
        if (!out) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Param;
        }
        if (checking_.count(plugin_id) != 0) {
            // Another request reads this plugin's record: once it is done, this
            // one goes on as if it had waited for the mutex meanwhile.
            start_ended_.wait(mutex_, [this, plugin_id]() REQUIRES(mutex_) { return checking_.count(plugin_id) == 0; });
            continue;
        }
        found = entries_.find(plugin_id);
        if (found == entries_.end() || !found->second.starting) break;
        // Another request starts this plugin's host: its host, or its failure.
        const boost::shared_ptr<PluginHostStart> start = found->second.starting;
        start_ended_.wait(mutex_, [&start] { return start->done; });
        if (start->code != PluginSDK_Succeed) {
            base::assert_fail(kSource, __LINE__);
            return start->code;
        }
    }
    if (found != entries_.end() && found->second.host) return found->second.host->get_service(out);
    const int code = load_plugin(plugin_id);
    if (code != PluginSDK_Succeed) {
        base::assert_fail(kSource, __LINE__);
        return code;
    }
    found = entries_.find(plugin_id);
    if (found != entries_.end() && found->second.host) return found->second.host->get_service(out);
    base::assert_fail(kSource, __LINE__);
    return PluginSDK_Error_Param;
}

int PluginHostManager::load_plugin(int plugin_id) {
    if (plugin_id <= 0) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    RecordAnswers answers;
    int crash_count = 0;
    auto found = entries_.find(plugin_id);
    if (found != entries_.end()) {
        if (!found->second.enabled) {
            report_statistic(plugin_id, "plugin_disable_module");
            return PluginSDK_Error_Failed;
        }
        if (found->second.host) return PluginSDK_Succeed;
        answers.path = found->second.plugin_file_path;
        answers.md5 = found->second.md5;
        crash_count = found->second.crash_count;
    }
    if (lookup_.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    if (crash_report_url_.empty()) {
        // The host program refuses to start without one: every launch would
        // count as a crash.
        internal_log(PluginSDKLog_Error, "PluginHostManager::load_plugin plugin[%d] empty crash_report_url, refused",
                     plugin_id);
        return PluginSDK_Error_Failed;
    }
    int code = PluginSDK_Succeed;
    {
        // Without the mutex: the record's lookup and registration take a
        // while, and other plugins' requests need not wait. The plugin's
        // other requests and its unload, a state update and teardown wait for
        // the check's end, as they would have for the mutex.
        checking_.insert(plugin_id);
        try {
            code = run_unlocked([&] { return read_record(plugin_id, lookup_, &answers); });
        } catch (...) {
            end_check(plugin_id);
            throw;
        }
        end_check(plugin_id);
    }
    if (closing_) {
        // Teardown began meanwhile, and waited for this check: the record's
        // answers may come from a core on its way out.
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    if (code != PluginSDK_Succeed) return code;
    const std::string& path = answers.path;
    const PluginRecordOrigin origin = answers.origin;
    const bool enabled = answers.enabled;
    const std::map<std::string, std::string>& files = answers.files;
    bool remote = enable_remote_process_;
    if (remote && enable_close_remote_process_) remote = crash_count <= max_crash_count_to_close_remote_process_;
    const bool enable_crash_report =
        max_crash_count_to_disable_report_ <= 0 || crash_count <= max_crash_count_to_disable_report_;

    PluginHostEntry& entry = entries_[plugin_id];
    entry.plugin_file_path = path;
    entry.md5 = answers.md5;
    entry.enabled = enabled;
    entry.remote = remote;
    entry.enable_crash_report = enable_crash_report;
    entry.crash_count = crash_count;
    if (!enabled) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    if (!base::is_path_exist(path)) {
        internal_log(PluginSDKLog_Error, "load_plugin file[%s] not exist", path.c_str());
        return PluginSDK_Error_Failed;
    }
    if (origin != PluginRecordOrigin::Builtin && files.empty()) {
        internal_log(PluginSDKLog_Error, "load_plugin plugin[%d] downloaded record without files, refused", plugin_id);
        return PluginSDK_Error_Failed;
    }
    // A downloaded file that cannot be verified is not loaded unverified.
    if (origin != PluginRecordOrigin::Builtin && !answers.incomplete.empty()) {
        internal_log(PluginSDKLog_Error,
                     "load_plugin plugin[%d] downloaded record lists file[%s] without dest, name or md5, refused",
                     plugin_id, answers.incomplete.front().c_str());
        return PluginSDK_Error_Failed;
    }
    // The host loads exactly a file of this record's (verified) list.
    if (files.find(path) == files.end()) {
        internal_log(PluginSDKLog_Error, "load_plugin file[%s] not in the record's file list", path.c_str());
        // The record changed since the path was remembered: the next request
        // takes the current record's entry file instead of refusing until teardown.
        entry.plugin_file_path.clear();
        entry.md5.clear();
        return PluginSDK_Error_Failed;
    }
    // This request's start from here on: the other requests for the plugin
    // wait for it, however it ends.
    const boost::shared_ptr<PluginHostStart> start = boost::make_shared<PluginHostStart>();
    entry.starting = start;
    try {
        start->code = start_plugin_host(plugin_id, path, remote, answers.check_md5 ? &files : nullptr);
    } catch (...) {
        end_start(plugin_id, start);
        throw;
    }
    end_start(plugin_id, start);
    return start->code;
}

int PluginHostManager::start_plugin_host(int plugin_id, const std::string& plugin_file_path, bool remote,
                                         const std::map<std::string, std::string>* files) {
    if (files) {
        // Without the mutex: a large plugin's files take milliseconds to
        // read, and other plugins' requests need not wait for them.
        const int code = run_unlocked([files] {
            for (const auto& file : *files) {
                std::string current;
                base::get_file_md5(file.first, current);
                if (boost::algorithm::to_lower_copy(current) != boost::algorithm::to_lower_copy(file.second)) {
                    internal_log(PluginSDKLog_Error,
                                 "load_plugin verify file[%s] md5 fail. current md5[%s], file md5[%s]",
                                 file.first.c_str(), current.c_str(), file.second.c_str());
                    return PluginSDK_Error_Failed;
                }
            }
            return PluginSDK_Succeed;
        });
        if (code != PluginSDK_Succeed) return code;
    }
    if (closing_) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    return create_plugin_host(plugin_id, plugin_file_path, remote);
}

int PluginHostManager::run_unlocked(const std::function<int()>& work) {
    mutex_.unlock();
    int code = PluginSDK_Error_Failed;
    std::exception_ptr thrown;
    try {
        code = work();
    } catch (...) {
        thrown = std::current_exception();
    }
    mutex_.lock();
    if (thrown) std::rethrow_exception(thrown);
    return code;
}

void PluginHostManager::end_start(int plugin_id, const boost::shared_ptr<PluginHostStart>& start) {
    const auto found = entries_.find(plugin_id);
    if (found != entries_.end() && found->second.starting == start) found->second.starting.reset();
    start->done = true;
    start_ended_.notify_all();
}

void PluginHostManager::end_check(int plugin_id) {
    checking_.erase(plugin_id);
    start_ended_.notify_all();
}

bool PluginHostManager::any_start_in_flight() const {
    return !checking_.empty() ||
           std::any_of(entries_.begin(), entries_.end(),
                       [](const std::pair<const int, PluginHostEntry>& item) { return item.second.starting; });
}

int PluginHostManager::create_plugin_host(int plugin_id, const std::string& plugin_file_path, bool remote) {
    auto found = entries_.find(plugin_id);
    if (found == entries_.end()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    PluginHostEntry& entry = found->second;
    if (!base::get_web_url_manager()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    if (!entry.host) {
        const boost::shared_ptr<internal::PluginFactory> factory = PluginFactoryRegistry::create(plugin_id);
        if (!factory) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Param;
        }
        entry.host = factory->create();
        if (!entry.host) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Null_Pointer;
        }
    }
    const boost::shared_ptr<base::FilePathManager> paths = base::get_file_path_manager();
    if (!paths) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    std::string app_cache_path = paths->get_app_cache_path();
    if (!app_cache_path.empty() && app_cache_path.back() == '/') app_cache_path.pop_back();
    const boost::shared_ptr<PluginHost> host = entry.host;
    host->set_plugin_id(plugin_id);
    host->set_plugin_file_path(plugin_file_path);
    host->set_app_cache_path(app_cache_path);
    host->set_remote(remote);
    host->set_crash_report_url(crash_report_url_);
    host->set_enable_crash_report(entry.enable_crash_report);
    internal_log(PluginSDKLog_Error, "PluginHostManager::create_plugin_host plugin[%d] path=%s remote=%d", plugin_id,
                 plugin_file_path.c_str(), remote ? 1 : 0);
    const boost::shared_ptr<PluginHostManager> self = shared_from_this();
    // Teardown waits for this start: the IPC thread outlives it.
    const scoped_refptr<::base::SingleThreadTaskRunner> ipc_runner =
        ipc_thread_ ? ipc_thread_->task_runner() : scoped_refptr<::base::SingleThreadTaskRunner>();
    // Without the mutex: a launch takes milliseconds. The entry stays
    // starting, and whatever would change it waits for the start's end.
    const int code = run_unlocked([&] {
        return host->initialize(
            [self](int id, boost::weak_ptr<PluginHost> lost) { self->on_host_exit(id, lost); },
            [ipc_runner](int, boost::weak_ptr<PluginHost> started) { watch_on_ipc_thread(ipc_runner, started); });
    });
    if (code != PluginSDK_Succeed) {
        base::assert_fail(kSource, __LINE__);
        // Nothing half-connected stays: the child (if any) ends, and the next
        // request tries afresh. Not a crash: nothing is counted.
        entry.host.reset();
        host->uninitialize();
        released_.push_back(host);
        return code;
    }
    if (closing_) {
        // Teardown waited for this start: it ends the host with the others.
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    return PluginSDK_Succeed;
}

void PluginHostManager::retire_host(PluginHostEntry& entry) {
    if (!entry.host) return;
    retired_.push_back(std::move(entry.host));
    entry.host.reset();
}

int PluginHostManager::unload_plugin(int plugin_id) {
    ::base::AutoLock lock(mutex_);
    wait_for_start(plugin_id);
    const auto found = entries_.find(plugin_id);
    return unload_host_locked(plugin_id,
                              found == entries_.end() ? boost::shared_ptr<PluginHost>() : found->second.host);
}

int PluginHostManager::unload_host(int plugin_id, const boost::shared_ptr<PluginHost>& host) {
    ::base::AutoLock lock(mutex_);
    // A loss seen while the plugin's host starts (it may be that host's) is
    // judged by the start's outcome, as if it had waited for the mutex.
    wait_for_start(plugin_id);
    return unload_host_locked(plugin_id, host);
}

void PluginHostManager::wait_for_start(int plugin_id) {
    start_ended_.wait(mutex_, [this, plugin_id]() REQUIRES(mutex_) {
        if (checking_.count(plugin_id) != 0) return false;
        const auto found = entries_.find(plugin_id);
        return found == entries_.end() || !found->second.starting;
    });
}

int PluginHostManager::unload_host_locked(int plugin_id, const boost::shared_ptr<PluginHost>& host) {
    const auto found = entries_.find(plugin_id);
    if (found == entries_.end()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    PluginHostEntry& entry = found->second;
    if (entry.host != host) {
        internal_log(PluginSDKLog_Error, "PluginHostManager::unload_plugin plugin[%d] loss of a replaced host ignored",
                     plugin_id);
        return PluginSDK_Error_Failed;
    }
    entry.crash_count += 1;
    internal_log(PluginSDKLog_Error, "PluginHostManager::unload_plugin plugin[%d] crash count=%d", plugin_id,
                 entry.crash_count);
    report_statistic(plugin_id, (boost::format("unload_plugin_close_count_%d") % entry.crash_count).str());
    if (entry.host) {
        // The wait for the child is bounded (SIGTERM, then SIGKILL); nothing
        // here waits for a client callback.
        entry.host->uninitialize();
        retire_host(entry);
    }
    return PluginSDK_Succeed;
}

void PluginHostManager::on_host_exit(int plugin_id, boost::weak_ptr<PluginHost> lost) {
    const boost::shared_ptr<PluginHost> host = lost.lock();
    if (!host) return;
    if (unload_host(plugin_id, host) != PluginSDK_Succeed) return;
    // After the manager's mutex is released: the client may call back in.
    // Once no callback of the lost host runs any more: without waiting for
    // one on this loop, which may be what that callback waits for.
    const bool settled = host->when_settled([plugin_id] {
        base::messageloop::post_to_logic_loop([plugin_id] { base::notify_plugin_unloaded(plugin_id); });
    });
    if (settled) base::notify_plugin_unloaded(plugin_id);
}

int PluginHostManager::update_plugin_state() {
    ::base::AutoLock lock(mutex_);
    // A check in flight writes its entry from the record it read: it ends
    // first, and the state read here is the last word.
    start_ended_.wait(mutex_, [this]() REQUIRES(mutex_) { return checking_.empty(); });
    for (auto& item : entries_) {
        if (lookup_.empty()) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Not_Init;
        }
        boost::property_tree::ptree record;
        if (lookup_(item.first, record, nullptr) != PluginSDK_Succeed) {
            item.second.enabled = false;
            continue;
        }
        bool enabled = false;
        const int code = is_plugin_enable(record, &enabled);
        if (code != PluginSDK_Succeed) {
            base::assert_fail(kSource, __LINE__);
            return code;
        }
        item.second.enabled = enabled;
    }
    if (lookup_.empty() && entries_.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    return PluginSDK_Succeed;
}

int PluginHostManager::report_statistic(int plugin_id, const std::string& type) {
    if (type.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    report_hosting_statistic(StatisticSource::kManager, plugin_id, type);
    return PluginSDK_Succeed;
}

int PluginHostManager::host_process_id(int plugin_id) {
    ::base::AutoLock lock(mutex_);
    const auto found = entries_.find(plugin_id);
    return found != entries_.end() && found->second.host ? found->second.host->process_id() : 0;
}

}  // namespace com::pluginsystem::plugin
