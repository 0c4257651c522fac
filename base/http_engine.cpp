/*
 * Runs HTTP transfers on libcurl loops, each driven by a worker thread started when it has work,
 * and hands their events to the callers. An add call picks a loop, builds a command, records it
 * under a new cookie and posts it; the loop's events come back through the handlers and mostly run
 * on the transfer loop, where completion erases the record. A record's state goes from 0,
 * registered, to 1, posted, 2, running, and 3, finished. The state lock guards records, loops and
 * settings, the thread lock guards the worker tables. Commands are posted with the state lock held
 * and take the thread lock inside it, so the reverse order could deadlock.
 */
#include "base/http_engine.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/async_timer.h"
#include "base/http_cookie.h"
#include "base/http_curl_cmd.h"
#include "base/http_curl_text.h"
#include "base/http_curl_task.h"
#include "base/http_dns.h"
#include "base/http_memory_block.h"
#include "base/http_memory_pool.h"
#include "base/internal_log.h"
#include "base/message_loop_manager.h"
#include "base/platform_api_linux.h"
#include "base/util.h"
#include "service_settings.h"

namespace com::pluginsystem::base {

// Fallback for a process without an application object; the application
// object's strong definition replaces it at link time.
__attribute__((weak)) boost::shared_ptr<http::HttpEngine> get_http_engine() {
    // Without an application object callers get an empty pointer and have to check for it.
    return boost::shared_ptr<http::HttpEngine>();
}

}  // namespace com::pluginsystem::base

