// Drives one curl loop the way the engine does: worker threads run it while
// it has work, completions are collected on a thread of their own (which
// then releases the completed transfer), and bodies come from a pool.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "base/http_curl_cmd.h"
#include "base/http_curl_task.h"
#include "base/http_memory_pool.h"

namespace qmd_test::http {

struct Completion {
    int cookie = 0;
    int result = -1;
    int http_code = 0;
    int network_code = 0;
    int local_code = 0;
    std::string body;
    size_t body_size = 0;
    bool has_body_block = false;
    // Read with get_complete_header before the transfer was released.
    std::map<std::string, std::string> complete_headers;
    // The last header map on_header delivered.
    std::map<std::string, std::string> headers;
    int header_calls = 0;
    bool started = false;
};

class LoopHarness {
public:
    // Without copies of the bodies only their sizes are kept (benchmarks).
    explicit LoopHarness(int debug_level = 2, bool copy_bodies = true);
    ~LoopHarness();

    com::pluginsystem::base::http::HttpCurlTask& task() { return *_task; }
    boost::shared_ptr<com::pluginsystem::base::http::HttpCurlTask> task_pointer() { return _task; }
    com::pluginsystem::base::http::HttpMemoryPool& pool() { return *_pool; }
    com::pluginsystem::base::http::HttpCurlCallbacks callbacks();

    // Posts and makes sure a worker runs the loop.
    void post(boost::shared_ptr<com::pluginsystem::base::http::HttpCurlCmd> cmd);
    // Waits for the cookie's completion (hang guard 120 s).
    Completion wait(int cookie);
    bool wait_started(int cookie);
    bool has_completed(int cookie);
    size_t completion_count(int cookie);
    // Names read with get_complete_header before each release.
    void read_on_complete(std::vector<std::string> names);
    std::vector<std::string> set_cookie_lines();
    // Waits for every worker run to end (the loop's idle end).
    void wait_idle();
    // Stops the loop and destroys it, collecting what its destructor completes.
    void destroy_task();

private:
    void kick();
    void worker(boost::shared_ptr<com::pluginsystem::base::http::HttpCurlTask> task);
    void collector();

    boost::shared_ptr<com::pluginsystem::base::http::HttpMemoryPool> _pool;
    boost::shared_ptr<com::pluginsystem::base::http::HttpCurlTask> _task;
    int _debug_level;
    bool _copy_bodies;

    // Guards the worker; never held while the loop calls a handler.
    std::mutex _worker_mutex;
    std::condition_variable _worker_done;
    bool _worker_active = false;
    std::thread _worker;

    // One mutex; each kind of waiter has its own condition so that a
    // transfer's start or hand-over wakes only who needs it.
    std::mutex _mutex;
    std::condition_variable _changed;  // completions delivered
    std::condition_variable _started;  // a transfer started, or completed
    std::condition_variable _queued;   // the collector's queue
    bool _closing = false;
    bool _delivering = false;  // the collector holds a batch
    std::deque<Completion> _queue;
    std::map<int, Completion> _pending;  // started or headers seen, not complete
    std::map<int, Completion> _complete;
    std::map<int, size_t> _completion_counts;
    std::vector<std::string> _read_names;
    std::vector<std::string> _set_cookie_lines;
    std::thread _collector;
};

}  // namespace qmd_test::http
