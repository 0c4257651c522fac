// One curl loop: the commands posted to it, the transfers it runs on one
// libcurl multi handle, the completed transfers the engine has not yet
// collected and a pool of idle transfer handles.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <curl/curl.h>
#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "base/http_curl_cmd.h"
#include "base/http_curl_define.h"

namespace com::pluginsystem::base::http {

class HttpCurlEasy;

class HttpCurlTask : private boost::noncopyable, public boost::enable_shared_from_this<HttpCurlTask> {
public:
    static constexpr int kMaxTransCount = 1000;
    // The longest wait for libcurl while transfers run.
    static constexpr int kPollMs = 15;

    explicit HttpCurlTask(const HttpCurlCallbacks& callbacks);
    ~HttpCurlTask();

    // Engine side, any thread.
    void post_cmd(boost::shared_ptr<HttpCurlCmd> cmd);
    bool has_work();
    // One run on a worker thread: 1 when it did not run or was stopped, 0
    // when it ended idle. Whoever runs it starts another run while has_work
    // answers true afterwards.
    int run();
    void stop();
    int set_timeout(int connect_timeout, int timeout, int idle_wait_ms);
    int set_proxy(int type, const std::string& host, int port, const std::string& user, const std::string& password);
    int set_resolve(bool use, const std::string& resolve);
    int set_max_trans_count(int count);
    // The cap of a body kept in memory and of an inflated gzip body.
    int set_max_body_size(size_t size);
    int check_idle_easy(int timeout_ms);
    int get_complete_header(int cookie, const std::string& name, std::string& value);
    int get_complete_info(int cookie, int info, std::string& value);
    int release_complete_easy(int cookie);
    int find_complete_easy(int cookie, HttpCurlEasy** easy);
    // After the last run has ended (stopped, its worker joined): completes
    // every transfer still queued or running, as the destructor would, then
    // frees every transfer handle and drops the handlers. Handles released
    // later are freed at once.
    void shutdown();

    // Run side, called by the commands on the run's thread.
    void add_trans_task(boost::shared_ptr<AddTransTaskCmd> cmd);
    int remove_trans_task(int cookie);
    int set_idle_timeout(int cookie, int seconds);
    int set_recv_speed_limit(int64_t limit);
    int set_send_speed_limit(int64_t limit);

    // Counts for tests and diagnostics.
    size_t get_running_count();
    size_t get_complete_count();
    size_t get_idle_easy_count();

private:
    typedef std::list<boost::shared_ptr<HttpCurlCmd>> CmdList;

    struct Settings {
        int connect_timeout = 0;
        int timeout = 0;
        int idle_wait = 0;
        int proxy_type = -1;
        std::string proxy_host;
        int proxy_port = 0;
        std::string proxy_user;
        std::string proxy_password;
        bool use_resolve = false;
        std::string resolve;
        int64_t recv_speed_limit = 0;
        int64_t send_speed_limit = 0;
        size_t max_body_size = 0;
        int max_trans_count = kMaxTransCount;
    };

    Settings settings();
    int set_speed_limit(int64_t Settings::*stored, CURLoption option, int64_t limit, int line);
    void execute_cmds(CmdList& cmds);
    void process_trans_task_list(CURLM* multi);
    int run_multi_perform(CURLM* multi);
    void process_multi_info(CURLM* multi);
    bool has_cmd_or_stop();
    bool has_pending_trans();
    HttpCurlEasy* fetch_easy(const std::string& resolve);
    void complete_left_transfers();
    int apply_easy_option(HttpCurlEasy* easy, const Settings& current);
    void putback_easy(HttpCurlEasy* easy);
    int reset_easy_option(HttpCurlEasy* easy);
    // Whether a run's libcurl wait was told to end.
    bool wake_multi();
    // Under the state mutex: the posted commands move to |into|.
    void take_cmds(CmdList& into);

    HttpCurlCallbacks _callbacks;

    boost::mutex _running_mutex;
    std::map<int32_t, HttpCurlEasy*> _cookie_to_easy;
    boost::mutex _complete_mutex;
    std::map<int32_t, HttpCurlEasy*> _cookie_to_complete_easy;
    boost::mutex _idle_mutex;
    std::list<HttpCurlEasy*> _idle_easy_list;
    bool _shut_down = false;

    boost::mutex _state_mutex;
    boost::condition_variable _cmd_cond;
    CmdList _cmd_list;
    bool _running = false;
    bool _stop = false;
    // A wake-up went to the run since it last took the commands.
    bool _wake_sent = false;

    boost::mutex _pending_mutex;
    std::list<boost::shared_ptr<AddTransTaskCmd>> _trans_task_list;

    boost::mutex _settings_mutex;
    Settings _settings;

    // The multi handle of the current run, for wake-ups from other threads.
    boost::mutex _multi_mutex;
    CURLM* _multi = nullptr;
};

}  // namespace com::pluginsystem::base::http
