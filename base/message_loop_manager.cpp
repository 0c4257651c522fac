#include "base/message_loop_manager.h"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "platform/base/post_task_and_wait.h"
#include "platform/base/task_runner.h"

namespace com::pluginsystem::base::messageloop {

namespace {

const char* const kSourceFile = "source/pluginsystem/base/message_loop";

using IoContext = boost::asio::io_context;
using WorkGuard = boost::asio::executor_work_guard<IoContext::executor_type>;

// A handler that throws must not end the process or silently stop its loop.
void run_loop(boost::shared_ptr<IoContext> ios) {
    for (;;) {
        try {
            ios->run();
            return;
        } catch (const std::exception& e) {
            internal_log(PluginSDKLog_Error, "message loop handler exception[%s]", e.what());
        } catch (...) {
            internal_log(PluginSDKLog_Error, "message loop handler exception[unknown]");
        }
    }
}

// One loop as a task runner, for waits that must end when the loop stops:
// asio keeps what is queued on a stopped io_context until the io_context
// goes, which any holder of it may put off for good. The tasks wait here
// instead, and a stop destroys them unrun. Delayed tasks are refused.
class LoopTaskRunner final : public ::base::TaskRunner, public std::enable_shared_from_this<LoopTaskRunner> {
public:
    explicit LoopTaskRunner(boost::shared_ptr<IoContext> ios) : ios_(std::move(ios)) {}

    bool PostDelayedTask(const ::base::Location&, ::base::OnceClosure task, ::base::TimeDelta delay) override {
        if (!delay.is_zero()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return false;
        tasks_.push_back(std::move(task));
        boost::asio::post(*ios_, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->run_next();
        });
        return true;
    }

    bool RunsTasksInCurrentSequence() const override { return ios_->get_executor().running_in_this_thread(); }

    void stop() {
        std::deque<::base::OnceClosure> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        dropped.swap(tasks_);
    }

private:
    void run_next() {
        ::base::OnceClosure task;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        std::move(task).Run();
    }

    const boost::shared_ptr<IoContext> ios_;
    std::mutex mutex_;
    std::deque<::base::OnceClosure> tasks_;
    bool stopped_ = false;
};

struct LoopRecord {
    boost::shared_ptr<IoContext> ios;
    boost::shared_ptr<WorkGuard> work;
    boost::shared_ptr<boost::thread> thread;
    std::shared_ptr<LoopTaskRunner> runner;
};

enum LoopIndex { kTransferLoop = 0, kLogicLoop = 1, kDatabaseLoop = 2, kLoopCount = 3 };

thread_local bool t_log_in_place = false;

// Reports a stop from a loop's own thread. On the logic loop's thread the
// line is delivered in place; on another loop's thread it has no loop left
// and is dropped like any line logged after the stop.
void log_stop_on_own_thread(bool logic_loop) {
    t_log_in_place = logic_loop;
    internal_log(PluginSDKLog_Warning, "messageloop::uninitialize on its own loop thread, join skipped");
    t_log_in_place = false;
}

class MessageLoopManagerImpl : public MessageLoopManager {
public:
    ~MessageLoopManagerImpl() override {
        // Only reached without a stop when the process exits with the loops
        // running: each thread keeps its own io_context alive, so let it go.
        for (auto& loop : loops_) {
            if (loop.ios) loop.ios->stop();
            if (loop.runner) loop.runner->stop();
            if (loop.thread && loop.thread->joinable()) loop.thread->detach();
        }
    }

    boost::shared_ptr<IoContext> get_transfer_ios() override { return get(kTransferLoop); }
    boost::shared_ptr<IoContext> get_logic_ios() override { return get(kLogicLoop); }
    boost::shared_ptr<IoContext> get_database_ios() override { return get(kDatabaseLoop); }

    std::shared_ptr<LoopTaskRunner> runner(LoopIndex index) { return running(index, &LoopRecord::runner); }

    bool start(bool threads_on_first_use) {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (loops_[kTransferLoop].ios) {
            assert_fail(kSourceFile, 20);
            return false;
        }
        if (loops_[kLogicLoop].ios) {
            assert_fail(kSourceFile, 21);
            return false;
        }
        for (auto& loop : loops_) {
            loop.ios = boost::make_shared<IoContext>();
            loop.work = boost::make_shared<WorkGuard>(loop.ios->get_executor());
            loop.runner = std::make_shared<LoopTaskRunner>(loop.ios);
            if (!threads_on_first_use)
                loop.thread = boost::make_shared<boost::thread>(boost::bind(&run_loop, loop.ios));
        }
        return true;
    }