namespace com::pluginsystem::base::http {

namespace {
constexpr const char* kSource = "base/http_engine";
// Tries after the first failed one; the waits between them are worked out in alloc_memory.
constexpr int kAllocRetries = 50;

using boost::placeholders::_1;
using boost::placeholders::_2;
using boost::placeholders::_3;
using boost::placeholders::_4;
using boost::placeholders::_5;
using boost::placeholders::_6;

// Type 0 must come with no details at all, types 1 and 3 need a host and a port and may carry a
// user and password, and type 2 refuses a user or password but accepts whatever host and port it
// is given. An unknown type is refused.
bool proxy_combination_allowed(int type, const std::string& host, int port, const std::string& user,
                               const std::string& password) {
    switch (type) {
        case 0:
            return port == 0 && host.empty() && user.empty() && password.empty();
        case 1:
        case 3:
            return port > 0 && !host.empty();
        case 2:
            return user.empty() && password.empty();
        default:
            return false;
    }
}

// Looked up anew at each call, and empty when there is no loop manager, so each caller checks the
// result before posting to it.
boost::shared_ptr<boost::asio::io_context> transfer_loop() {
    boost::shared_ptr<messageloop::MessageLoopManager> loops = messageloop::message_loop_manager();
    return loops ? loops->get_transfer_ios() : boost::shared_ptr<boost::asio::io_context>();
}

void join_each(const std::vector<boost::shared_ptr<boost::thread>>& threads) {
    for (const boost::shared_ptr<boost::thread>& thread : threads) {
        // The thread library refuses to join the current thread.
        if (thread && thread->joinable() && thread->get_id() != boost::this_thread::get_id()) thread->join();
    }
}
}  // namespace

HttpEngine::HttpEngine() : _idle_wait(settings::kHttpIdleWaitMs) {}

HttpEngine::~HttpEngine() = default;

// Names the loop of one host and port. add_host_curl_task and select_curl_task must both go
// through it to meet at the same key. The text is hashed byte for byte, so "A.example" and
// "a.example" give different keys.
uint64_t HttpEngine::host_key(const std::string& host, unsigned port) {
    const std::string text = host + ":" + std::to_string(port);
    uint64_t hash = 5381;
    // Going through signed char gives the same key whether plain char is signed or not on the
    // platform.
    for (const char c : text)
        hash = (hash * 33) ^ static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    return hash;
}

// Each handler is bound to a strong reference, so whoever keeps the handlers keeps the engine
// alive until it lets them go; uninit drops the loops they were given to. The engine itself must
// already be owned by a shared_ptr, or shared_from_this throws.
HttpCurlCallbacks HttpEngine::make_handlers() {
    boost::shared_ptr<HttpEngine> self = shared_from_this();
    HttpCurlCallbacks handlers;
    handlers.on_start = boost::bind(&HttpEngine::on_task_start, self, _1);
    handlers.on_header = boost::bind(&HttpEngine::on_task_header, self, _1, _2, _3);
    handlers.on_message = boost::bind(&HttpEngine::on_task_message, self, _1, _2);
    handlers.on_complete = boost::bind(&HttpEngine::on_task_complete, self, _1, _2, _3, _4, _5, _6);
    handlers.alloc_memory = boost::bind(&HttpEngine::alloc_memory, self, _1, _2);
    handlers.free_memory = boost::bind(&HttpEngine::free_memory, self, _1);
    handlers.get_debug_level = boost::bind(&HttpEngine::get_debug_level, self);
    handlers.on_set_cookie = boost::bind(&HttpEngine::on_set_cookie, self, _1, _2, _3);
    return handlers;
}

int HttpEngine::init() {
    // libcurl counts these calls: the one here is paired with curl_global_cleanup at the end of
    // uninit.
    const CURLcode global = curl_global_init(CURL_GLOBAL_ALL);
    if (global != CURLE_OK) {
        internal_log(PluginSDKLog_Error, "HttpEngine::init curl_global_init return %u ", static_cast<unsigned>(global));
        return PluginSDK_Error_Failed;
    }
    // Cleared before the first loop exists, since check_curl_task_run starts no worker while the
    // flag is set.
    _tearing_down = false;
    {
        Lock lock(_state_lock);
        // The shared loop, used for any host without a loop of its own. It is made before the
        // logic loop is looked up, so a return of PluginSDK_Error_Not_Init below leaves it and
        // libcurl set up until uninit.
        _curl_task.reset(new HttpCurlTask(make_handlers()));
        apply_timeouts(_curl_task);
        if (!_memory_pool) _memory_pool.reset(new HttpMemoryPool());
    }
    boost::shared_ptr<messageloop::MessageLoopManager> loops = messageloop::message_loop_manager();
    boost::shared_ptr<boost::asio::io_context> logic = loops ? loops->get_logic_ios() : nullptr;
    if (!logic) {
        internal_log(PluginSDKLog_Error, "HttpEngine::init get network ios failed");
        return PluginSDK_Error_Not_Init;
    }
    {
        Lock lock(_state_lock);
        // The timers are built on a reference to this io_context; holding the pointer keeps it
        // alive as long as they are. uninit lets go of it only after the timers.
        _timer_loop = logic;
        _idle_timer.reset(new AsyncTimer(*logic));
        _pending_timer.reset(new AsyncTimer(*logic));
    }
    if (!_http_dns) {
        // The resolver sends its requests through the engine that owns it. It takes a weak
        // pointer, so the two do not keep each other alive.
        _http_dns.reset(new HttpDns(shared_from_this()));
        _http_dns->init();
    }
    start_idle_timer();
    return PluginSDK_Succeed;
}

// Teardown goes from the outside in: no new workers, loops told to stop, timers stopped, workers
// joined, loops shut down and released, and libcurl last. Each step relies on the ones before it,
// so the order matters.
void HttpEngine::uninit() {
    // Set first: from here check_curl_task_run starts no worker, a worker whose run ends does not
    // run its loop again, and alloc_memory gives up its retries.
    _tearing_down = true;
    // A worker leaves only when the run of its loop returns, so the loops are stopped before the
    // workers are joined.
    stop_curl_tasks();
    boost::shared_ptr<AsyncTimer> idle_timer, pending_timer;
    {
        Lock lock(_state_lock);
        // The copies allow stopping the timers without the state lock, and keep them alive until
        // the loops are gone.
        idle_timer = _idle_timer;
        pending_timer = _pending_timer;
    }
    if (idle_timer) idle_timer->stop();
    if (pending_timer) pending_timer->stop();
    if (_http_dns) _http_dns->uninit();
    {
        Lock lock(_state_lock);
        // Transfers completed by the shutdown further down still reach their own on_complete, but
        // no longer the listeners registered so far.
        _listeners.clear();
    }
    std::vector<boost::shared_ptr<boost::thread>> threads;
    {
        boost::lock_guard<boost::recursive_mutex> lock(_thread_lock);
        // A worker that no longer finds itself in _threads leaves its joining to this call, so
        // running and finished workers are both collected here, in one hold of the lock.
        for (const auto& entry : _threads) threads.push_back(entry.second);
        threads.insert(threads.end(), _finished_threads.begin(), _finished_threads.end());
        _threads.clear();
        _finished_threads.clear();
        _busy_curl_tasks.clear();
    }
    // Joined with neither the state lock nor the thread lock held: a worker takes the thread lock
    // before it ends, and its events may take the state lock, so holding either here could wait
    // forever.
    join_threads(threads);
    // No run is left: every transfer still recorded gets its one completion
    // from its loop, and the loops give up their libcurl handles now.
    for (const boost::shared_ptr<HttpCurlTask>& task : all_curl_tasks()) task->shutdown();
    // The loops die outside the state lock: a loop completes what it still
    // holds under its own locks, and a completion may take the state lock.
    std::map<uint64_t, boost::shared_ptr<HttpCurlTask>> host_curl_tasks;
    boost::shared_ptr<HttpCurlTask> curl_task;
    std::set<boost::shared_ptr<HttpCurlTask>> pending_curl_tasks;
    {
        Lock lock(_state_lock);
        host_curl_tasks.swap(_host_curl_tasks);
        curl_task.swap(_curl_task);
        pending_curl_tasks.swap(_pending_curl_tasks);
        _idle_timer.reset();
        _pending_timer.reset();
    }
    host_curl_tasks.clear();
    curl_task.reset();
    pending_curl_tasks.clear();
    idle_timer.reset();
    pending_timer.reset();
    {
        // Last of the timer parts: the timers made on this loop have been released above.
        Lock lock(_state_lock);
        _timer_loop.reset();
    }
    // Comes after the loops are gone, since libcurl must not be cleaned up while its handles are
    // still in use.
    curl_global_cleanup();
}

// A snapshot of strong pointers: callers can work on the loops after the lock is released, even if
// the tables change meanwhile. The host loops come first and the shared loop last.
std::vector<boost::shared_ptr<HttpCurlTask>> HttpEngine::all_curl_tasks() {
    Lock lock(_state_lock);
    std::vector<boost::shared_ptr<HttpCurlTask>> tasks;
    for (const auto& entry : _host_curl_tasks) {
        if (entry.second) tasks.push_back(entry.second);
    }
    if (_curl_task) tasks.push_back(_curl_task);
    return tasks;
}

void HttpEngine::stop_curl_tasks() {
    for (const boost::shared_ptr<HttpCurlTask>& task : all_curl_tasks()) task->stop();
}

// ---- submitting

int HttpEngine::add_download_to_memory_task(const std::string& url, const std::string& cookies,
                                            const std::vector<std::string>& headers, const HttpTaskCallbacks& callbacks,
                                            int* cookie, size_t max_body_size) {
    if (url.empty() || !cookie) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    // The lambda refers to this call's arguments instead of copying them. That works because
    // add_task calls it before returning; it must not be stored.
    return add_task(
        url, cookies, true, callbacks, cookie, nullptr,
        [&](int id, const std::string& text, const boost::shared_ptr<HttpMemoryBlock>&) {
            return boost::shared_ptr<HttpCurlCmd>(new AddTransTaskDownloadToMemoryCmd(id, url, text, headers));
        },
        max_body_size);
}

int HttpEngine::add_upload_memory_task(const std::string& url, const std::string& body, const std::string& cookies,
                                       const std::vector<std::string>& headers, const HttpTaskCallbacks& callbacks,
                                       int* cookie, size_t max_body_size) {
    if (url.empty() || !cookie) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    // The body goes in by pointer, and a null one means no body. add_task copies it into a pool
    // block, so the caller's string need not outlive this call.
    return add_task(
        url, cookies, false, callbacks, cookie, &body,
        [&](int id, const std::string& text, const boost::shared_ptr<HttpMemoryBlock>& block) {
            return boost::shared_ptr<HttpCurlCmd>(new AddTransTaskUploadMemoryCmd(id, url, text, headers, block));
        },
        max_body_size);
}

int HttpEngine::add_download_to_file_task(const std::string& url, int64_t range_start, const std::string& cookies,
                                          const std::vector<std::string>& headers, const std::string& path,
                                          bool keep_partial, const HttpTaskCallbacks& callbacks, int* cookie) {
    // A start of 0 is valid and asks for the file from its beginning. With negative values refused
    // here, the cast to uint64_t below cannot change the number.
    if (url.empty() || path.empty() || range_start < 0 || !cookie) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    return add_task(url, cookies, false, callbacks, cookie, nullptr,
                    [&](int id, const std::string& text, const boost::shared_ptr<HttpMemoryBlock>&) {
                        return boost::shared_ptr<HttpCurlCmd>(new AddTransTaskDownloadToFileCmd(
                            id, url, text, headers, static_cast<uint64_t>(range_start), path, keep_partial));
                    });
}

int HttpEngine::add_upload_form_from_callback_task(const std::string& url, int64_t total_length,
                                                   const std::string& cookies, const std::vector<std::string>& headers,
                                                   int connect_timeout, int timeout, const HttpTaskCallbacks& callbacks,
                                                   int* cookie) {
    if (url.empty() || total_length < 0 || !cookie) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    // The command receives the callbacks too, besides the copy in the record; the other kinds of
    // transfer leave them to the record alone.
    return add_task(
        url, cookies, false, callbacks, cookie, nullptr,
        [&](int id, const std::string& text, const boost::shared_ptr<HttpMemoryBlock>&) {
            return boost::shared_ptr<HttpCurlCmd>(new AddTransTaskUploadFormFromCallbackCmd(
                id, url, text, headers, static_cast<uint64_t>(total_length), connect_timeout, timeout, callbacks));
        });
}

int HttpEngine::add_task(const std::string& url, const std::string& cookies, bool counts_as_download,
                         const HttpTaskCallbacks& callbacks, int* cookie, const std::string* upload_body,
                         const MakeCmd& make_cmd, size_t max_body_size) {
    // The common path of the add calls. Loop, cookies, body block and resolve line are prepared
    // first, without the state lock, so a failure up to there leaves no cookie handed out and no
    // record behind.
    boost::shared_ptr<HttpCurlTask> curl_task = select_curl_task(url);
    if (!curl_task) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    std::string cookie_text;
    build_cookie_text(cookies, url, cookie_text);
    boost::shared_ptr<HttpMemoryBlock> body;
    if (upload_body) {
        const int code = transform_string_to_http_memory_block(*upload_body, body);
        if (code != 0) return code;
    }
    // Asked before the state lock: it may start a DNS request of its own.
    std::string resolve;
    if (_http_dns && _http_dns->is_active()) _http_dns->get_resolve_line(url, resolve);
    // Held until the transfer is posted. A worker may start it at once, but its events look up the
    // record under this lock, so they wait until the cookie has been written and the record is in
    // place.
    Lock lock(_state_lock);
    const int id = alloc_cookie();
    *cookie = id;
    boost::shared_ptr<HttpCurlCmd> cmd = make_cmd(id, cookie_text, body);
    // The two fields set below belong to AddTransTaskCmd, so make_cmd has to return a command
    // derived from it; any other is refused before it is recorded.
    AddTransTaskCmd* add = dynamic_cast<AddTransTaskCmd*>(cmd.get());
    if (!add) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Null_Pointer;
    }
    // Stays empty while the resolver is passive or has no address for the host; then nothing is
    // pinned.
    add->_resolve = resolve;
    add->_max_body_size = max_body_size;
    const int registered = register_task(id, counts_as_download, callbacks, curl_task, cmd);
    if (registered != 0) return registered;
    return submit_task(id);
}

