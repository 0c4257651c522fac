/*
 * Runs the client's end of a plugin host: starts a child process or a local server, hands it a
 * task pipe over a bootstrap pipe, and follows both pipes until shutdown. initialize() leads to
 * connect(), which binds the pipes. Losing the task pipe leads to a delayed rebind; losing the
 * bootstrap pipe ends the connection and calls the exit callback. Both are handled on the logic
 * loop. mutex_ guards the connection state, watch_mutex_ the bootstrap pipe and its watcher; where
 * both are needed, mutex_ is taken first. uninitialize() ends the child and joins its monitor
 * before the state is cleared.
 */
#include "framework/pluginmanager/plugin_host.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/format.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/bootstrap_pipe.h"
#include "base/internal_log.h"
#include "base/message_loop_manager.h"
#include "base/platform_api_linux.h"
#include "framework/app_logic_center.h"
#include "framework/pluginmanager/hosting_statistic.h"
#include "framework/weburl/web_url_manager.h"
#include "platform/base/location.h"
#include "platform/mojo/core.h"
#include "solution/serverimpl/plugin_server_impl.h"

namespace com::pluginsystem::plugin {

namespace {

constexpr const char* kSource = "framework/pluginmanager/plugin_host";
// Appended to the library directory without a separator, so that directory has to end in one.
constexpr const char* kHostProgram = "KorvaneHost";
constexpr const char* kQmdVersion = "2.0.0.20";
constexpr size_t kMonitorStackSize = 256 * 1024;

using Lock = boost::lock_guard<boost::recursive_mutex>;

// Whole seconds from the tick count, 12999 gives 12; used only to show in the log how long the
// monitor join took.
int64_t now_seconds() {
    return base::platform::get_tick_count() / 1000;
}

// Runs `work` on the logic loop after `delay_ms` (at once for 0); dropped
// when the loops do not run, or stop first.
template <class Work>
void post_to_logic_loop_after(int delay_ms, Work work) {
    // Without a delay the work skips the timer and goes straight to the loop's queue; it still
    // never runs inside the caller.
    if (delay_ms <= 0) {
        base::messageloop::post_to_logic_loop(std::move(work));
        return;
    }
    auto loops = base::messageloop::message_loop_manager();
    auto logic = loops ? loops->get_logic_ios() : nullptr;
    if (!logic) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(*logic, std::chrono::milliseconds(delay_ms));
    // The handler holds the timer it waits on: destroying the last reference would cancel the
    // wait, and the work would be dropped. An error means the wait was cancelled.
    timer->async_wait([timer, work = std::move(work)](const boost::system::error_code& error) mutable {
        if (!error) work();
    });
}

}  // namespace

// Returns the delay for this restart and stores the one for the next. Short-lived pipes in a row
// give 0, kFirstMs, 2 * kFirstMs, 4 * kFirstMs and so on, up to kMaxMs. A pipe that lived at least
// kServedMs starts the row again, so its restart is immediate and the one after waits kFirstMs.
int RestartBackoff::next_delay_ms(int64_t lived_ms) {
    if (lived_ms >= kServedMs) delay_ms_ = 0;
    const int delay = delay_ms_;
    delay_ms_ = delay_ms_ == 0 ? kFirstMs : std::min(delay_ms_ * 2, kMaxMs);
    return delay;
}

PluginHost::PluginHost() = default;

// Also covers a host that was never uninitialized. After uninitialize_until() the process object
// is empty and the monitor joined, so the terminate step finds nothing left to wait for.
PluginHost::~PluginHost() {
    terminate_process(::base::TimeTicks::Now() + ::base::TimeDelta::FromMilliseconds(kTerminateGraceMs));
    ::base::AutoLock lock(watch_mutex_);
    // Only reached once every bound step has let go; no watch callback can
    // refer to this object (it holds it weakly).
    watcher_.reset();
    bootstrap_.reset();
}

int PluginHost::set_plugin_id(int plugin_id) {
    plugin_id_ = plugin_id;
    return PluginSDK_Succeed;
}

int PluginHost::set_plugin_file_path(const std::string& path) {
    Lock lock(mutex_);
    plugin_file_path_ = path;
    return PluginSDK_Succeed;
}

// The caller passes its own line, so a failed assertion points at the setter that got the empty
// text. The field keeps its former value then.
int PluginHost::set_required_text(std::string& field, const std::string& value, int line) {
    if (value.empty()) {
        base::assert_fail(kSource, line);
        return PluginSDK_Error_Param;
    }
    Lock lock(mutex_);
    field = value;
    return PluginSDK_Succeed;
}

int PluginHost::set_app_cache_path(const std::string& path) {
    return set_required_text(app_cache_path_, path, __LINE__);
}

int PluginHost::set_remote(bool remote) {
    Lock lock(mutex_);
    remote_ = remote;
    return PluginSDK_Succeed;
}

int PluginHost::set_crash_report_url(const std::string& url) {
    return set_required_text(crash_report_url_, url, __LINE__);
}

int PluginHost::set_enable_crash_report(bool enable) {
    Lock lock(mutex_);
    enable_crash_report_ = enable;
    return PluginSDK_Succeed;
}

// The callbacks are stored before connect(), which may already call the started one. connect()
// takes mutex_ again, which works because the mutex is recursive.
int PluginHost::initialize(ExitCallback exit_callback, StartedCallback started_callback) {
    Lock lock(mutex_);
    exit_callback_ = std::move(exit_callback);
    started_callback_ = std::move(started_callback);
    process_started_ = false;
    return connect();
}

// Reads the fields without locking; launch() calls it while connect() holds mutex_. Values set
// after the launch do not reach a running host.
void PluginHost::build_command_line(::base::CommandLine& command_line) {
    command_line.AppendArg((boost::format("--plugin_id=%d") % plugin_id_.load()).str());
    command_line.AppendArg("--plugin_file_path=" + plugin_file_path_);
    command_line.AppendArg("--app_cache_path=" + app_cache_path_);
    command_line.AppendArg("--crash_report_url=" + crash_report_url_);
    command_line.AppendArg((boost::format("--enable_crash_report=%d") % (enable_crash_report_ ? 1 : 0)).str());
    if (boost::shared_ptr<WebUrlManager> web = base::get_web_url_manager()) {
        const std::string uk = web->get_uk();
        // The switch is left out altogether when there is no key, or no web URL manager to ask.
        if (!uk.empty()) command_line.AppendArg("--uk=" + uk);
    }
    command_line.AppendArg(std::string("--qmd_version=") + kQmdVersion);
    if (base::is_mac_appstore()) command_line.AppendArg("--mac_appstore=1");
}

// The path is not used here, as the command line already carries the program. The result lands in
// process_, whose validity launch() checks.
void PluginHost::launch_process(const std::string&, const ::base::CommandLine& command_line,
                                const ::base::LaunchOptions& options) {
    process_ = ::base::LaunchProcess(command_line, options);
}

// Starts the host program and sends it the invitation, which is consumed on success. On failure
// process_ is left empty, so later steps see no child.
int PluginHost::launch(mojo::OutgoingInvitation invitation) {
    // An absolute path (or "./"): the program is never looked up in PATH, and
    // the argument vector goes to exec as it is, without a shell.
    const std::string path = base::platform::get_current_library_path() + kHostProgram;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        internal_log(PluginSDKLog_Error, "file not exist");
        return PluginSDK_Error_Failed;
    }
    ::base::LaunchOptions options;
    // Whatever the host forks ends with it, and the host ends with the client.
    options.new_process_group = true;
    options.kill_on_parent_death = true;
    ::base::CommandLine command_line{::base::FilePath(path)};
    build_command_line(command_line);
    channel_ = std::make_unique<mojo::PlatformChannel>();
    // Has to come before the launch: it adds the endpoint's descriptor to the options and the
    // switch naming it to the command line.
    channel_->PrepareToPassRemoteEndpoint(&options, &command_line);
    launch_process(path, command_line, options);
    if (process_.IsValid() && base::platform::is_process_running(process_.Pid())) {
        // Closes this side's copy of the remote endpoint. While it stayed open here, the end of
        // the child would not show as a closed channel.
        channel_->RemoteProcessLaunchAttempted();
        // A weak reference, since the error callback may outlive the host and must not keep it
        // alive.
        boost::weak_ptr<PluginHost> weak(shared_from_this());
        mojo::OutgoingInvitation::Send(std::move(invitation), process_.Handle(), channel_->TakeLocalEndpoint(),
                                       ::base::BindRepeating(
                                           [](boost::weak_ptr<PluginHost> weak, const std::string& error) {
                                               if (auto host = weak.lock()) host->on_send_invitation_error(error);
                                           },
                                           weak));
        if (!monitor_thread_.joinable()) {
            try {
                // A small stack: it only waits, and such stacks are kept
                // for the next thread once it ends.
                boost::thread::attributes attributes;
                attributes.set_stack_size(kMonitorStackSize);
                // The thread reads process_ through a bare pointer, so that object must neither be
                // replaced nor destroyed before the join. The id is copied, because
                // uninitialize_until() sets the member to 0.
                const ::base::Process* process = &process_;
                const int id = plugin_id_;
                monitor_thread_ = boost::thread(attributes, [process, id] { wait_child_process_exit(process, id); });
            } catch (const std::exception& e) {
                // The launch still counts as a success: without the monitor only the exit
                // statistic is missing, as loss is noticed through the bootstrap pipe.
                internal_log(PluginSDKLog_Error, "start monitor thread error %s", e.what());
            }
        }
        return PluginSDK_Succeed;
    }
    internal_log(PluginSDKLog_Error, "PluginHost:: %s launch process error", std::to_string(plugin_id_.load()).c_str());
    // A child that is not running is reaped at once; one that is (the check
    // raced) is ended.
    if (process_.IsValid()) process_.TerminateWithin(::base::TimeDelta::FromMilliseconds(kTerminateGraceMs));
    process_ = ::base::Process();
    return PluginSDK_Error_Failed;
}

