/*
 * Carries each transfer from the curl loop's callbacks to the waiting test. Start and headers
 * gather per cookie in _pending; completion merges them into a queue entry, which the collector
 * thread queries for named headers, releases and files in _complete, where wait() finds it. post()
 * queues a command and kick() keeps at most one worker thread running the loop. _mutex guards the
 * records and _worker_mutex the worker, so joining an old worker blocks no callback. The task must
 * go before the collector ends, because its destructor can still complete transfers.
 */
#include "tests/support/http/loop_harness.h"

#include <chrono>

#include <boost/make_shared.hpp>

#include "base/http_memory_block.h"
#include "tests/support/hang_guard.h"

namespace qmd_test::http {

using namespace com::pluginsystem::base::http;

LoopHarness::LoopHarness(int debug_level, bool copy_bodies)
    : _pool(boost::make_shared<HttpMemoryPool>()), _debug_level(debug_level), _copy_bodies(copy_bodies) {
    _task = boost::make_shared<HttpCurlTask>(callbacks());
    _collector = std::thread([this] { collector(); });
}

// The collector is joined after the task is gone: with _closing set it still empties the queue and
// returns once nothing is left.
LoopHarness::~LoopHarness() {
    destroy_task();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _closing = true;
    }
    _queued.notify_all();
    _collector.join();
}

// The handlers capture this, so the harness must outlive any task built with them.
HttpCurlCallbacks LoopHarness::callbacks() {
    HttpCurlCallbacks set;
    set.on_start = [this](int cookie) {
        std::lock_guard<std::mutex> lock(_mutex);
        _pending[cookie].started = true;
        _started.notify_all();
        return PluginSDK_Succeed;
    };
    set.on_header = [this](int cookie, int, std::map<std::string, std::string>& headers) {
        std::lock_guard<std::mutex> lock(_mutex);
        Completion& entry = _pending[cookie];
        entry.headers = headers;
        ++entry.header_calls;
        return PluginSDK_Succeed;
    };
    set.on_complete = [this](int cookie, HttpTaskResult result, int http_code, int network_code, int local_code,
                             boost::shared_ptr<HttpMemoryBlock> body) {
        // Runs under the loop's running mutex: only hand over, like the engine.
        Completion done;
        done.cookie = cookie;
        done.result = result;
        done.http_code = http_code;
        done.network_code = network_code;
        done.local_code = local_code;
        done.has_body_block = static_cast<bool>(body);
        if (body) {
            char* read = nullptr;
            unsigned size = 0;
            body->get_read_pos(&read);
            body->get_data_size(&size);
            done.body_size = size;
            if (read && _copy_bodies) done.body.assign(read, size);
        }
        std::lock_guard<std::mutex> lock(_mutex);
        auto found = _pending.find(cookie);
        // No entry means neither a start nor a header was seen, and the defaults stay.
        if (found != _pending.end()) {
            done.started = found->second.started;
            done.headers = std::move(found->second.headers);
            done.header_calls = found->second.header_calls;
            _pending.erase(found);
        }
        // The collector waits only on an empty queue.
        if (_queue.empty()) _queued.notify_one();
        _queue.push_back(std::move(done));
        return PluginSDK_Succeed;
    };
    set.alloc_memory = [this](unsigned size, boost::shared_ptr<HttpMemoryBlock>& out) {
        return static_cast<PluginSDKCode>(_pool->get_block(size, out));
    };
    set.free_memory = [this](unsigned size) { return static_cast<PluginSDKCode>(_pool->release(size)); };
    const int level = _debug_level;
    set.get_debug_level = [level] { return level; };
    set.on_set_cookie = [this](std::string, std::string line, bool) {
        std::lock_guard<std::mutex> lock(_mutex);
        _set_cookie_lines.push_back(line);
        return PluginSDK_Succeed;
    };
    return set;
}

