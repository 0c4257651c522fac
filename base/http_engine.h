// Entry of the SDK library's HTTP(S) transfers: cookies, records, curl loops
// on worker threads, the memory pool, DNS pinning, proxy, speed shares, the
// process-wide cookie jar and the listeners told about finished transfers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "base/http_curl_define.h"

namespace com::pluginsystem::base {
class AsyncTimer;
}

namespace com::pluginsystem::base::http {

class HttpCurlCmd;
class HttpCurlTask;
class HttpDns;
class HttpMemoryBlock;
class HttpMemoryPool;

class HttpEngine : private boost::noncopyable, public boost::enable_shared_from_this<HttpEngine> {
public:
    typedef boost::function<PluginSDKCode(int http_code, int network_code, std::string url)> Listener;

    static constexpr int kMaxThreads = 4;
    static constexpr int kIdleSweepMs = 300000;
    static constexpr int kPendingRetryMs = 2000;

    HttpEngine();
    virtual ~HttpEngine();

    int init();
    void uninit();

    // A body kept in memory over max_body_size (0: the loop's cap) fails the
    // transfer with HttpLocal_Body_Too_Large and no body.
    int add_download_to_memory_task(const std::string& url, const std::string& cookies,
                                    const std::vector<std::string>& headers, const HttpTaskCallbacks& callbacks,
                                    int* cookie, size_t max_body_size = 0);
    int add_upload_memory_task(const std::string& url, const std::string& body, const std::string& cookies,
                               const std::vector<std::string>& headers, const HttpTaskCallbacks& callbacks, int* cookie,
                               size_t max_body_size = 0);
    int add_download_to_file_task(const std::string& url, int64_t range_start, const std::string& cookies,
                                  const std::vector<std::string>& headers, const std::string& path, bool keep_partial,
                                  const HttpTaskCallbacks& callbacks, int* cookie);
    int add_upload_form_from_callback_task(const std::string& url, int64_t total_length, const std::string& cookies,
                                           const std::vector<std::string>& headers, int connect_timeout, int timeout,
                                           const HttpTaskCallbacks& callbacks, int* cookie);

    int remove_task(int cookie);
    int set_task_timeout(int cookie, int seconds);
    // Answers only inside the transfer's on_complete.
    int get_response_header(int cookie, const std::string& name, std::string& value);
    int get_info_string(int cookie, int info, std::string& value);

    // Types 0 none, 1 HTTP, 2 SOCKS4, 3 SOCKS5; 6 for a refused combination.
    int set_proxy(int type, const std::string& host, int port, const std::string& user, const std::string& password);
    int set_timeouts(int connect_seconds, int transfer_seconds, int idle_wait_ms);
    int set_send_speed_limit(int64_t bytes_per_second);
    int set_recv_speed_limit(int64_t bytes_per_second);
    int get_send_speed_limit(int64_t* out);
    int get_task_send_speed_limit(int64_t* out);
    int get_recv_speed_limit(int64_t* out);
    int get_task_recv_speed_limit(int64_t* out);
    // 0 added, 2 already present, 6 empty host, 4 without DNS pinning.
    int add_domain(const std::string& host);
    int add_host_curl_task(const std::string& host, int port);
    int add_listener(const std::string& name, const Listener& listener);
    int remove_listener(const std::string& name);
    // From the process-wide jar of response cookies.
    int get_cookie(const std::string& name, std::string& value);
    size_t get_cookie_count();

    // The proxy last stored, as set_proxy received it.
    struct ProxySetting {
        int type;
        std::string host;
        int port;
        std::string user;
        std::string password;
    };
    ProxySetting get_proxy();
    boost::shared_ptr<HttpDns> get_http_dns();
    // Worker threads now listed (running or finished and not yet joined).
    size_t get_thread_count();
    size_t get_record_count();
    // The pool's part of the idle sweep, now and with the given age: the
    // bytes freed and kept. Lets a soak compare the heap without the blocks
    // that the pool keeps by design until its sweep.
    int recycle_memory_pool(int max_idle_ms, int* freed_bytes, int* kept_bytes);
    // The next cookie is the one after this value; lets a test reach the
    // skipped values and the wrap without 2^32 transfers.
    void set_cookie_counter(int value);