// Makes a new message pipe and sends one end to the host as an attachment on the bootstrap pipe.
// Returns the near end, or an invalid handle when creating or writing failed. Used for the first
// task pipe and for each replacement.
mojo::ScopedMessagePipeHandle PluginHost::send_task_pipe() {
    mojo::ScopedMessagePipeHandle near_end;
    mojo::ScopedMessagePipeHandle far_end;
    if (mojo::CreateMessagePipe(nullptr, &near_end, &far_end) != MOJO_RESULT_OK || !near_end.is_valid()) {
        return mojo::ScopedMessagePipeHandle();
    }
    ::base::AutoLock lock(watch_mutex_);
    // Released from its scoped owner before the write, or the handle would be closed a second time
    // here.
    const MojoHandle carried = far_end.release().value();
    // The carried handle is taken whether or not the write succeeds.
    if (mojo::WriteMessageRaw(bootstrap_.get(), base::kTaskPipeMessage, sizeof(base::kTaskPipeMessage), &carried, 1,
                              MOJO_WRITE_MESSAGE_FLAG_NONE) != MOJO_RESULT_OK) {
        return mojo::ScopedMessagePipeHandle();
    }
    return near_end;
}

// Does nothing when already connected, and refuses once uninitialize has begun. The whole sequence
// runs under mutex_, including the started callback.
int PluginHost::connect() {
    Lock lock(mutex_);
    if (connected_) return PluginSDK_Succeed;
    if (uninitialized_) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    const int id = plugin_id_;
    report_statistic(remote_ ? "remote_connect_start" : "local_connect_start", id);
    mojo::OutgoingInvitation invitation;
    {
        ::base::AutoLock watch_lock(watch_mutex_);
        // Attached before the invitation is moved away below. The name is derived from the plugin
        // id, so the other side needs the same id to find this pipe. Messages written before it
        // joins are queued.
        bootstrap_ = invitation.AttachMessagePipe(base::bootstrap_pipe_name(id));
    }
    mojo::ScopedMessagePipeHandle task_pipe;
    if (remote_) {
        const int code = launch(std::move(invitation));
        if (code != PluginSDK_Succeed) {
            base::assert_fail(kSource, __LINE__);
            return code;
        }
        // Set before the callback, so that a started callback asking for process_id() gets the
        // real one rather than 0.
        process_started_ = true;
        if (started_callback_) started_callback_(id, shared_from_this());
        task_pipe = send_task_pipe();
        if (!task_pipe.is_valid()) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Failed;
        }
    } else {
        create_local_server(std::move(invitation));
    }
    mark_task_pipe_bound();
    // For a local server the handle is still invalid here; only the remote branch fills it. The
    // flag is true for this first binding and false for a restart.
    set_task_pipe_handle(task_pipe, true);
    connected_ = true;
    report_statistic(remote_ ? "remote_connect_success" : "local_connect_success", id);
    return PluginSDK_Succeed;
}