// Counting goes through unsigned because signed overflow is undefined: after 2147483647 comes
// -2147483648, and from -2 the loop passes over -1 and gives 0. Numbers that a live record still
// uses are passed over too, so a long transfer keeps its cookie after a wrap.
int HttpEngine::alloc_cookie() {
    Lock lock(_state_lock);
    // Wraps at the end of the int range; -1 means "none" to every caller.
    _cookie_counter = static_cast<int>(static_cast<unsigned>(_cookie_counter) + 1u);
    while (_cookie_counter == -1 || _records.count(_cookie_counter) != 0) {
        assert_fail(kSource, __LINE__);
        _cookie_counter = static_cast<int>(static_cast<unsigned>(_cookie_counter) + 1u);
    }
    return _cookie_counter;
}

// Chooses the loop a host was given by add_host_curl_task, or else the shared one. The result is
// empty for a scheme other than http and https, and also while the engine has no shared loop, so
// callers check it.
boost::shared_ptr<HttpCurlTask> HttpEngine::select_curl_task(const std::string& url) {
    HttpUrl parts;
    parse_url(url, parts);
    if (parts.scheme != "http" && parts.scheme != "https") {
        assert_fail(kSource, __LINE__);
        return boost::shared_ptr<HttpCurlTask>();
    }
    Lock lock(_state_lock);
    if (!_host_curl_tasks.empty()) {
        const unsigned port =
            parts.port != 0 ? static_cast<unsigned>(parts.port) : (parts.scheme == "http" ? 80u : 443u);
        std::map<uint64_t, boost::shared_ptr<HttpCurlTask>>::iterator found =
            _host_curl_tasks.find(host_key(parts.host, port));
        if (found != _host_curl_tasks.end()) return found->second;
    }
    return _curl_task;
}

// The caller's own cookies stay in front; the jar shared by the whole process appends what it
// holds for this URL at the current time.
void HttpEngine::build_cookie_text(const std::string& prefix, const std::string& url, std::string& out) {
    std::string text = prefix;
    CookieJar::process_jar().append_lines(url, std::time(nullptr), text);
    out = text;
}

int HttpEngine::register_task(int cookie, bool counts_as_download, const HttpTaskCallbacks& callbacks,
                              const boost::shared_ptr<HttpCurlTask>& curl_task,
                              const boost::shared_ptr<HttpCurlCmd>& cmd) {
    if (!curl_task || !cmd) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    Lock lock(_state_lock);
    TaskRecord record;
    record.counts_as_download = counts_as_download;
    record.callbacks = callbacks;
    record.curl_task = curl_task;
    record.cmd = cmd;
    // emplace would leave an existing record as it is; alloc_cookie has made sure that there is
    // none under this number.
    _records.emplace(cookie, record);
    return PluginSDK_Succeed;
}

