// The client-side base of one plugin's host: the KorvaneHost process, its
// command line, the invitation with the bootstrap pipe, the task pipe and its
// restarts, the monitor thread, and the service packet the client gets.
// What travels on the task pipe belongs to the derived hosts.
//
// Threading: the setters, connect, get_service and uninitialize run on
// client threads (connect without the manager's mutex, which the started
// callback, run under the host's, must not take either); the bootstrap watch
// lives on the IPC thread "plugin_host_ipc", which never takes the host's
// recursive mutex (a query may hold it for a second); the restart and the
// loss of the bootstrap pipe run on the logic loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "base/packet.h"
#include "platform/base/command_line.h"
#include "platform/base/lock.h"
#include "platform/base/process.h"
#include "platform/base/time.h"
#include "platform/mojo/invitation.h"
#include "platform/mojo/platform_channel.h"
#include "platform/mojo/simple_watcher.h"
#include "platform/mojo/system.h"

namespace com::pluginsystem::plugin {

class PluginServerImpl;

// The wait before a lost task pipe is replaced: none after a pipe that
// served (stayed up kServedMs), then doubling from kFirstMs up to kMaxMs, so
// a host that drops every pipe cannot make the client restart in a loop.
class RestartBackoff {
public:
    static constexpr int kFirstMs = 50;
    static constexpr int kMaxMs = 5000;
    static constexpr int64_t kServedMs = 1000;

    // The wait before replacing a pipe that lived `lived_ms`.
    int next_delay_ms(int64_t lived_ms);

private:
    int delay_ms_ = 0;
};

class PluginHost : private boost::noncopyable, public boost::enable_shared_from_this<PluginHost> {
public:
    // The host's identity travels with its loss, so that a late loss of an
    // old host never unloads its successor.
    using ExitCallback = boost::function<void(int plugin_id, boost::weak_ptr<PluginHost> host)>;
    using StartedCallback = boost::function<void(int plugin_id, boost::weak_ptr<PluginHost> host)>;

    // How long a host may take to end after SIGTERM before it is killed.
    static constexpr int kTerminateGraceMs = 2000;
    // Messages of the host read off the bootstrap pipe per readiness.
    static constexpr int kBootstrapReadsPerWake = 64;

    PluginHost();
    virtual ~PluginHost();

    // Ends the process (bounded), releases every descriptor, remote,
    // receiver and thread. The object stays usable as a refusing shell: the
    // client's packet stays valid. Idempotent.
    virtual void uninitialize();
    // Takes the pipe over; 1 for an empty one.
    virtual int set_task_pipe_handle(mojo::ScopedMessagePipeHandle& task_pipe, bool attach_service) = 0;
    virtual int create_local_server(mojo::OutgoingInvitation invitation) = 0;
    virtual void launch_process(const std::string& path, const ::base::CommandLine& command_line,
                                const ::base::LaunchOptions& options);

    int set_plugin_id(int plugin_id);
    int set_plugin_file_path(const std::string& path);
    int set_app_cache_path(const std::string& path);
    int set_remote(bool remote);
    int set_crash_report_url(const std::string& url);
    int set_enable_crash_report(bool enable);

    int initialize(ExitCallback exit_callback, StartedCallback started_callback);
    int connect();
    int get_service(uint64_t* out);
    // On the IPC thread.
    void watch_bootstrap_pipe() EXCLUDES(watch_mutex_);
    void on_task_pipe_disconnect() EXCLUDES(restart_mutex_);
    int report_statistic(const std::string& type, int plugin_id);

    // Teardown of many hosts against one deadline: every host is asked to
    // end first, then each is awaited (and killed at the deadline).
    void request_terminate();
    void uninitialize_until(::base::TimeTicks deadline);

    // True when no callback of the client runs for this host (on another
    // thread); else false, and `then` runs once the last one has ended.
    virtual bool when_settled(boost::function<void()> then) {
        (void)then;
        return true;
    }

    int plugin_id() const { return plugin_id_.load(); }
    // The launched host program's process id, 0 when none runs.
    int process_id() const;

protected:
    // What an operation that waits holds for its whole run: the host then
    // outlives a teardown that comes meanwhile. Empty while the host dies.
    boost::shared_ptr<PluginHost> hold() { return weak_from_this().lock(); }
    // Connected with its process started: what every service operation needs.
    bool is_serving();
    boost::recursive_mutex& mutex() { return mutex_; }
    // The derived host's own part of uninitialize (drop its remote); called
    // once the process has ended.
    virtual void release_task_pipe() {}

    base::Packet packet_;
    bool remote_ = true;
    boost::shared_ptr<PluginServerImpl> local_server_;

private:
    // Lets a test send a spare task pipe, as a restart does.
    friend class PluginHostTestPeer;

    // 6 and an assertion line for an empty text.
    int set_required_text(std::string& field, const std::string& value, int line);
    void build_command_line(::base::CommandLine& command_line);
    int launch(mojo::OutgoingInvitation invitation);
    // A new task pipe; its far end goes over the bootstrap pipe. Empty when
    // the pipe or the message could not be made.
    mojo::ScopedMessagePipeHandle send_task_pipe() EXCLUDES(watch_mutex_);
    // Reads and drops what the host wrote on the bootstrap pipe (nothing
    // travels that way); true once its peer is gone.
    bool drop_bootstrap_input() EXCLUDES(watch_mutex_);
    void on_bootstrap_pipe_ready(MojoResult result);
    void on_bootstrap_pipe_lost_logic_thread();
    // Before a task pipe is bound: where its life (for the back-off) starts.
    void mark_task_pipe_bound() EXCLUDES(restart_mutex_);
    void restart_task_pipe_logic_thread();
    static void wait_child_process_exit(const ::base::Process* process, int plugin_id);
    void on_send_invitation_error(const std::string& error);
    // Ends the child within the deadline, joins the monitor thread and lets
    // the watcher go on the IPC thread.
    void terminate_process(::base::TimeTicks deadline);
    void drop_watcher() EXCLUDES(watch_mutex_);

    std::string app_cache_path_;
    std::string plugin_file_path_;
    std::string crash_report_url_;
    std::atomic<int> plugin_id_{0};
    ExitCallback exit_callback_;
    StartedCallback started_callback_;

    // Recursive: connect and the restart bind the task pipe with it held,
    // which set_task_pipe_handle takes too, as do the waits of operations
    // that hold it throughout.
    boost::recursive_mutex mutex_;
    ::base::Process process_;
    bool connected_ = false;
    bool enable_crash_report_ = true;
    // Made for each launch, kept until uninitialize.
    std::unique_ptr<mojo::PlatformChannel> channel_;
    boost::thread monitor_thread_;
    // Read on the IPC thread without the host's mutex.
    std::atomic<bool> process_started_{false};
    std::atomic<bool> uninitialized_{false};

    // The bootstrap pipe and its watcher: guarded by their own lock, which
    // the IPC thread takes briefly.
    ::base::Lock watch_mutex_;
    mojo::ScopedMessagePipeHandle bootstrap_ GUARDED_BY(watch_mutex_);
    std::unique_ptr<mojo::SimpleWatcher> watcher_ GUARDED_BY(watch_mutex_);
    bool bootstrap_input_logged_ GUARDED_BY(watch_mutex_) = false;

    // The restarts' back-off and when the current task pipe was bound; the
    // IPC thread takes this lock briefly.
    ::base::Lock restart_mutex_;
    RestartBackoff restart_backoff_ GUARDED_BY(restart_mutex_);
    ::base::TimeTicks task_pipe_since_ GUARDED_BY(restart_mutex_);
};

}  // namespace com::pluginsystem::plugin