bool PluginHost::is_serving() {
    Lock lock(mutex_);
    return connected_ && process_started_;
}

// Hands out the address of packet_ as an integer, not a copy, so the value is good only while this
// host object exists. The checks run in order: not connected, process not started, no
// out-parameter, nothing attached yet.
int PluginHost::get_service(uint64_t* out) {
    Lock lock(mutex_);
    if (!connected_) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    if (!process_started_) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    if (!out) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    if (!packet_.holder) {
        internal_log(PluginSDKLog_Error, "PluginHost::get_service service not attach any interface");
        return PluginSDK_Error_Not_Init;
    }
    *out = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&packet_));
    return PluginSDK_Succeed;
}

// Must run on the sequence that is to receive the callbacks, as the watcher binds to the current
// one. Without a started process or a valid bootstrap pipe it does nothing.
void PluginHost::watch_bootstrap_pipe() {
    if (!process_started_) return;
    boost::weak_ptr<PluginHost> weak(shared_from_this());
    ::base::AutoLock lock(watch_mutex_);
    if (!bootstrap_.is_valid()) return;
    auto watcher =
        std::make_unique<mojo::SimpleWatcher>(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::AUTOMATIC,
                                              ::base::SequencedTaskRunnerHandle::Get(), "watch_base_pipe_status");
    // Weakly held: the watcher must not keep its own host alive. Readable
    // too: what the host writes is read (and dropped), or it would hide the
    // pipe's loss behind it.
    watcher->Watch(bootstrap_.get(), MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_PEER_CLOSED,
                   MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
                   ::base::BindRepeating(
                       [](boost::weak_ptr<PluginHost> weak, MojoResult result) {
                           if (auto host = weak.lock()) host->on_bootstrap_pipe_ready(result);
                       },
                       weak));
    // Stored only after Watch(), still under the lock, so drop_watcher() finds either no watcher
    // or one fully set up.
    watcher_ = std::move(watcher);
}

