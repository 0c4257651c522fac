/*
 * Runs HTTP transfers on one libcurl multi handle, driven by whichever thread calls run. Other
 * threads post commands, and the loop executes them; a transfer then moves from the waiting list
 * to the running map, and when it finishes to the complete map, where its cookie finds it until
 * release puts the handle in the idle list for reuse. Separate mutexes guard the command state,
 * the multi pointer, the settings and each of these containers. Before shutdown or destruction,
 * run must have returned, because its end detaches running handles from the multi.
 */
#include "base/http_curl_task.h"

#include <vector>

#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/http_curl_easy.h"
#include "base/internal_log.h"
#include "base/platform_api_linux.h"
#include "base/util.h"
#include "service_settings.h"

namespace com::pluginsystem::base::http {

namespace {
// Passed to assert_fail together with a line number, so that a failed check can be traced to its
// place in this file.
constexpr const char* kSource = "base/http_curl_task";
// Network codes of the completions the loop makes itself.
constexpr int kNoHandleCode = CURLE_OUT_OF_MEMORY;  // 27
// Reported when a transfer is about to start under a cookie that already belongs to a running one.
constexpr int kDuplicateCookieCode = 16;

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type libcurl reads
// for the option: long, curl_off_t or a pointer. That is why callers cast or write 0L; a plain int
// would be read with the wrong width. The caller passes its own line, so a failure points at the
// option and not at this helper.
template <typename T>
void set_option(CURL* curl, CURLoption option, T value, int line) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK) assert_fail(kSource, line);
}

// Reports a transfer that never got a handle, with status 0 and no body block. Only an
// AddTransTaskCmd carries a cookie to report; the cast gives null for other commands and for a
// null cmd, and these are dropped silently.
void complete_unrun(const HttpCurlCallbacks& callbacks, const boost::shared_ptr<HttpCurlCmd>& cmd, int network_code,
                    int local_code) {
    AddTransTaskCmd* add = dynamic_cast<AddTransTaskCmd*>(cmd.get());
    if (!add || !callbacks.on_complete) return;
    callbacks.on_complete(add->_cookie, HttpTask_Failed, 0, network_code, local_code,
                          boost::shared_ptr<HttpMemoryBlock>());
}
}  // namespace

// Transfers started before a setter is called use these defaults. The body cap matches the one a
// new HttpCurlEasy begins with.
HttpCurlTask::HttpCurlTask(const HttpCurlCallbacks& callbacks) : _callbacks(callbacks) {
    _settings.idle_wait = settings::kHttpIdleWaitMs;
    _settings.max_body_size = HttpCurlEasy::kDefaultMaxBodySize;
}

// May follow shutdown: the lists are then empty and nothing is completed or deleted twice.
// Transfers are completed first, while the callbacks are still in place.
HttpCurlTask::~HttpCurlTask() {
    complete_left_transfers();
    {
        boost::lock_guard<boost::mutex> lock(_complete_mutex);
        for (std::pair<const int32_t, HttpCurlEasy*>& entry : _cookie_to_complete_easy) delete entry.second;
        _cookie_to_complete_easy.clear();
    }
    boost::lock_guard<boost::mutex> lock(_idle_mutex);
    for (HttpCurlEasy* easy : _idle_easy_list) delete easy;
    _idle_easy_list.clear();
}

// Ends the loop's use of its handlers while the object itself lives on. The handles are collected
// under the locks but deleted after them. They have to go as well as the loop's own callbacks,
// because each handle holds a callbacks member of its own.
void HttpCurlTask::shutdown() {
    complete_left_transfers();
    std::vector<HttpCurlEasy*> handles;
    {
        boost::lock_guard<boost::mutex> lock(_complete_mutex);
        for (std::pair<const int32_t, HttpCurlEasy*>& entry : _cookie_to_complete_easy) handles.push_back(entry.second);
        _cookie_to_complete_easy.clear();
    }
    {
        boost::lock_guard<boost::mutex> lock(_idle_mutex);
        // Set under the lock that putback_easy takes, so a handle returned later is deleted there
        // and does not refill the list just emptied.
        _shut_down = true;
        handles.insert(handles.end(), _idle_easy_list.begin(), _idle_easy_list.end());
        _idle_easy_list.clear();
    }
    for (HttpCurlEasy* easy : handles) delete easy;
    // Nothing calls the handlers any more; they hold their owner, which may
    // now go before this loop does.
    _callbacks = HttpCurlCallbacks();
}