int HttpEngine::submit_task(int cookie) {
    Lock lock(_state_lock);
    std::map<int, TaskRecord>::iterator found = _records.find(cookie);
    if (found == _records.end()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    // Moved to 1 before the command is posted: the start event accepts a record in that state
    // alone.
    set_task_state(cookie, 1);
    const TaskRecord record = found->second;
    return post_cmd(record.cmd, record.curl_task);
}

// The one place where a record changes state. Setting the state it already has counts as an error,
// and so does an unknown cookie, so a second completion is noticed instead of being carried out
// twice.
int HttpEngine::set_task_state(int cookie, int state) {
    Lock lock(_state_lock);
    std::map<int, TaskRecord>::iterator found = _records.find(cookie);
    if (found == _records.end() || found->second.state == state) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    found->second.state = state;
    if (state == 3) {
        // After this the iterator and the record in the table are gone. Code that still needs the
        // callbacks, the command or the loop works on a copy taken earlier, as
        // on_task_complete_thread does.
        _records.erase(found);
        update_speed_limits();
    } else if (state == 2) {
        // The shares depend on the number of records in state 2, so they are worked out again on
        // entering it and on finishing, but not on the move to 1.
        update_speed_limits();
    }
    return PluginSDK_Succeed;
}

// Hands out a copy, so that callbacks can run and loops be asked without the state lock. The copy
// can fall behind the table as soon as the lock is released.
int HttpEngine::get_task_record(int cookie, TaskRecord& out) {
    Lock lock(_state_lock);
    std::map<int, TaskRecord>::const_iterator found = _records.find(cookie);
    if (found == _records.end()) return PluginSDK_Error_Failed;
    out = found->second;
    return PluginSDK_Succeed;
}

// Splits the two total limits evenly over the running transfers. The early return also looks at
// the last shares: when a limit of 1000 is taken back to 0, the old share is still above 0, so the
// new 0 is sent out once before later calls return early.
void HttpEngine::update_speed_limits() {
    Lock lock(_state_lock);
    // Without limits every share is 0 and stays so: nothing to count.
    if (_recv_speed_limit <= 0 && _task_recv_speed_limit == 0 && _send_speed_limit <= 0 && _task_send_speed_limit == 0)
        return;
    std::set<boost::shared_ptr<HttpCurlTask>> loops;
    int64_t downloads = 0, uploads = 0;
    for (const auto& entry : _records) {
        if (entry.second.state != 2) continue;
        // A set, because several transfers may run on the same loop and it needs each command
        // once.
        loops.insert(entry.second.curl_task);
        if (entry.second.counts_as_download)
            ++downloads;
        else
            ++uploads;
    }
    const auto share = [](int64_t total, int64_t count) -> int64_t {
        if (total <= 0) return 0;
        // A limit of 1000 over 3 transfers gives 333 each, and with none running the whole 1000. A
        // limit of 2 over 5 would round down to 0, which stands for no limit, so the share is at
        // least 1.
        return std::max<int64_t>(total / std::max<int64_t>(count, 1), 1);
    };
    const int64_t recv = share(_recv_speed_limit, downloads);
    // Most starts and ends without a change of share cost no command: the loops hear of a new
    // value alone.
    if (recv != _task_recv_speed_limit) {
        for (const boost::shared_ptr<HttpCurlTask>& loop : loops)
            post_cmd(boost::shared_ptr<HttpCurlCmd>(new RecvSpeedLimitCmd(recv)), loop);
        _task_recv_speed_limit = recv;
    }
    const int64_t send = share(_send_speed_limit, uploads);
    if (send != _task_send_speed_limit) {
        for (const boost::shared_ptr<HttpCurlTask>& loop : loops)
            post_cmd(boost::shared_ptr<HttpCurlCmd>(new SendSpeedLimitCmd(send)), loop);
        _task_send_speed_limit = send;
    }
}

// Queues a command and sees to it that someone runs the loop. Success means queued, not carried
// out; the outcome of a transfer comes through its events.
int HttpEngine::post_cmd(const boost::shared_ptr<HttpCurlCmd>& cmd, const boost::shared_ptr<HttpCurlTask>& curl_task) {
    if (!cmd || !curl_task) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    // Queued before the check, because check_curl_task_run starts a worker only for a loop that
    // has work.
    curl_task->post_cmd(cmd);
    // When no worker can be started, the command stays in the loop's queue and the pending timer
    // tries again, so the caller is not given an error.
    if (check_curl_task_run(curl_task) != 0) add_pending_curl_task(curl_task);
    return PluginSDK_Succeed;
}

// Runs on the transfer loop, posted by a worker that is about to end. The join lock is taken
// before the list is emptied, so uninit cannot slip past while threads taken here are not yet
// joined.
void HttpEngine::join_finished_threads() {
    boost::lock_guard<boost::mutex> joining(_join_lock);
    std::vector<boost::shared_ptr<boost::thread>> finished;
    {
        boost::lock_guard<boost::recursive_mutex> lock(_thread_lock);
        // Swapped out so that the joins happen without the thread lock: the worker being joined
        // may still hold it on its last lines.
        finished.swap(_finished_threads);
    }
    join_each(finished);
}

void HttpEngine::join_threads(const std::vector<boost::shared_ptr<boost::thread>>& threads) {
    // Also waits for a join on the transfer loop that took its threads first.
    boost::lock_guard<boost::mutex> joining(_join_lock);
    join_each(threads);
}

// Starts a worker for a loop that has work and no worker yet. Zero also means that none was
// needed, or that the engine is being torn down; other codes make the callers put the loop on the
// pending list.
int HttpEngine::check_curl_task_run(const boost::shared_ptr<HttpCurlTask>& curl_task) {
    if (!curl_task) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    boost::lock_guard<boost::recursive_mutex> lock(_thread_lock);
    // A loop with a worker is run again by it while it has work.
    if (_tearing_down || _busy_curl_tasks.count(curl_task) != 0 || !curl_task->has_work()) return PluginSDK_Succeed;
    // Finished workers waiting to be joined are not counted here, so they do not block new ones.
    if (_threads.size() >= static_cast<size_t>(kMaxThreads)) {
        internal_log(PluginSDKLog_Error, "HttpEngine::check_curl_task_run thread exceed limit %d",
                     static_cast<int>(_threads.size()));
        return PluginSDK_Error_Failed;
    }
    try {
        boost::shared_ptr<boost::thread> thread(
            new boost::thread(boost::bind(&HttpEngine::curl_task_run_thread, shared_from_this(), curl_task)));
        // The new thread may already be running. It looks itself up in this table under the thread
        // lock, which is held here, so it cannot get there before its entry exists.
        _threads[thread->get_id()] = thread;
        // Marks the loop as taken, so that two workers never run the same loop at once.
        _busy_curl_tasks.insert(curl_task);
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "HttpEngine::check_curl_task_run thread failed[%s]", e.what());
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Null_Pointer;
    }
    return PluginSDK_Succeed;
}