    // The "%s:%u" host key hash of a dedicated loop.
    static uint64_t host_key(const std::string& host, unsigned port);

private:
    struct TaskRecord {
        bool counts_as_download = false;
        int state = 0;
        HttpTaskCallbacks callbacks;
        boost::shared_ptr<HttpCurlTask> curl_task;
        boost::shared_ptr<HttpCurlCmd> cmd;
    };
    typedef boost::lock_guard<boost::recursive_mutex> Lock;

    HttpCurlCallbacks make_handlers();
    typedef boost::function<boost::shared_ptr<HttpCurlCmd>(int cookie, const std::string& cookie_text,
                                                           const boost::shared_ptr<HttpMemoryBlock>& body)>
        MakeCmd;
    int add_task(const std::string& url, const std::string& cookies, bool counts_as_download,
                 const HttpTaskCallbacks& callbacks, int* cookie, const std::string* upload_body,
                 const MakeCmd& make_cmd, size_t max_body_size = 0);
    int alloc_cookie();
    boost::shared_ptr<HttpCurlTask> select_curl_task(const std::string& url);
    // The prefix and the jar's cookies that go to the URL's host.
    void build_cookie_text(const std::string& prefix, const std::string& url, std::string& out);
    int register_task(int cookie, bool counts_as_download, const HttpTaskCallbacks& callbacks,
                      const boost::shared_ptr<HttpCurlTask>& curl_task, const boost::shared_ptr<HttpCurlCmd>& cmd);
    int submit_task(int cookie);
    int set_task_state(int cookie, int state);
    int get_task_record(int cookie, TaskRecord& out);
    // A record not ended and with its loop (assertion lines for the rest).
    int get_live_record(int cookie, TaskRecord& out);
    int get_running_record(int cookie, TaskRecord& out);
    int set_speed_limit(bool send, int64_t bytes_per_second);
    boost::shared_ptr<HttpMemoryPool> get_pool();
    int sized_pool(unsigned size, boost::shared_ptr<HttpMemoryPool>& pool);
    void update_speed_limits();
    int post_cmd(const boost::shared_ptr<HttpCurlCmd>& cmd, const boost::shared_ptr<HttpCurlTask>& curl_task);
    int check_curl_task_run(const boost::shared_ptr<HttpCurlTask>& curl_task);
    void curl_task_run_thread(boost::shared_ptr<HttpCurlTask> curl_task);
    // On the transfer loop, right after a worker has ended.
    void join_finished_threads();
    void join_threads(const std::vector<boost::shared_ptr<boost::thread>>& threads);
    int apply_timeouts(const boost::shared_ptr<HttpCurlTask>& curl_task);
    int apply_proxy(const boost::shared_ptr<HttpCurlTask>& curl_task);
    int transform_string_to_http_memory_block(const std::string& text, boost::shared_ptr<HttpMemoryBlock>& out);
    int transform_http_memory_block_to_string(const boost::shared_ptr<HttpMemoryBlock>& block, std::string& out);
    std::vector<boost::shared_ptr<HttpCurlTask>> all_curl_tasks();
    boost::function<void()> expiry_on_transfer_loop(void (HttpEngine::*handler)());
    int start_idle_timer();
    void on_idle_timer();
    int add_pending_curl_task(const boost::shared_ptr<HttpCurlTask>& curl_task);
    int start_pending_timer();
    void on_pending_timer();
    void stop_curl_tasks();
    // Posts to the transfer loop; during teardown without one, runs here.
    template <class Work>
    void post_to_transfer_loop(Work work);