// Reads and discards what is waiting. True means the pipe is lost; false means it is drained, or
// that the batch was used up and more may follow.
bool PluginHost::drop_bootstrap_input() {
    ::base::AutoLock lock(watch_mutex_);
    // A bounded batch: a host that keeps writing does not hold the IPC
    // thread; the watcher comes back at once for the rest.
    for (int i = 0; i < kBootstrapReadsPerWake; ++i) {
        // Null buffers drop the message unread.
        const MojoResult read = mojo::ReadMessageRaw(bootstrap_.get(), nullptr, nullptr, MOJO_READ_MESSAGE_FLAG_NONE);
        if (read == MOJO_RESULT_SHOULD_WAIT) return false;
        if (read != MOJO_RESULT_OK) return true;
        // Logged once per host object, so a chatty host cannot flood the log.
        if (!bootstrap_input_logged_) {
            bootstrap_input_logged_ = true;
            internal_log(PluginSDKLog_Error, "PluginHost plugin[%d] host wrote on its bootstrap pipe, dropped",
                         plugin_id_.load());
        }
    }
    return false;
}

void PluginHost::on_bootstrap_pipe_ready(MojoResult result) {
    // An OK result says only that a signal fired, and closing is one of the signals. The read
    // decides: queued messages come out first, then the closed pipe gives an error. A loss found
    // that way is logged below with result 0.
    if (result == MOJO_RESULT_OK && !drop_bootstrap_input()) return;
    internal_log(PluginSDKLog_Error, "base message pipe disconnected %d", static_cast<int>(result));
    if (!process_started_) return;
    {
        ::base::AutoLock lock(watch_mutex_);
        // Cancelled at once, so the closed pipe does not wake this callback again before the logic
        // loop has dropped the watcher.
        if (watcher_ && watcher_->IsWatching()) watcher_->Cancel();
    }
    try {
        // A strong reference this time: the host has to survive until the logic loop has handled
        // the loss.
        boost::shared_ptr<PluginHost> self = shared_from_this();
        base::messageloop::post_to_logic_loop([self] { self->on_bootstrap_pipe_lost_logic_thread(); });
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "on base pipe disconnect exception %s", e.what());
    }
}