// Body of a worker: runs one loop until nothing is left to do, then moves itself to the finished
// list and asks the transfer loop to join it.
void HttpEngine::curl_task_run_thread(boost::shared_ptr<HttpCurlTask> curl_task) {
    if (!curl_task) {
        assert_fail(kSource, __LINE__);
        return;
    }
    for (;;) {
        const int ended = curl_task->run();
        // The look for more work and the removal from the busy set happen in one hold of this
        // lock, the same that check_curl_task_run takes. A command posted meanwhile is therefore
        // either seen here or finds the loop free and gets a new worker.
        boost::lock_guard<boost::recursive_mutex> lock(_thread_lock);
        // A run can end with work queued after its last look.
        if (!_tearing_down && curl_task->has_work()) {
            // A run that could not start (no multi handle) tries again shortly.
            if (ended != 0) platform::sleep(50);
            continue;
        }
        _busy_curl_tasks.erase(curl_task);
        std::map<boost::thread::id, boost::shared_ptr<boost::thread>>::iterator self =
            _threads.find(boost::this_thread::get_id());
        if (self == _threads.end()) return;  // uninit has taken it to join
        // Kept, not dropped: a thread cannot join itself, so join_finished_threads or uninit does
        // it from another one.
        _finished_threads.push_back(self->second);
        _threads.erase(self);
        // Joined at once: left joinable until the next transfer, hours away
        // perhaps, it is a leak to a process that exits in between. Without
        // a loop, uninit joins it.
        boost::shared_ptr<boost::asio::io_context> loop = transfer_loop();
        if (loop && !_tearing_down)
            boost::asio::post(*loop, boost::bind(&HttpEngine::join_finished_threads, shared_from_this()));
        return;
    }
}

int HttpEngine::add_pending_curl_task(const boost::shared_ptr<HttpCurlTask>& curl_task) {
    // Being a set, it holds a loop once however many of its commands failed to get a worker.
    Lock lock(_state_lock);
    _pending_curl_tasks.insert(curl_task);
    return start_pending_timer();
}

// A timer expires on the logic loop; its work runs on the transfer loop.
boost::function<void()> HttpEngine::expiry_on_transfer_loop(void (HttpEngine::*handler)()) {
    // The timer holds a weak pointer, so an armed timer does not keep the engine alive. The posted
    // work holds a strong one until it has run; if the engine or the transfer loop is gone by
    // then, nothing is posted.
    boost::weak_ptr<HttpEngine> weak = shared_from_this();
    return [weak, handler] {
        boost::shared_ptr<HttpEngine> self = weak.lock();
        boost::shared_ptr<boost::asio::io_context> loop = transfer_loop();
        if (self && loop) boost::asio::post(*loop, boost::bind(handler, self));
    };
}

int HttpEngine::start_pending_timer() {
    Lock lock(_state_lock);
    if (!_pending_timer) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    // One expiry serves all loops on the list, so adding more while the timer is armed neither
    // restarts nor delays it.
    if (_pending_timer_armed) return PluginSDK_Succeed;
    _pending_timer_armed = true;
    _pending_timer->start(kPendingRetryMs, false, expiry_on_transfer_loop(&HttpEngine::on_pending_timer));
    return PluginSDK_Succeed;
}

void HttpEngine::on_pending_timer() {
    std::set<boost::shared_ptr<HttpCurlTask>> pending;
    {
        Lock lock(_state_lock);
        // The list is taken and the flag cleared in one hold of the lock: a loop added afterwards
        // arms the timer again and is not forgotten.
        pending.swap(_pending_curl_tasks);
        _pending_timer_armed = false;
    }
    for (const boost::shared_ptr<HttpCurlTask>& loop : pending) {
        // A loop that still gets no worker, for instance because the thread limit is reached, goes
        // back on the list for the next expiry. During teardown the check returns 0 and the loop
        // is let go.
        if (check_curl_task_run(loop) != 0) add_pending_curl_task(loop);
    }
}

int HttpEngine::start_idle_timer() {
    Lock lock(_state_lock);
    if (!_idle_timer) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    _idle_timer->start(kIdleSweepMs, true, expiry_on_transfer_loop(&HttpEngine::on_idle_timer));
    return PluginSDK_Succeed;
}

// One sweep over the memory pool and the loops. The time between sweeps is also passed on as the
// idle limit, and the sweep arms the timer for the next one itself.
void HttpEngine::on_idle_timer() {
    int freed = 0, kept = 0;
    recycle_memory_pool(kIdleSweepMs, &freed, &kept);
    for (const boost::shared_ptr<HttpCurlTask>& loop : all_curl_tasks()) loop->check_idle_easy(kIdleSweepMs);
    start_idle_timer();
}

int HttpEngine::recycle_memory_pool(int max_idle_ms, int* freed_bytes, int* kept_bytes) {
    boost::shared_ptr<HttpMemoryPool> pool = get_pool();
    return pool ? pool->recycle(max_idle_ms, freed_bytes, kept_bytes) : PluginSDK_Error_Not_Init;
}

int HttpEngine::apply_timeouts(const boost::shared_ptr<HttpCurlTask>& curl_task) {
    // Taken so that the three values come from the same set_timeouts call.
    Lock lock(_state_lock);
    if (!curl_task) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    return curl_task->set_timeout(_connect_timeout, _transfer_timeout, _idle_wait);
}

int HttpEngine::apply_proxy(const boost::shared_ptr<HttpCurlTask>& curl_task) {
    Lock lock(_state_lock);
    if (!curl_task) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    return curl_task->set_proxy(_proxy_type, _proxy_host, _proxy_port, _proxy_user, _proxy_password);
}

// ---- working on transfers

int HttpEngine::remove_task(int cookie) {
    // Held from the lookup to the post, so the state read cannot change before it is acted on.
    Lock lock(_state_lock);
    TaskRecord record;
    if (get_live_record(cookie, record) != 0) return PluginSDK_Error_Failed;
    // Not posted yet, so no loop knows of it: the record is simply erased and on_complete is not
    // called.
    if (record.state == 0) return set_task_state(cookie, 3);
    // The record stays until the loop reports completion, so events of the transfer may still
    // arrive after this returns.
    return post_cmd(boost::shared_ptr<HttpCurlCmd>(new RemoveTransTaskCmd(cookie)), record.curl_task);
}

// On success the record has a loop, so callers use record.curl_task without checking it. What they
// get is a copy, which keeps that loop alive while they work with it.
int HttpEngine::get_live_record(int cookie, TaskRecord& record) {
    if (get_task_record(cookie, record) != 0) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    if (record.state == 3) return PluginSDK_Error_Failed;
    if (!record.curl_task) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    return PluginSDK_Succeed;
}

int HttpEngine::set_task_timeout(int cookie, int seconds) {
    if (seconds <= 0) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    Lock lock(_state_lock);
    TaskRecord record;
    if (get_live_record(cookie, record) != 0) return PluginSDK_Error_Failed;
    // Sent as a command, so the new timeout applies once the loop takes it from its queue and not
    // on return.
    return post_cmd(boost::shared_ptr<HttpCurlCmd>(new ChannelSetTimeoutTaskCmd(cookie, seconds)), record.curl_task);
}