// Fails whatever has not finished, in three groups: transfers waiting for a slot, commands not yet
// executed, and running transfers. The first two report CURLE_FAILED_INIT, the last
// CURLE_ABORTED_BY_CALLBACK, so the code tells whether a transfer had started. Swapping each
// container out leaves it empty, so a second call finds nothing to report.
void HttpCurlTask::complete_left_transfers() {
    // Completed outside the list locks: the handler may take locks of its own.
    std::list<boost::shared_ptr<AddTransTaskCmd>> waiting;
    {
        boost::lock_guard<boost::mutex> lock(_pending_mutex);
        waiting.swap(_trans_task_list);
    }
    for (const boost::shared_ptr<AddTransTaskCmd>& cmd : waiting) {
        if (!cmd) {
            assert_fail(kSource, __LINE__);
            continue;
        }
        complete_unrun(_callbacks, cmd, CURLE_FAILED_INIT, 0);
    }
    CmdList posted;
    {
        boost::lock_guard<boost::mutex> lock(_state_mutex);
        posted.swap(_cmd_list);
    }
    for (const boost::shared_ptr<HttpCurlCmd>& cmd : posted) complete_unrun(_callbacks, cmd, CURLE_FAILED_INIT, 0);
    std::map<int32_t, HttpCurlEasy*> running;
    {
        boost::lock_guard<boost::mutex> lock(_running_mutex);
        running.swap(_cookie_to_easy);
    }
    for (std::pair<const int32_t, HttpCurlEasy*>& entry : running) {
        if (!entry.second) continue;
        // The code is stored before the state changes to Complete, in the same order as in
        // process_multi_info. The handle is then deleted without entering the complete map, so its
        // cookie can't be looked up afterwards.
        entry.second->set_network_code(CURLE_ABORTED_BY_CALLBACK);
        entry.second->set_curl_easy_state(CurlEasyState_Complete);
        delete entry.second;
    }
}

// Queues a command and wakes the loop in either of its two waits: the condition variable ends the
// idle wait, curl_multi_wakeup ends the poll. With three posts before the run takes the list, the
// first sets _wake_sent and calls wake_multi; the other two only append and notify.
void HttpCurlTask::post_cmd(boost::shared_ptr<HttpCurlCmd> cmd) {
    if (!cmd) {
        assert_fail(kSource, __LINE__);
        return;
    }
    bool wake = false;
    {
        boost::lock_guard<boost::mutex> lock(_state_mutex);
        _cmd_list.push_back(cmd);
        // One wake-up until the run takes the list: a burst of posts costs
        // the run one pass, and the poster one system call.
        wake = !_wake_sent;
        _wake_sent = true;
    }
    _cmd_cond.notify_one();
    if (wake && !wake_multi()) {
        // No run waits in libcurl: the next post tries again.
        boost::lock_guard<boost::mutex> lock(_state_mutex);
        _wake_sent = false;
    }
}

// The mutex is held across the wake-up call so that run can't clear the pointer and free the multi
// handle in between. False means there is no multi handle or libcurl refused.
bool HttpCurlTask::wake_multi() {
    boost::lock_guard<boost::mutex> lock(_multi_mutex);
    return _multi && curl_multi_wakeup(_multi) == CURLM_OK;
}

// The caller holds _state_mutex and passes an empty list, since the swap would otherwise put old
// commands back into the queue. Clearing _wake_sent in the same step makes the next post send a
// wake-up again.
void HttpCurlTask::take_cmds(CmdList& into) {
    into.swap(_cmd_list);
    _wake_sent = false;
}