// Reports the end of the connection at most once per started process. State is copied under mutex_
// and the exit callback is called after its release, so the callback does not run with the host
// locked by this step.
void PluginHost::on_bootstrap_pipe_lost_logic_thread() {
    ExitCallback exit_callback;
    int id = 0;
    bool remote = true;
    {
        Lock lock(mutex_);
        // Whichever path saw the loss first wins: one exit per process.
        if (!process_started_.exchange(false)) return;
        exit_callback = exit_callback_;
        id = plugin_id_;
        remote = remote_;
    }
    drop_watcher();
    internal_log(PluginSDKLog_Error, "pipe disconnect");
    report_statistic(remote ? "remote_pipe_disconnect" : "local_pipe_disconnet", id);
    if (exit_callback) exit_callback(id, shared_from_this());
}

// Start of the current task pipe's life; on_task_pipe_disconnect() measures from here to decide
// whether the backoff starts over.
void PluginHost::mark_task_pipe_bound() {
    ::base::AutoLock lock(restart_mutex_);
    task_pipe_since_ = ::base::TimeTicks::Now();
}

void PluginHost::on_task_pipe_disconnect() {
    // After a lost process or an uninitialize there is no one to send a new pipe to, so no restart
    // is scheduled.
    if (!process_started_) return;
    int delay_ms = 0;
    {
        ::base::AutoLock lock(restart_mutex_);
        delay_ms = restart_backoff_.next_delay_ms((::base::TimeTicks::Now() - task_pipe_since_).InMilliseconds());
    }
    if (delay_ms > 0) {
        internal_log(PluginSDKLog_Error, "PluginHost plugin[%d] task pipe restart in %d ms", plugin_id_.load(),
                     delay_ms);
    }
    try {
        boost::shared_ptr<PluginHost> self = shared_from_this();
        post_to_logic_loop_after(delay_ms, [self] { self->restart_task_pipe_logic_thread(); });
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "process task disconnect exception %s", e.what());
    }
}

// Replaces only the task pipe; the child process and the bootstrap pipe stay.
void PluginHost::restart_task_pipe_logic_thread() {
    const int id = plugin_id_;
    {
        Lock lock(mutex_);
        connected_ = false;
        // Checked again because the process may have been lost during the delay.
        if (!process_started_) return;
        mojo::ScopedMessagePipeHandle task_pipe = send_task_pipe();
        if (task_pipe.is_valid()) {
            mark_task_pipe_bound();
            // A refused handle leaves the host unconnected, so is_serving() stays false.
            if (set_task_pipe_handle(task_pipe, false) == PluginSDK_Succeed) connected_ = true;
        } else {
            boost::shared_ptr<PluginHost> self = shared_from_this();
            // A pipe that cannot be sent is treated as a lost host. Posted rather than called, so
            // that the exit callback runs after mutex_ is released here.
            base::messageloop::post_to_logic_loop([self] { self->on_bootstrap_pipe_lost_logic_thread(); });
            report_statistic("restart_task_pipe_filed", id);
        }
    }
    report_statistic("task_pipe_disconnet", id);
}

// Body of the monitor thread. It gets the process and the id as arguments and touches nothing else
// of the host, so it needs none of its locks and cannot hold up a terminate that waits for it.
void PluginHost::wait_child_process_exit(const ::base::Process* process, int plugin_id) {
    try {
        if (!process->IsValid()) return;
        int exit_code = 0;
        if (!process->WaitForExit(&exit_code)) return;
        if (exit_code == 0) return;
        // Statistics only: the loss itself is handled through the bootstrap pipe.
        const std::string type = exit_code == 1 ? "host_process_exit_terminate" : "host_process_exit_crash";
        report_hosting_statistic(StatisticSource::kHost, plugin_id, type);
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "wait_child_process_exit %s", e.what());
    }
}