int HttpEngine::get_response_header(int cookie, const std::string& name, std::string& value) {
    if (name.empty()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    TaskRecord record;
    if (get_live_record(cookie, record) != 0) return PluginSDK_Error_Failed;
    // Asked without the state lock. The handle behind it is released after on_complete has
    // returned, so the call still works from inside that callback. get_info_string goes the same
    // way.
    return record.curl_task->get_complete_header(cookie, name, value) == 0 ? PluginSDK_Succeed : PluginSDK_Error_Failed;
}

int HttpEngine::get_info_string(int cookie, int info, std::string& value) {
    TaskRecord record;
    if (get_live_record(cookie, record) != 0) return PluginSDK_Error_Failed;
    return record.curl_task->get_complete_info(cookie, info, value);
}

// ---- configuration

int HttpEngine::set_proxy(int type, const std::string& host, int port, const std::string& user,
                          const std::string& password) {
    if (!proxy_combination_allowed(type, host, port, user, password)) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    // The setting is stored before it is applied, so that loops added later by add_host_curl_task
    // receive it too.
    Lock lock(_state_lock);
    _proxy_type = type;
    _proxy_host = host;
    _proxy_port = port;
    _proxy_user = user;
    _proxy_password = password;
    if (_curl_task) {
        const int code = apply_proxy(_curl_task);
        // The first loop that refuses ends the call with its code. The stored setting and the
        // loops already reached keep the new proxy.
        if (code != 0) {
            assert_fail(kSource, __LINE__);
            return code;
        }
    }
    for (const auto& entry : _host_curl_tasks) {
        const int code = apply_proxy(entry.second);
        if (code != 0) {
            assert_fail(kSource, __LINE__);
            return code;
        }
    }
    return PluginSDK_Succeed;
}

HttpEngine::ProxySetting HttpEngine::get_proxy() {
    Lock lock(_state_lock);
    // Copied under the lock, so the five values belong to one another even while set_proxy runs on
    // another thread.
    return ProxySetting{_proxy_type, _proxy_host, _proxy_port, _proxy_user, _proxy_password};
}

int HttpEngine::set_timeouts(int connect_seconds, int transfer_seconds, int idle_wait_ms) {
    Lock lock(_state_lock);
    // Negative values are taken as 0 here and in the two lines below, so no loop is ever handed a
    // negative time.
    _connect_timeout = std::max(connect_seconds, 0);
    _transfer_timeout = std::max(transfer_seconds, 0);
    _idle_wait = std::max(idle_wait_ms, 0);
    // all_curl_tasks and apply_timeouts take the state lock again on this thread, so it has to
    // stay a recursive one.
    for (const boost::shared_ptr<HttpCurlTask>& loop : all_curl_tasks()) apply_timeouts(loop);
    return PluginSDK_Succeed;
}

int HttpEngine::set_speed_limit(bool send, int64_t bytes_per_second) {
    Lock lock(_state_lock);
    (send ? _send_speed_limit : _recv_speed_limit) = std::max<int64_t>(bytes_per_second, 0);
    // Works out the new share first. It sends it only to loops with a running transfer, so the
    // pass below gives the value to all loops, idle ones included.
    update_speed_limits();
    for (const boost::shared_ptr<HttpCurlTask>& loop : all_curl_tasks()) {
        post_cmd(send ? boost::shared_ptr<HttpCurlCmd>(new SendSpeedLimitCmd(_task_send_speed_limit))
                      : boost::shared_ptr<HttpCurlCmd>(new RecvSpeedLimitCmd(_task_recv_speed_limit)),
                 loop);
    }
    return PluginSDK_Succeed;
}

int HttpEngine::set_send_speed_limit(int64_t bytes_per_second) {
    return set_speed_limit(true, bytes_per_second);
}

int HttpEngine::set_recv_speed_limit(int64_t bytes_per_second) {
    return set_speed_limit(false, bytes_per_second);
}

// Makes the four getters, which differ in name and field alone. A null pointer is refused before
// anything is read, and the read takes the state lock so that it cannot meet a half-done change.
#define QMD_SPEED_GETTER(name, field)       \
    int HttpEngine::name(int64_t* out) {    \
        if (!out) {                         \
            assert_fail(kSource, __LINE__); \
            return PluginSDK_Error_Param;   \
        }                                   \
        Lock lock(_state_lock);             \
        *out = field;                       \
        return PluginSDK_Succeed;           \
    }
// The plain names give the total limit as it was set, the task names the share that one transfer
// currently gets; 0 means no limit in both.
QMD_SPEED_GETTER(get_send_speed_limit, _send_speed_limit)
QMD_SPEED_GETTER(get_task_send_speed_limit, _task_send_speed_limit)
QMD_SPEED_GETTER(get_recv_speed_limit, _recv_speed_limit)
QMD_SPEED_GETTER(get_task_recv_speed_limit, _task_recv_speed_limit)
#undef QMD_SPEED_GETTER

int HttpEngine::add_domain(const std::string& host) {
    if (host.empty()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    // The resolver is made by init, so hosts can be added only after that.
    if (!_http_dns) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    return _http_dns->add_domain(host);
}

int HttpEngine::add_host_curl_task(const std::string& host, int port) {
    if (host.empty() || port <= 0) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    const uint64_t key = host_key(host, static_cast<unsigned>(port));
    Lock lock(_state_lock);
    // Asking again for the same host and port succeeds and keeps the loop that is there, with the
    // transfers on it.
    if (_host_curl_tasks.count(key) != 0) return PluginSDK_Succeed;
    boost::shared_ptr<HttpCurlTask> loop(new HttpCurlTask(make_handlers()));
    // A new loop knows none of the settings made so far, so limits, timeouts and proxy are handed
    // over before the table offers it to transfers.
    post_cmd(boost::shared_ptr<HttpCurlCmd>(new RecvSpeedLimitCmd(_task_recv_speed_limit)), loop);
    post_cmd(boost::shared_ptr<HttpCurlCmd>(new SendSpeedLimitCmd(_task_send_speed_limit)), loop);
    apply_timeouts(loop);
    apply_proxy(loop);
    if (!_host_curl_tasks.emplace(key, loop).second) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    return PluginSDK_Succeed;
}

int HttpEngine::add_listener(const std::string& name, const Listener& listener) {
    if (listener.empty()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    Lock lock(_state_lock);
    // emplace keeps the first listener under a name, and a second one is not stored although the
    // call succeeds. To replace a listener, remove it first.
    _listeners.emplace(name, listener);
    return PluginSDK_Succeed;
}

int HttpEngine::remove_listener(const std::string& name) {
    Lock lock(_state_lock);
    // An unknown name is no error. A completion that copied the table just before may still call
    // the listener once after this returns.
    _listeners.erase(name);
    return PluginSDK_Succeed;
}

int HttpEngine::get_cookie(const std::string& name, std::string& value) {
    // The jar is shared by the whole process, so this also finds cookies that did not come through
    // this engine.
    if (!CookieJar::process_jar().find(name, value)) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    return PluginSDK_Succeed;
}

size_t HttpEngine::get_cookie_count() {
    return CookieJar::process_jar().size();
}

boost::shared_ptr<HttpDns> HttpEngine::get_http_dns() {
    return _http_dns;
}

size_t HttpEngine::get_thread_count() {
    boost::lock_guard<boost::recursive_mutex> lock(_thread_lock);
    // Counts finished workers that nobody has taken to join yet as well as the running ones.
    return _threads.size() + _finished_threads.size();
}

size_t HttpEngine::get_record_count() {
    Lock lock(_state_lock);
    return _records.size();
}

void HttpEngine::set_cookie_counter(int value) {
    Lock lock(_state_lock);
    // The next cookie is one above this value: 41 leads to 42 unless a record already uses it.
    _cookie_counter = value;
}

// ---- memory

int HttpEngine::transform_string_to_http_memory_block(const std::string& text,
                                                      boost::shared_ptr<HttpMemoryBlock>& out) {
    boost::shared_ptr<HttpMemoryPool> pool = get_pool();
    if (!pool) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    boost::shared_ptr<HttpMemoryBlock> block;
    // For a text of 4 GiB or more the cast cuts the size down: 4 GiB plus 10 bytes would ask for
    // 10. The capacity check below then refuses the block, as an unsigned capacity is always
    // smaller than such a text.
    pool->get_block(static_cast<unsigned>(text.size()), block);
    if (!block) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Null_Pointer;
    }
    char* buffer = nullptr;
    unsigned capacity = 0;
    if (block->get_buffer(&buffer) != 0 || !buffer || block->get_capacity(&capacity) != 0 || capacity < text.size()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    std::memcpy(buffer, text.data(), text.size());
    // The write position marks the end of the data; whoever reads the block takes its length from
    // there.
    block->set_write_pos(buffer + text.size());
    out = block;
    return PluginSDK_Succeed;
}

int HttpEngine::transform_http_memory_block_to_string(const boost::shared_ptr<HttpMemoryBlock>& block,
                                                      std::string& out) {
    if (!block) return PluginSDK_Error_Param;
    char* read = nullptr;
    char* write = nullptr;
    if (block->get_read_pos(&read) != 0 || block->get_write_pos(&write) != 0 || !read || !write) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    // A block without data counts as an error and leaves the output untouched.
    // on_task_complete_thread ignores the code and passes on the empty string it started with.
    if (write <= read) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    const size_t length = static_cast<size_t>(write - read);
    try {
        // Copying a large body may fail for lack of memory. The exception is caught here so that
        // it does not leave the handler, and the transfer still completes, with an empty text.
        out.assign(read, length);
    } catch (const std::exception&) {
        internal_log(PluginSDKLog_Error, "transform_http_memory_block_to_string failed len = %d ",
                     static_cast<int>(length));
        out.clear();
    }
    return PluginSDK_Succeed;
}

// The checks that alloc_memory and free_memory share: a size above 0 and an existing pool, which
// is handed back as a strong pointer for use without the lock.
int HttpEngine::sized_pool(unsigned size, boost::shared_ptr<HttpMemoryPool>& pool) {
    if (size == 0) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    pool = get_pool();
    if (!pool) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    return PluginSDK_Succeed;
}

boost::shared_ptr<HttpMemoryPool> HttpEngine::get_pool() {
    Lock lock(_state_lock);
    return _memory_pool;
}

// Called by the loops for buffer space, and may block the calling thread while it waits for memory
// to come free. The code is PluginSDK_Succeed even after the last try, so whether there is a block
// has to be read from the output pointer.
PluginSDKCode HttpEngine::alloc_memory(unsigned size, boost::shared_ptr<HttpMemoryBlock>& out) {
    boost::shared_ptr<HttpMemoryPool> pool;
    const int checked = sized_pool(size, pool);
    if (checked != 0) return static_cast<PluginSDKCode>(checked);
    if (pool->get_block(size, out) == 0 && out) return PluginSDK_Succeed;
    // The first retry comes at once, the next four after 100, 200, 300 and 400 ms, and the other
    // 45 after 500 ms each, 23.5 seconds of waiting in all. Teardown is looked at before each try,
    // so it waits for one pause at most.
    for (int k = 0; k < kAllocRetries && !_tearing_down; ++k) {
        const int pause = std::min(100 * k, 500);
        if (pause > 0) platform::sleep(pause);
        if (pool->get_block(size, out) == 0 && out) break;
    }
    return PluginSDK_Succeed;
}

PluginSDKCode HttpEngine::free_memory(unsigned size) {
    boost::shared_ptr<HttpMemoryPool> pool;
    const int checked = sized_pool(size, pool);
    if (checked != 0) return static_cast<PluginSDKCode>(checked);
    return static_cast<PluginSDKCode>(pool->release(size));
}

int HttpEngine::get_debug_level() {
    return _debug_level;
}

// Puts a cookie line from a response into the jar. A refused cookie does not fail the transfer, so
// the code is success in any case.
PluginSDKCode HttpEngine::on_set_cookie(std::string url, std::string line, bool quiet) {
    const CookieJar::Stored stored = CookieJar::process_jar().store(line, url, std::time(nullptr));
    // The quiet flag silences the log alone; the cookie has been stored or refused by then.
    if (quiet || (stored != CookieJar::Cookie_Refused_Domain && stored != CookieJar::Cookie_Refused_Size))
        return PluginSDK_Succeed;
    // The messages give host, domain and size but not the cookie's text, which may hold a session.
    const std::string host = cookie_target(url).host;
    if (stored == CookieJar::Cookie_Refused_Domain)
        internal_log(PluginSDKLog_Error, "HttpEngine::on_set_cookie refused a cookie for domain [%s] from host [%s]",
                     split_cookie(line).domain.c_str(), host.c_str());
    else
        internal_log(PluginSDKLog_Error, "HttpEngine::on_set_cookie refused a cookie of %zu bytes from host [%s]",
                     line.size(), host.c_str());
    return PluginSDK_Succeed;
}

// ---- events of the loops

template <class Work>
void HttpEngine::post_to_transfer_loop(Work work) {
    // The loop's thread merely queues the event, so a slow callback of a caller does not hold up
    // the other transfers on that loop.
    boost::shared_ptr<boost::asio::io_context> loop = transfer_loop();
    if (loop) {
        boost::asio::post(*loop, work);
    } else if (_tearing_down) {
        // The last completions of a teardown without loops: still answered.
        work();
    }
}

PluginSDKCode HttpEngine::on_task_start(int cookie) {
    // A caller without on_start has nothing to run on the transfer loop: the
    // record moves to running here, before any of its later events is posted.
    if (!wants_event(cookie, &HttpTaskCallbacks::on_start)) {
        start_record(cookie);
        return PluginSDK_Succeed;
    }
    post_to_transfer_loop(boost::bind(&HttpEngine::on_task_start_thread, shared_from_this(), cookie));
    return PluginSDK_Succeed;
}

PluginSDKCode HttpEngine::on_task_header(int cookie, int http_code, std::map<std::string, std::string>& headers) {
    // Nobody to hand the headers to: no copy of them, no post.
    if (!wants_event(cookie, &HttpTaskCallbacks::on_header)) return PluginSDK_Succeed;
    // boost::bind copies the map, so the loop may change or drop its own before the handler runs.
    post_to_transfer_loop(
        boost::bind(&HttpEngine::on_task_header_thread, shared_from_this(), cookie, http_code, headers));
    return PluginSDK_Succeed;
}

template <class Callback>
bool HttpEngine::wants_event(int cookie, Callback HttpTaskCallbacks::*callback) {
    // The callback to look at is given as a pointer to a member of HttpTaskCallbacks, so one body
    // serves on_start and on_header.
    Lock lock(_state_lock);
    std::map<int, TaskRecord>::const_iterator found = _records.find(cookie);
    // An unknown cookie is posted all the same: its handler body reports it.
    return found == _records.end() || !(found->second.callbacks.*callback).empty();
}

PluginSDKCode HttpEngine::on_task_message(int cookie, std::string text) {
    post_to_transfer_loop(boost::bind(&HttpEngine::on_task_message_thread, shared_from_this(), cookie, text));
    return PluginSDK_Succeed;
}

PluginSDKCode HttpEngine::on_task_complete(int cookie, HttpTaskResult result, int http_code, int network_code,
                                           int local_code, boost::shared_ptr<HttpMemoryBlock> body) {
    // The bound pointer keeps the body block alive until the handler has copied the text out of
    // it.
    post_to_transfer_loop(boost::bind(&HttpEngine::on_task_complete_thread, shared_from_this(), cookie, result,
                                      http_code, network_code, local_code, body));
    return PluginSDK_Succeed;
}

// The caller's on_start runs before the record moves to 2, and without the state lock, so it may
// call back into the engine, for instance to remove the transfer. The header and message handlers
// insist on state 2 and so depend on this one having finished.
int HttpEngine::on_task_start_thread(int cookie) {
    TaskRecord record;
    if (get_task_record(cookie, record) != 0 || record.state != 1) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    if (record.callbacks.on_start) record.callbacks.on_start(cookie);
    set_task_state(cookie, 2);
    return PluginSDK_Succeed;
}

// Does the move to running on the loop's own thread when there is no on_start to call. Check and
// change share one hold of the lock, so nothing can alter the record between them.
int HttpEngine::start_record(int cookie) {
    Lock lock(_state_lock);
    std::map<int, TaskRecord>::const_iterator found = _records.find(cookie);
    if (found == _records.end() || found->second.state != 1) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    return set_task_state(cookie, 2);
}

// Turns away headers and messages for a transfer that has not started or is already finished; on
// success the caller has a copy to run the callbacks from.
int HttpEngine::get_running_record(int cookie, TaskRecord& record) {
    if (get_task_record(cookie, record) != 0 || record.state != 2) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    return PluginSDK_Succeed;
}

int HttpEngine::on_task_header_thread(int cookie, int http_code, std::map<std::string, std::string> headers) {
    TaskRecord record;
    if (get_running_record(cookie, record) != 0) return PluginSDK_Error_Failed;
    if (record.callbacks.on_header) record.callbacks.on_header(cookie, http_code, headers);
    return PluginSDK_Succeed;
}

int HttpEngine::on_task_message_thread(int cookie, std::string text) {
    TaskRecord record;
    if (get_running_record(cookie, record) != 0) return PluginSDK_Error_Failed;
    // An empty piece of text is not worth a call and is dropped.
    if (!text.empty() && record.callbacks.on_message) record.callbacks.on_message(cookie, text);
    return PluginSDK_Succeed;
}

// Ends a transfer in a fixed order: listeners, the caller's on_complete, release of the handle,
// then removal of the record. Neither callbacks nor listeners run under the state lock.
int HttpEngine::on_task_complete_thread(int cookie, HttpTaskResult result, int http_code, int network_code,
                                        int local_code, boost::shared_ptr<HttpMemoryBlock> body) {
    TaskRecord record;
    // State 1 as well: a transfer the loop could not start completes unstarted.
    if (get_task_record(cookie, record) != 0 || (record.state != 1 && record.state != 2) || !record.curl_task ||
        !record.cmd) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    // The command was kept in the record for this: it still has the URL that the listeners are
    // told.
    if (AddTransTaskCmd* add = dynamic_cast<AddTransTaskCmd*>(record.cmd.get())) {
        std::map<std::string, Listener> listeners;
        {
            Lock lock(_state_lock);
            // Called from a copy, so a listener may add or remove listeners, or start a transfer,
            // without upsetting the iteration.
            listeners = _listeners;
        }
        // Listeners come before the caller, so a retry started in on_complete already meets
        // whatever they changed because of this failure, such as a resolver that has become
        // active.
        for (const auto& entry : listeners) entry.second(http_code, network_code, add->_url);
    }
    if (record.callbacks.on_complete) {
        std::string text;
        if (body) transform_http_memory_block_to_string(body, text);
        // Moved through: a body is copied once, out of its block.
        record.callbacks.on_complete(cookie, result, http_code, network_code, local_code, std::move(text));
    }
    // Released only now, because on_complete may still ask for response headers or transfer
    // information through the cookie.
    record.curl_task->release_complete_easy(cookie);
    // Until here the record exists, so its cookie cannot be given to a new transfer; this erases
    // it and shares the speed limits out anew.
    set_task_state(cookie, 3);
    return PluginSDK_Succeed;
}

}  // namespace com::pluginsystem::base::http