// Tells a caller whether to call run. It is false during a run, because that run takes new
// commands itself.
bool HttpCurlTask::has_work() {
    boost::lock_guard<boost::mutex> lock(_state_mutex);
    if (_running) return false;
    return !_stop && !_cmd_list.empty();
}

// Only sets the flag and ends both waits; it does not wait for run to return. Nothing here clears
// the flag again, so has_work stays false from then on.
void HttpCurlTask::stop() {
    {
        boost::lock_guard<boost::mutex> lock(_state_mutex);
        _stop = true;
    }
    _cmd_cond.notify_all();
    wake_multi();
}

// Predicate of the idle wait, called with _state_mutex held; it must not lock it again.
bool HttpCurlTask::has_cmd_or_stop() {
    return _stop || !_cmd_list.empty();
}

bool HttpCurlTask::has_pending_trans() {
    boost::lock_guard<boost::mutex> lock(_pending_mutex);
    return !_trans_task_list.empty();
}

// Returns 0 when the work ran out, and 1 after a stop, without a multi handle, or when another run
// is active. Each pass executes commands, starts waiting transfers, drives libcurl, hands over
// finished transfers and then decides whether to wait, go on or end.
int HttpCurlTask::run() {
    CmdList local;
    {
        boost::lock_guard<boost::mutex> lock(_state_mutex);
        if (_running) return 1;
        take_cmds(local);
        _running = !local.empty();
    }
    CURLM* multi = curl_multi_init();
    if (!multi) {
        // The commands wait for the next run; has_work tells the caller.
        internal_log(PluginSDKLog_Error, "HttpCurlTask::run curl_multi_init failed");
        boost::lock_guard<boost::mutex> lock(_state_mutex);
        // Put in front, so these commands still execute before any that were posted meanwhile.
        _cmd_list.splice(_cmd_list.begin(), local);
        _running = false;
        return 1;
    }
    {
        boost::lock_guard<boost::mutex> lock(_multi_mutex);
        _multi = multi;
    }
    bool stopped = false;
    {
        boost::lock_guard<boost::mutex> lock(_state_mutex);
        stopped = _stop;
    }
    if (!stopped && !local.empty()) {
        for (;;) {
            // Commands come first so that a transfer they add can start in the same pass.
            execute_cmds(local);
            process_trans_task_list(multi);
            const int running = run_multi_perform(multi);
            process_multi_info(multi);
            const bool pending = has_pending_trans();
            const int idle_wait = settings().idle_wait;
            boost::unique_lock<boost::mutex> lock(_state_mutex);
            // The idle wait keeps the multi handle, and with it libcurl's open connections, for a
            // command that may follow shortly. Pending transfers rule it out: with a maximum of 2
            // and three tasks, both running ones may finish in one pass, and the third must start
            // in the next pass without delay. An idle_wait of 0 ends the run as soon as the work
            // is done.
            if (running <= 0 && !pending && idle_wait > 0 && _cmd_list.empty() && !_stop) {
                _cmd_cond.wait_for(lock, boost::chrono::milliseconds(idle_wait), [this] { return has_cmd_or_stop(); });
            }
            take_cmds(local);
            if (_stop) {
                stopped = true;
                // Left for the destructor to complete.
                _cmd_list.splice(_cmd_list.begin(), local);
                break;
            }
            // The emptiness check and the change of _running share one lock. A command posted
            // before it is in local and keeps the loop going; one posted after it stays queued,
            // and has_work reports it.
            if (local.empty() && running <= 0 && !pending) {
                _running = false;
                break;
            }
        }
    }
    {
        boost::lock_guard<boost::mutex> lock(_multi_mutex);
        // Cleared before the cleanup below, so wake_multi never reaches a freed multi handle.
        _multi = nullptr;
    }
    {
        // Transfers left running by a stop keep their handles for the destructor.
        boost::lock_guard<boost::mutex> lock(_running_mutex);
        for (std::pair<const int32_t, HttpCurlEasy*>& entry : _cookie_to_easy) {
            // libcurl wants easy handles removed before the multi handle is cleaned up. The map
            // entries stay, and complete_left_transfers reports them later.
            if (entry.second) curl_multi_remove_handle(multi, entry.second->get_curl());
        }
    }
    curl_multi_cleanup(multi);
    boost::lock_guard<boost::mutex> lock(_state_mutex);
    if (stopped || _stop) {
        _running = false;
        return 1;
    }
    _running = false;
    return 0;
}