void PluginHost::on_send_invitation_error(const std::string& error) {
    internal_log(PluginSDKLog_Error, "send invitation error %s", error.c_str());
    report_statistic("send_invitation_error", plugin_id_);
}

int PluginHost::report_statistic(const std::string& type, int plugin_id) {
    if (type.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    // For plugin 7 and type "send_invitation_error" the line reads
    // "op=subprocess7@#type=send_invitation_error@#count=$1".
    report_hosting_statistic(StatisticSource::kHost, plugin_id, type);
    return PluginSDK_Succeed;
}

// 0 as long as no process has started, and again once its loss has been handled.
int PluginHost::process_id() const {
    return process_started_ ? process_.Pid() : 0;
}

void PluginHost::drop_watcher() {
    std::unique_ptr<mojo::SimpleWatcher> watcher;
    {
        ::base::AutoLock lock(watch_mutex_);
        // Moved out under the lock, so of two callers only one gets the watcher, and the deletion
        // is arranged without holding the lock.
        watcher = std::move(watcher_);
    }
    if (!watcher) return;
    // Cancelled and deleted on its own thread, never waited for; once the IPC
    // thread is gone no callback can run, and the dropped task deletes it here.
    if (auto runner = mojo::core::GetIOTaskRunner()) {
        runner->DeleteSoon(FROM_HERE, std::move(watcher));
    }
}

// Asks the child to end without waiting for it. Flags and watcher stay as they are; reaping and
// joining are left to terminate_process().
void PluginHost::request_terminate() {
    Lock lock(mutex_);
    if (process_.IsValid()) process_.Terminate(0, false);
}

// Ends the child, drops the watcher, then joins the monitor, in that order: the monitor returns
// only when the child has exited, so joining first could block for as long as the child runs.
void PluginHost::terminate_process(::base::TimeTicks deadline) {
    {
        Lock lock(mutex_);
        connected_ = false;
    }
    // Outside every lock of the host: the wait is bounded, and the monitor
    // thread reads only the process object.
    if (process_.IsValid()) {
        const ::base::TimeDelta left = deadline - ::base::TimeTicks::Now();
        // A deadline already passed gives a wait of zero, never a negative one; several hosts can
        // thus share one deadline.
        process_.TerminateWithin(left > ::base::TimeDelta() ? left : ::base::TimeDelta());
    }
    drop_watcher();
    if (monitor_thread_.joinable()) {
        internal_log(PluginSDKLog_Error, "wait monitor thread start %lld", static_cast<long long>(now_seconds()));
        // Not an interruption point here: the child is ended, its monitor
        // is always joined.
        boost::this_thread::disable_interruption no_interruption;
        monitor_thread_.join();
        internal_log(PluginSDKLog_Error, "wait monitor thread end %lld", static_cast<long long>(now_seconds()));
    }
}

void PluginHost::uninitialize() {
    uninitialize_until(::base::TimeTicks::Now() + ::base::TimeDelta::FromMilliseconds(kTerminateGraceMs));
}

void PluginHost::uninitialize_until(::base::TimeTicks deadline) {
    // The first caller does the work; a later or concurrent one returns at once, possibly before
    // that work is finished.
    if (uninitialized_.exchange(true)) return;
    // Before mutex_ is taken and process_ replaced: the monitor still reads process_ until this
    // call has joined it.
    terminate_process(deadline);
    boost::shared_ptr<PluginServerImpl> local_server;
    {
        Lock lock(mutex_);
        // Taken out under the lock but shut down after it, so the server's own shutdown does not
        // run while mutex_ is held here.
        local_server = std::move(local_server_);
        connected_ = false;
        process_started_ = false;
        // The child is reaped and its monitor joined: its pidfd goes now, not
        // with the host object (a lost host is kept until the library ends).
        process_ = ::base::Process();
        app_cache_path_.clear();
        plugin_file_path_.clear();
        remote_ = false;
        exit_callback_.clear();
        started_callback_.clear();
        release_task_pipe();
    }
    if (local_server) local_server->uninitialize();
    {
        ::base::AutoLock lock(watch_mutex_);
        bootstrap_.reset();
    }
    channel_.reset();
    // Cleared last, so the steps above can still log and report under the real id.
    plugin_id_ = 0;
}

}  // namespace com::pluginsystem::plugin