    // Handler set members.
    PluginSDKCode on_task_start(int cookie);
    PluginSDKCode on_task_header(int cookie, int http_code, std::map<std::string, std::string>& headers);
    PluginSDKCode on_task_message(int cookie, std::string text);
    PluginSDKCode on_task_complete(int cookie, HttpTaskResult result, int http_code, int network_code, int local_code,
                                   boost::shared_ptr<HttpMemoryBlock> body);
    PluginSDKCode alloc_memory(unsigned size, boost::shared_ptr<HttpMemoryBlock>& out);
    PluginSDKCode free_memory(unsigned size);
    int get_debug_level();
    PluginSDKCode on_set_cookie(std::string url, std::string line, bool quiet);

    // Whether the record's caller has the callback (an unknown cookie: true).
    template <class Callback>
    bool wants_event(int cookie, Callback HttpTaskCallbacks::*callback);
    // Submitted -> running without a post, for a caller without on_start.
    int start_record(int cookie);
    int on_task_start_thread(int cookie);
    int on_task_header_thread(int cookie, int http_code, std::map<std::string, std::string> headers);
    int on_task_message_thread(int cookie, std::string text);
    int on_task_complete_thread(int cookie, HttpTaskResult result, int http_code, int network_code, int local_code,
                                boost::shared_ptr<HttpMemoryBlock> body);

    boost::shared_ptr<HttpMemoryPool> _memory_pool;
    std::map<uint64_t, boost::shared_ptr<HttpCurlTask>> _host_curl_tasks;
    boost::shared_ptr<HttpCurlTask> _curl_task;
    boost::shared_ptr<HttpDns> _http_dns;
    // Guards the records, the cookie counter and every configuration field
    // below (proxy, speeds, timeouts, dedicated loops, listeners, timers).
    boost::recursive_mutex _state_lock;
    std::map<int, TaskRecord> _records;
    std::set<boost::shared_ptr<HttpCurlTask>> _pending_curl_tasks;
    int _cookie_counter = 1;
    int64_t _recv_speed_limit = 0;
    int64_t _task_recv_speed_limit = 0;
    int64_t _send_speed_limit = 0;
    int64_t _task_send_speed_limit = 0;
    int _connect_timeout = 12;
    int _transfer_timeout = 36;
    int _idle_wait;
    int _debug_level = 2;
    // The timers' loop, held while they exist: they must not outlive it.
    boost::shared_ptr<boost::asio::io_context> _timer_loop;
    boost::shared_ptr<AsyncTimer> _idle_timer;
    boost::shared_ptr<AsyncTimer> _pending_timer;
    bool _pending_timer_armed = false;
    // Guards the worker threads; taken inside the state lock, never around it.
    boost::recursive_mutex _thread_lock;
    std::map<boost::thread::id, boost::shared_ptr<boost::thread>> _threads;
    // Loops that have a worker; it runs them again while they have work.
    std::set<boost::shared_ptr<HttpCurlTask>> _busy_curl_tasks;
    // Workers whose run has ended, joined on the transfer loop or by uninit.
    std::vector<boost::shared_ptr<boost::thread>> _finished_threads;
    // Held while joining, taken before the thread lock and never inside it:
    // uninit returns only after a join the transfer loop had begun.
    boost::mutex _join_lock;
    std::atomic<bool> _tearing_down{false};
    int _proxy_type = 0;
    std::string _proxy_host;
    std::string _proxy_user;
    std::string _proxy_password;
    int _proxy_port = 0;
    std::map<std::string, Listener> _listeners;
};

}  // namespace com::pluginsystem::base::http

namespace com::pluginsystem::base {

// The engine of the process's application object, empty when there is none.
// The SDK core defines it; the HTTP library carries a weak fallback that
// returns empty.
boost::shared_ptr<http::HttpEngine> get_http_engine();

}  // namespace com::pluginsystem::base