// A failing command is asserted on but does not hold up the ones after it. The list is left empty,
// as take_cmds needs it for its swap.
void HttpCurlTask::execute_cmds(CmdList& cmds) {
    for (const boost::shared_ptr<HttpCurlCmd>& cmd : cmds) {
        if (!cmd) {
            assert_fail(kSource, __LINE__);
            continue;
        }
        if (cmd->execute(this) != 0) assert_fail(kSource, __LINE__);
    }
    cmds.clear();
}

// Starts waiting transfers in the order they were added until the maximum is running or none is
// left. The running count is read afresh for each one: with a maximum of 4 and 3 running, one
// starts and the next round returns.
void HttpCurlTask::process_trans_task_list(CURLM* multi) {
    const int max_count = settings().max_trans_count;
    for (;;) {
        size_t running = 0;
        {
            boost::lock_guard<boost::mutex> lock(_running_mutex);
            running = _cookie_to_easy.size();
        }
        boost::shared_ptr<AddTransTaskCmd> cmd;
        {
            boost::lock_guard<boost::mutex> lock(_pending_mutex);
            if (running >= static_cast<size_t>(max_count) || _trans_task_list.empty()) return;
            cmd = _trans_task_list.front();
            _trans_task_list.pop_front();
        }
        if (!cmd) {
            assert_fail(kSource, __LINE__);
            continue;
        }
        HttpCurlEasy* easy = fetch_easy(cmd->_resolve);
        if (!easy || !easy->get_curl()) {
            _callbacks.on_complete(cmd->_cookie, HttpTask_Failed, 0, kNoHandleCode, HttpLocal_Loop_Refused,
                                   boost::shared_ptr<HttpMemoryBlock>());
            // Without a curl handle the object is of no use for later transfers, so it is deleted
            // and not put back.
            delete easy;
            continue;
        }
        bool inserted = false;
        {
            boost::lock_guard<boost::mutex> lock(_running_mutex);
            // emplace leaves an existing entry alone, so a duplicate cookie can't displace the
            // transfer already running under it; the newcomer is refused and its handle returned.
            // The entry has to exist before libcurl runs the handle, because process_multi_info
            // finds the transfer through this map.
            inserted = _cookie_to_easy.emplace(cmd->_cookie, easy).second;
        }
        if (!inserted) {
            putback_easy(easy);
            _callbacks.on_complete(cmd->_cookie, HttpTask_Failed, 0, kDuplicateCookieCode, HttpLocal_Loop_Refused,
                                   boost::shared_ptr<HttpMemoryBlock>());
            assert_fail(kSource, __LINE__);
            continue;
        }
        easy->set_trans_task_cmd(cmd);
        curl_multi_add_handle(multi, easy->get_curl());
        easy->set_curl_easy_state(CurlEasyState_Start);
    }
}

// Lets libcurl do what it can without blocking, then waits for socket activity, but only if
// something still runs. The returned count is from before the wait, so a transfer that makes
// progress during it is dealt with in the next pass.
int HttpCurlTask::run_multi_perform(CURLM* multi) {
    int running = 0;
    curl_multi_perform(multi, &running);
    if (running > 0) {
        // libcurl's own timeout shortens the wait; post_cmd and stop end it.
        if (curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr) != CURLM_OK)
            internal_log(PluginSDKLog_Error, "run_multi_perform select error");
    }
    return running;
}