void LoopHarness::collector() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _queued.wait(lock, [this] { return _closing || !_queue.empty(); });
        if (_queue.empty()) return;
        // Everything queued so far in one pass, and one wake-up for the waiters.
        std::deque<Completion> batch;
        batch.swap(_queue);
        // While the batch is out of the queue and the lock is open, this flag tells destroy_task()
        // that an empty queue does not yet mean delivered.
        _delivering = true;
        const std::vector<std::string> names = _read_names;
        // The copy keeps the loop alive while unlocked; it is null once destroy_task() has reset
        // _task.
        boost::shared_ptr<HttpCurlTask> task = _task;
        lock.unlock();
        for (Completion& done : batch) {
            if (!task) continue;
            for (const std::string& name : names) {
                std::string value;
                if (task->get_complete_header(done.cookie, name, value) == 0) done.complete_headers[name] = value;
            }
            task->release_complete_easy(done.cookie);
        }
        lock.lock();
        for (Completion& done : batch) {
            // A second completion of one cookie replaces the first record but raises the count to
            // 2, so a test can detect it.
            ++_completion_counts[done.cookie];
            const int cookie = done.cookie;
            _complete[cookie] = std::move(done);
        }
        _delivering = false;
        _changed.notify_all();
        _started.notify_all();
    }
}

void LoopHarness::post(boost::shared_ptr<HttpCurlCmd> cmd) {
    _task->post_cmd(cmd);
    kick();
}

void LoopHarness::kick() {
    boost::shared_ptr<HttpCurlTask> task;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        task = _task;
    }
    if (!task) return;
    std::lock_guard<std::mutex> lock(_worker_mutex);
    if (_worker_active || !task->has_work()) return;
    // A finished worker stays joinable, and assigning over a joinable std::thread ends the
    // process. The join is short, since clearing _worker_active is one of the worker's last steps.
    if (_worker.joinable()) _worker.join();
    _worker_active = true;
    _worker = std::thread([this, task] { worker(task); });
}

void LoopHarness::worker(boost::shared_ptr<HttpCurlTask> task) {
    for (;;) {
        task->run();
        // The check shares a mutex with kick(): work queued before it is run here, and a kick()
        // after it finds no active worker and starts one.
        std::lock_guard<std::mutex> lock(_worker_mutex);
        if (!task->has_work()) {
            _worker_active = false;
            _worker_done.notify_all();
            return;
        }
    }
}

// On a timeout the returned record has the cookie and the default result -1. A delivered
// completion is copied and stays, so waiting again returns it at once.
Completion LoopHarness::wait(int cookie) {
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_changed.wait_for(lock, kHangGuard, [&] { return _complete.count(cookie) > 0; })) {
        Completion none;
        none.cookie = cookie;
        return none;
    }
    return _complete[cookie];
}

bool LoopHarness::wait_started(int cookie) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _started.wait_for(lock, kHangGuard, [&] {
        // Completion removes the _pending entry, so a transfer that ended before this call is
        // recognised by its _complete record.
        auto found = _pending.find(cookie);
        return (found != _pending.end() && found->second.started) || _complete.count(cookie) > 0;
    });
}

bool LoopHarness::has_completed(int cookie) {
    std::lock_guard<std::mutex> lock(_mutex);
    return _complete.count(cookie) > 0;
}

size_t LoopHarness::completion_count(int cookie) {
    std::lock_guard<std::mutex> lock(_mutex);
    auto found = _completion_counts.find(cookie);
    return found == _completion_counts.end() ? 0 : found->second;
}

void LoopHarness::read_on_complete(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(_mutex);
    _read_names = std::move(names);
}

std::vector<std::string> LoopHarness::set_cookie_lines() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _set_cookie_lines;
}

void LoopHarness::wait_idle() {
    std::unique_lock<std::mutex> lock(_worker_mutex);
    _worker_done.wait_for(lock, kHangGuard, [this] { return !_worker_active; });
    if (_worker.joinable()) _worker.join();
}

// Does nothing when the task is already gone, so the destructor may follow an explicit call.
void LoopHarness::destroy_task() {
    boost::shared_ptr<HttpCurlTask> task;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        task = _task;
    }
    if (!task) return;
    task->stop();
    wait_idle();
    // Completions the destructor makes go through the collector, which
    // finds no loop to release them to.
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, kHangGuard, [this] { return _queue.empty() && !_delivering; });
        _task.reset();
    }
    // This copy kept the loop alive past the reset above. It is dropped outside _mutex because
    // completions made by the loop's destructor take that mutex in on_complete.
    task.reset();
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait_for(lock, kHangGuard, [this] { return _queue.empty() && !_delivering; });
}

}  // namespace qmd_test::http