    void stop() {
        LoopRecord loops[kLoopCount];
        {
            boost::lock_guard<boost::mutex> lock(mutex_);
            // No thread starts from here on: it would not be joined.
            stopping_ = true;
            for (int i = 0; i < kLoopCount; ++i) loops[i] = loops_[i];
        }
        const boost::thread::id self = boost::this_thread::get_id();
        for (int i = 0; i < kLoopCount; ++i) {
            LoopRecord& loop = loops[i];
            if (loop.ios) loop.ios->stop();
            // Whoever waits for a task still queued is let go now.
            if (loop.runner) loop.runner->stop();
            if (!loop.thread || !loop.thread->joinable()) continue;
            if (loop.thread->get_id() == self) {
                // Stopping from a handler of this very loop: the loop ends
                // when the handler returns; joining here would deadlock.
                log_stop_on_own_thread(i == kLogicLoop);
                loop.thread->detach();
                continue;
            }
            loop.thread->join();
        }
        boost::lock_guard<boost::mutex> lock(mutex_);
        for (auto& loop : loops_) loop.work.reset();
        for (auto& loop : loops_) loop.runner.reset();
        for (auto& loop : loops_) loop.ios.reset();
        for (auto& loop : loops_) loop.thread.reset();
    }

private:
    boost::shared_ptr<IoContext> get(LoopIndex index) { return running(index, &LoopRecord::ios); }

    // `member` of the loop's record once its thread runs; empty when it has
    // none and none can start.
    template <class T>
    T running(LoopIndex index, T LoopRecord::*member) {
        std::string failure;
        {
            boost::lock_guard<boost::mutex> lock(mutex_);
            if (run_locked(loops_[index], &failure)) return loops_[index].*member;
        }
        report_start_failure(failure);
        return {};
    }

    // False when the loop has no thread and none can start: what would be
    // posted to it is not posted.
    bool run_locked(LoopRecord& loop, std::string* failure) {
        if (!loop.ios || stopping_) return false;
        if (loop.thread) return true;
        try {
            loop.thread = boost::make_shared<boost::thread>(boost::bind(&run_loop, loop.ios));
            return true;
        } catch (const std::exception& e) {
            *failure = e.what();
            return false;
        }
    }

    // Without the mutex: the line itself asks for the logic loop, whose
    // thread may be the one that could not start.
    static void report_start_failure(const std::string& failure) {
        static thread_local bool reporting = false;
        if (failure.empty() || reporting) return;
        reporting = true;
        internal_log(PluginSDKLog_Error, "message loop thread start exception[%s]", failure.c_str());
        reporting = false;
    }

    boost::mutex mutex_;  // guards the records against getters racing a stop
    LoopRecord loops_[kLoopCount];
    bool stopping_ = false;
};

struct ModuleState {
    boost::recursive_mutex mutex;
    int count = 0;
    boost::shared_ptr<MessageLoopManagerImpl> manager;
    bool threads_on_first_use = false;
};

// Never destroyed: loop threads and late callers may still reach it while
// the process's static objects are torn down.
ModuleState& state() {
    static ModuleState* const instance = new ModuleState();
    return *instance;
}

}  // namespace

bool initialize() {
    ModuleState& s = state();
    boost::lock_guard<boost::recursive_mutex> lock(s.mutex);
    if (s.count > 0) {
        ++s.count;
        return true;
    }
    if (s.manager) {
        assert_fail(kSourceFile, 170);
        return false;
    }
    try {
        s.manager = boost::make_shared<MessageLoopManagerImpl>();
        if (!s.manager) {
            assert_fail(kSourceFile, 174);
            return false;
        }
        if (!s.manager->start(s.threads_on_first_use)) {
            internal_log(PluginSDKLog_Error, "g_message_loop_manager->initialize error=%d", 0);
            s.manager.reset();
            return false;
        }
    } catch (const std::exception& e) {
        // Thread or memory exhaustion: stop what was started.
        internal_log(PluginSDKLog_Error, "messageloop::initialize exception[%s]", e.what());
        if (s.manager) s.manager->stop();
        s.manager.reset();
        return false;
    }
    s.count = 1;
    return true;
}

void set_threads_on_first_use(bool on_first_use) {
    ModuleState& s = state();
    boost::lock_guard<boost::recursive_mutex> lock(s.mutex);
    s.threads_on_first_use = on_first_use;
}

void uninitialize() {
    boost::shared_ptr<MessageLoopManagerImpl> manager;
    {
        ModuleState& s = state();
        boost::lock_guard<boost::recursive_mutex> lock(s.mutex);
        if (s.count <= 0) return;  // unpaired stop
        if (--s.count != 0) return;
        manager.swap(s.manager);
    }
    if (manager) manager->stop();
}

boost::shared_ptr<MessageLoopManager> message_loop_manager() {
    ModuleState& s = state();
    boost::lock_guard<boost::recursive_mutex> lock(s.mutex);
    if (s.count <= 0) return boost::shared_ptr<MessageLoopManager>();
    return s.manager;
}

bool post_to_loop_and_wait(Loop loop, std::function<void()> task) {
    std::shared_ptr<LoopTaskRunner> runner;
    {
        ModuleState& s = state();
        boost::lock_guard<boost::recursive_mutex> lock(s.mutex);
        if (s.count <= 0 || !s.manager) return false;
        static constexpr LoopIndex kIndex[] = {kTransferLoop, kLogicLoop, kDatabaseLoop};
        runner = s.manager->runner(kIndex[static_cast<int>(loop)]);
    }
    if (!runner) return false;
    return ::base::PostTaskAndWait(*runner, FROM_HERE, ::base::BindOnce(std::move(task)));
}

bool take_log_in_place() {
    const bool in_place = t_log_in_place;
    t_log_in_place = false;
    return in_place;
}

}  // namespace com::pluginsystem::base::messageloop