// Moves each finished transfer from the running to the complete map. The message names only the
// curl handle, so the map is searched for the entry that owns it. _running_mutex is taken before
// _complete_mutex; code that needs both must keep this order.
void HttpCurlTask::process_multi_info(CURLM* multi) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) {
            assert_fail(kSource, __LINE__);
            continue;
        }
        boost::lock_guard<boost::mutex> running_lock(_running_mutex);
        std::map<int32_t, HttpCurlEasy*>::iterator found = _cookie_to_easy.end();
        for (std::map<int32_t, HttpCurlEasy*>::iterator it = _cookie_to_easy.begin(); it != _cookie_to_easy.end();
             ++it) {
            if (!it->second) {
                assert_fail(kSource, __LINE__);
                continue;
            }
            if (it->second->get_curl() == message->easy_handle) {
                found = it;
                break;
            }
        }
        if (found == _cookie_to_easy.end()) continue;
        const int32_t cookie = found->first;
        HttpCurlEasy* easy = found->second;
        _cookie_to_easy.erase(found);
        // Result and handle are copied now because curl_multi_remove_handle makes the message
        // invalid.
        const CURLcode result = message->data.result;
        CURL* handle = message->easy_handle;
        easy->set_network_code(result);
        bool inserted = false;
        {
            boost::lock_guard<boost::mutex> complete_lock(_complete_mutex);
            // Entered before the state becomes Complete, so the cookie already finds headers and
            // info when the completion is reported. The insert fails if an earlier transfer with
            // the same cookie has not been released.
            inserted = _cookie_to_complete_easy.emplace(cookie, easy).second;
        }
        if (curl_multi_remove_handle(multi, handle) != CURLM_OK) assert_fail(kSource, __LINE__);
        if (!inserted) {
            internal_log(PluginSDKLog_Error, " _cookie_to_complete_easy.insert cookie = %d", cookie);
            putback_easy(easy);
            continue;
        }
        easy->set_curl_easy_state(CurlEasyState_Complete);
    }
}

// Returns a copy, so callers work with one consistent set of values and don't hold the lock while
// calling libcurl.
HttpCurlTask::Settings HttpCurlTask::settings() {
    boost::lock_guard<boost::mutex> lock(_settings_mutex);
    return _settings;
}

// Takes the handle returned last, or makes a new one, and gives it the current settings. Those
// left at the front of the list thus grow old and are what check_idle_easy removes. Settings
// changed later reach a started transfer only through the speed limit setters.
HttpCurlEasy* HttpCurlTask::fetch_easy(const std::string& resolve) {
    HttpCurlEasy* easy = nullptr;
    {
        boost::lock_guard<boost::mutex> lock(_idle_mutex);
        if (!_idle_easy_list.empty()) {
            easy = _idle_easy_list.back();
            _idle_easy_list.pop_back();
        }
    }
    if (!easy) easy = new HttpCurlEasy(_callbacks);
    const Settings current = settings();
    apply_easy_option(easy, current);
    // The transfer's own pin before the loop's; a reused handle keeps no
    // pin of an earlier transfer.
    const std::string& line = !resolve.empty() ? resolve : (current.use_resolve ? current.resolve : resolve);
    curl_slist* list = line.empty() ? nullptr : curl_slist_append(nullptr, line.c_str());
    if (list)
        easy->set_resolve(list);
    else
        easy->clear_resolve();
    return easy;
}

// Sets every option here each time, since a reused handle still carries values from its last use.
// The two timeouts are in seconds; for libcurl a total timeout of 0 means no limit, and a connect
// timeout of 0 means its built-in default.
int HttpCurlTask::apply_easy_option(HttpCurlEasy* easy, const Settings& current) {
    if (!easy) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    CURL* curl = easy->get_curl();
    if (!curl) return PluginSDK_Error_Param;
    easy->set_max_body_size(current.max_body_size);
    set_option(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(current.recv_speed_limit), __LINE__);
    set_option(curl, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(current.send_speed_limit), __LINE__);
    set_option(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(current.connect_timeout), __LINE__);
    set_option(curl, CURLOPT_TIMEOUT, static_cast<long>(current.timeout), __LINE__);
    // Clears the proxy of an earlier transfer before set_curl_proxy applies the current one; a
    // proxy_type of -1 stands for no proxy.
    set_option(curl, CURLOPT_PROXY, static_cast<char*>(nullptr), __LINE__);
    return set_curl_proxy(curl, current.proxy_type, current.proxy_host, current.proxy_port, current.proxy_user,
                          current.proxy_password);
}

// Takes over the handle: it ends up in the idle list or is deleted, so the caller must not use it
// afterwards. The reset comes before the list insert, because another thread could fetch the
// handle as soon as it is listed.
void HttpCurlTask::putback_easy(HttpCurlEasy* easy) {
    if (!easy) {
        assert_fail(kSource, __LINE__);
        return;
    }
    easy->set_curl_easy_state(CurlEasyState_Reset);
    reset_easy_option(easy);
    {
        boost::lock_guard<boost::mutex> lock(_idle_mutex);
        if (!_shut_down) {
            _idle_easy_list.push_back(easy);
            return;
        }
    }
    delete easy;
}

// Removes limits and proxy data, so an idle handle does not keep the proxy credentials. The
// connect timeout is left, as apply_easy_option overwrites it before the next use.
int HttpCurlTask::reset_easy_option(HttpCurlEasy* easy) {
    if (!easy) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    CURL* curl = easy->get_curl();
    if (!curl) return PluginSDK_Error_Param;
    set_option(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(0), __LINE__);
    set_option(curl, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(0), __LINE__);
    set_option(curl, CURLOPT_TIMEOUT, 0L, __LINE__);
    set_option(curl, CURLOPT_PROXY, static_cast<char*>(nullptr), __LINE__);
    set_option(curl, CURLOPT_PROXYUSERNAME, static_cast<char*>(nullptr), __LINE__);
    set_option(curl, CURLOPT_PROXYPASSWORD, static_cast<char*>(nullptr), __LINE__);
    set_option(curl, CURLOPT_PROXYTYPE, 0L, __LINE__);
    return PluginSDK_Succeed;
}

// The first two values are in seconds, the idle wait is in milliseconds. Negative values become 0,
// so -5 for the timeout means no limit.
int HttpCurlTask::set_timeout(int connect_timeout, int timeout, int idle_wait_ms) {
    boost::lock_guard<boost::mutex> lock(_settings_mutex);
    _settings.connect_timeout = std::max(connect_timeout, 0);
    _settings.timeout = std::max(timeout, 0);
    _settings.idle_wait = std::max(idle_wait_ms, 0);
    return PluginSDK_Succeed;
}

// Type 0 removes the proxy and ignores the other arguments. Types 1 to 3 need a host and a
// positive port. All checks come before the lock, so a rejected call leaves the former proxy in
// force.
int HttpCurlTask::set_proxy(int type, const std::string& host, int port, const std::string& user,
                            const std::string& password) {
    if (type == 0) {
        boost::lock_guard<boost::mutex> lock(_settings_mutex);
        _settings.proxy_type = -1;
        _settings.proxy_host.clear();
        _settings.proxy_port = 0;
        _settings.proxy_user.clear();
        _settings.proxy_password.clear();
        return PluginSDK_Succeed;
    }
    if (type < 0 || type > 3 || host.empty() || port <= 0) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    int curl_type = 0;
    const int converted = convert_proxy_type(type, curl_type);
    if (converted != 0) {
        assert_fail(kSource, __LINE__);
        return converted;
    }
    boost::lock_guard<boost::mutex> lock(_settings_mutex);
    _settings.proxy_type = curl_type;
    _settings.proxy_host = host;
    _settings.proxy_port = port;
    _settings.proxy_user = user;
    _settings.proxy_password = password;
    return PluginSDK_Succeed;
}

// The line is kept even when use is false, but fetch_easy then ignores it. A transfer with a
// resolve line of its own takes precedence in both cases.
int HttpCurlTask::set_resolve(bool use, const std::string& resolve) {
    boost::lock_guard<boost::mutex> lock(_settings_mutex);
    _settings.use_resolve = use;
    _settings.resolve = resolve;
    return PluginSDK_Succeed;
}

// Takes effect when the loop next starts transfers, and running ones are not cut off. Lowered from
// 4 to 2 with 3 running, nothing new starts until only 1 is left.
int HttpCurlTask::set_max_trans_count(int count) {
    if (count <= 0) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    boost::lock_guard<boost::mutex> lock(_settings_mutex);
    _settings.max_trans_count = count;
    return PluginSDK_Succeed;
}

int HttpCurlTask::set_max_body_size(size_t size) {
    if (size == 0) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    boost::lock_guard<boost::mutex> lock(_settings_mutex);
    _settings.max_body_size = size;
    return PluginSDK_Succeed;
}

// Deletes handles unused for longer than timeout_ms. With a last activity at 1000 and a timeout of
// 500, a handle stays at tick 1500 and goes at 1501. They are unlinked under the lock and deleted
// after it, so fetch_easy is not held up.
int HttpCurlTask::check_idle_easy(int timeout_ms) {
    std::vector<HttpCurlEasy*> removed;
    {
        boost::lock_guard<boost::mutex> lock(_idle_mutex);
        const int64_t now = platform::get_tick_count();
        for (std::list<HttpCurlEasy*>::iterator it = _idle_easy_list.begin(); it != _idle_easy_list.end();) {
            if (!*it) {
                assert_fail(kSource, __LINE__);
                it = _idle_easy_list.erase(it);
            } else if ((*it)->get_last_active_time() + timeout_ms < now) {
                removed.push_back(*it);
                it = _idle_easy_list.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (HttpCurlEasy* easy : removed) delete easy;
    return PluginSDK_Succeed;
}

int HttpCurlTask::find_complete_easy(int cookie, HttpCurlEasy** easy) {
    if (!easy) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    boost::lock_guard<boost::mutex> lock(_complete_mutex);
    std::map<int32_t, HttpCurlEasy*>::iterator found = _cookie_to_complete_easy.find(cookie);
    if (found == _cookie_to_complete_easy.end() || !found->second) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    *easy = found->second;
    return PluginSDK_Succeed;
}

// Works from the completion of a transfer until release_complete_easy. An unknown cookie is an
// ordinary failure here, without an assert, as it may have been released already.
int HttpCurlTask::get_complete_header(int cookie, const std::string& name, std::string& value) {
    if (name.empty()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    // Under the lock: a release or shutdown on another thread frees the handle.
    boost::lock_guard<boost::mutex> lock(_complete_mutex);
    std::map<int32_t, HttpCurlEasy*>::iterator found = _cookie_to_complete_easy.find(cookie);
    if (found == _cookie_to_complete_easy.end() || !found->second) return PluginSDK_Error_Failed;
    return found->second->get_header_value(name, value);
}

int HttpCurlTask::get_complete_info(int cookie, int info, std::string& value) {
    boost::lock_guard<boost::mutex> lock(_complete_mutex);
    std::map<int32_t, HttpCurlEasy*>::iterator found = _cookie_to_complete_easy.find(cookie);
    if (found == _cookie_to_complete_easy.end() || !found->second) return PluginSDK_Error_Failed;
    return found->second->get_info_string(info, value);
}

// Ends the lookup by cookie and returns the handle for reuse. Of two calls with the same cookie,
// the second finds no entry and fails. putback_easy runs after the lock is dropped, so the reset
// does not block other lookups.
int HttpCurlTask::release_complete_easy(int cookie) {
    HttpCurlEasy* easy = nullptr;
    {
        // Taken out in one step, so that it is released once.
        boost::lock_guard<boost::mutex> lock(_complete_mutex);
        std::map<int32_t, HttpCurlEasy*>::iterator found = _cookie_to_complete_easy.find(cookie);
        if (found == _cookie_to_complete_easy.end() || !found->second) return PluginSDK_Error_Failed;
        easy = found->second;
        _cookie_to_complete_easy.erase(found);
    }
    putback_easy(easy);
    return PluginSDK_Succeed;
}

// Only queues the transfer; process_trans_task_list gives it a handle once there is room.
void HttpCurlTask::add_trans_task(boost::shared_ptr<AddTransTaskCmd> cmd) {
    if (!cmd) {
        assert_fail(kSource, __LINE__);
        return;
    }
    boost::lock_guard<boost::mutex> lock(_pending_mutex);
    _trans_task_list.push_back(cmd);
}

// Only marks the running transfer. Its entry and handle stay until libcurl reports the end, so the
// handle is not pulled out from under the multi.
int HttpCurlTask::remove_trans_task(int cookie) {
    boost::lock_guard<boost::mutex> lock(_running_mutex);
    std::map<int32_t, HttpCurlEasy*>::iterator found = _cookie_to_easy.find(cookie);
    if (found == _cookie_to_easy.end()) return PluginSDK_Error_Failed;
    if (!found->second) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    found->second->set_removed();
    return PluginSDK_Succeed;
}

// Changes one running transfer and leaves the stored settings alone. The value goes to
// CURLOPT_TIMEOUT, which limits the whole transfer counted from its start, not the time without
// data. The next use of the handle sets the option again from the settings.
int HttpCurlTask::set_idle_timeout(int cookie, int seconds) {
    boost::lock_guard<boost::mutex> lock(_running_mutex);
    std::map<int32_t, HttpCurlEasy*>::iterator found = _cookie_to_easy.find(cookie);
    if (found == _cookie_to_easy.end()) return PluginSDK_Error_Failed;
    if (!found->second) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    if (curl_easy_setopt(found->second->get_curl(), CURLOPT_TIMEOUT, static_cast<long>(seconds)) != CURLE_OK) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    internal_log(PluginSDKLog_Error, "HttpCurlTask::set_idle_timeout idle_timeout=%d", seconds);
    return PluginSDK_Succeed;
}

int HttpCurlTask::set_recv_speed_limit(int64_t limit) {
    return set_speed_limit(&Settings::recv_speed_limit, CURLOPT_MAX_RECV_SPEED_LARGE, limit, __LINE__);
}

int HttpCurlTask::set_send_speed_limit(int64_t limit) {
    return set_speed_limit(&Settings::send_speed_limit, CURLOPT_MAX_SEND_SPEED_LARGE, limit, __LINE__);
}

// Stored for later transfers and applied to the running ones.
int HttpCurlTask::set_speed_limit(int64_t Settings::*stored, CURLoption option, int64_t limit, int line) {
    if (limit < 0) {
        assert_fail(kSource, line);
        limit = 0;
    }
    {
        boost::lock_guard<boost::mutex> lock(_settings_mutex);
        _settings.*stored = limit;
    }
    boost::lock_guard<boost::mutex> lock(_running_mutex);
    for (std::pair<const int32_t, HttpCurlEasy*>& entry : _cookie_to_easy) {
        if (!entry.second) {
            assert_fail(kSource, __LINE__);
            continue;
        }
        set_option(entry.second->get_curl(), option, static_cast<curl_off_t>(limit), line);
    }
    return PluginSDK_Succeed;
}

size_t HttpCurlTask::get_running_count() {
    boost::lock_guard<boost::mutex> lock(_running_mutex);
    return _cookie_to_easy.size();
}

// Counts finished transfers that still wait for release_complete_easy; a number that keeps growing
// means that cookies are not being released.
size_t HttpCurlTask::get_complete_count() {
    boost::lock_guard<boost::mutex> lock(_complete_mutex);
    return _cookie_to_complete_easy.size();
}

size_t HttpCurlTask::get_idle_easy_count() {
    boost::lock_guard<boost::mutex> lock(_idle_mutex);
    return _idle_easy_list.size();
}

}  // namespace com::pluginsystem::base::http
