// Starts of plugin hosts requested at once: a start verifies the plugin's
// files and launches its host without the manager's mutex, so that other
// plugins' requests go on meanwhile, while the same plugin's requests wait
// for it. Each test holds one start where it is slow, by a host kind whose
// launch waits at a gate or by a FIFO in the record's file list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/pluginmanager/plugin_factory.h"
#include "solution/hostimpl/p2p_plugin_host.h"
#include "tests/plugin_hosting/hosting_fixture.h"
#include "tests/plugin_hosting/hostile_host.h"
#include "tests/support/process_holdings.h"

namespace {

using namespace qmd_hosting_test;
using com::pluginsystem::plugin::P2pPluginHost;

// A host kind whose launch waits at a gate until the test opens it (or the
// hang guard ends the wait), then starts the hostile host, which stalls.
class HeldLaunchHost : public HostileHostOf<P2pPluginHost> {
public:
    static constexpr int kPluginId = 2101;
    static std::atomic<int> arrived;
    static std::atomic<int> passed;
    static std::atomic<bool> open;
    static std::atomic<int> last_pid;

    void launch_process(const std::string& path, const ::base::CommandLine& command_line,
                        const ::base::LaunchOptions& options) override {
        ++arrived;
        qmd_test::wait_until([] { return open.load(); });
        ++passed;
        HostileHostOf<P2pPluginHost>::launch_process(path, command_line, options);
        last_pid = com::pluginsystem::plugin::PluginHostTestPeer::launched_pid(*this);
    }
};
std::atomic<int> HeldLaunchHost::arrived{0};
std::atomic<int> HeldLaunchHost::passed{0};
std::atomic<bool> HeldLaunchHost::open{false};
std::atomic<int> HeldLaunchHost::last_pid{0};
const auto g_held_launch_host = com::pluginsystem::plugin::PluginFactoryRegistry::register_func(
    HeldLaunchHost::kPluginId, com::pluginsystem::plugin::internal::create_plugin_factory_func<HeldLaunchHost>);

// A plugin without a host kind whose record lists a FIFO: its MD5 check
// blocks in opening it until a writer opens it too (and then fails).
constexpr int kFifoPluginId = 2102;

struct Request {
    int code = -1;
    uint64_t address = 0;
};

// Whether thread `tid` of this process sleeps (on a lock, a condition or a file).
bool thread_sleeps(pid_t tid) {
    std::string stat;
    if (!qmd_test::read_proc_file("/proc/self/task/" + std::to_string(tid) + "/stat", &stat)) return false;
    const size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

class ConcurrentStartTest : public HostingTest {
public:
    void SetUp() override {
        HostingTest::SetUp();
        close_gate();
        HostileHostOf<P2pPluginHost>::behaviour() = qmd_test::kHostileStall;
        fifo_ = dir_.file("res/plugins/p2p/gate.fifo");
    }

    void TearDown() override {
        release();
        HostingTest::TearDown();
        if (writer_ >= 0) ::close(writer_);
        writer_ = -1;
    }

    ptree held_launch_record() {
        ptree record = p2p_record();
        record.put("id", HeldLaunchHost::kPluginId);
        return record;
    }

    ptree fifo_record() {
        ptree record = p2p_record(5, {{"Resource:plugins/p2p/", "gate.fifo"}});
        record.put("id", kFifoPluginId);
        return record;
    }

    static void close_gate() {
        HeldLaunchHost::arrived = 0;
        HeldLaunchHost::passed = 0;
        HeldLaunchHost::open = false;
        HeldLaunchHost::last_pid = 0;
    }

    // Lets every held start go on: the gate opens, and the FIFO has a writer
    // from now on (which a reader blocked in opening it waits for).
    void release() {
        HeldLaunchHost::open = true;
        if (writer_ < 0 && boost::filesystem::exists(fifo_)) writer_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    }

    // A request on a thread of its own, whose id goes to `thread`.
    std::future<Request> request(int plugin_id, std::atomic<pid_t>* thread = nullptr) {
        return std::async(std::launch::async, [this, plugin_id, thread] {
            if (thread) *thread = ::gettid();
            Request request;
            request.code = get_service(&request.address, plugin_id);
            return request;
        });
    }

    template <class Result>
    static bool ready(std::future<Result>& result) {
        return result.wait_for(qmd_test::kHangGuard) == std::future_status::ready;
    }

    // Initialised with the held-launch kind's record alone, and its request
    // (in `held`) waiting at the gate.
    bool start_held(std::future<Request>* held) {
        if (init({held_launch_record()}) != 0) return false;
        manager_ = com::pluginsystem::base::get_plugin_system()->get_host_manager();
        *held = request(HeldLaunchHost::kPluginId);
        return manager_ && qmd_test::wait_until([] { return HeldLaunchHost::arrived == 1; });
    }

    boost::shared_ptr<com::pluginsystem::plugin::PluginHostManager> manager_;
    std::string fifo_;
    int writer_ = -1;
};

// While one plugin's start is held in its MD5 check or its launch, another
// plugin's host starts and answers; the held one then ends as it would have.
TEST_F(ConcurrentStartTest, OnePluginsSlowStartDoesNotHoldUpAnothers) {
    struct Case {
        const char* name;
        int held_plugin;
        int held_code;
        const char* held_log;  // what the held start logs once let go
    };
    const Case cases[] = {
        {"held in its launch", HeldLaunchHost::kPluginId, 0, nullptr},
        {"held in the MD5 check of a listed file", kFifoPluginId, 1, "gate.fifo] md5 fail"},
    };
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        Captured::get().clear();
        journal_.clear();
        close_gate();
        ASSERT_EQ(init({p2p_record(), held_launch_record(), fifo_record()}), 0);
        std::atomic<pid_t> held_thread{0};
        std::future<Request> held = request(c.held_plugin, &held_thread);
        // At the gate, or asleep in opening the FIFO: nothing else on its
        // way waits.
        EXPECT_TRUE(qmd_test::wait_until([&] {
            return c.held_plugin == HeldLaunchHost::kPluginId ? HeldLaunchHost::arrived == 1
                                                              : held_thread != 0 && thread_sleeps(held_thread);
        }));
        // Whether the gate timed out or not, no hang: each start is let go.
        std::future<bool> other = std::async(std::launch::async, [this] { return start_p2p() != nullptr; });
        const bool answered = other.wait_for(qmd_test::kHangGuard) == std::future_status::ready && other.get();
        const bool held_meanwhile =
            HeldLaunchHost::passed == 0 && held.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        release();
        EXPECT_TRUE(answered);
        EXPECT_TRUE(held_meanwhile);
        ASSERT_TRUE(ready(held)) << "hang";
        EXPECT_EQ(held.get().code, c.held_code);
        if (c.held_log) {
            EXPECT_TRUE(Captured::get().wait_for_log(c.held_log));
        } else {
            EXPECT_GT(HeldLaunchHost::last_pid, 0);
        }
        EXPECT_GT(host_pid(), 0);
    }
}

// Requests for a plugin whose start is held wait for it and get its host:
// one launch, one connect, one service for all.
TEST_F(ConcurrentStartTest, RequestsDuringAStartShareItsHost) {
    std::future<Request> first;
    EXPECT_TRUE(start_held(&first));
    constexpr size_t kWaiters = 4;
    std::vector<std::atomic<pid_t>> threads(kWaiters);
    std::vector<std::future<Request>> waiters;
    for (auto& thread : threads) waiters.push_back(request(HeldLaunchHost::kPluginId, &thread));
    // Each asleep, which on its way it can only be in waiting for the start.
    EXPECT_TRUE(qmd_test::wait_until([&] {
        for (const auto& thread : threads)
            if (thread == 0 || !thread_sleeps(thread)) return false;
        return true;
    }));
    release();
    ASSERT_TRUE(ready(first)) << "hang";
    const Request started = first.get();
    ASSERT_EQ(started.code, 0);
    for (auto& waiter : waiters) {
        ASSERT_TRUE(ready(waiter)) << "hang";
        const Request shared = waiter.get();
        EXPECT_EQ(shared.code, 0);
        EXPECT_EQ(shared.address, started.address);
    }
    EXPECT_EQ(HeldLaunchHost::arrived, 1);
    ASSERT_TRUE(Captured::get().wait_for_statistic("op=subprocess2101@#type=remote_connect_success@#count=$1"));
    EXPECT_EQ(statistics_with("remote_connect_start"), 1u);
}

// An unload (as after a loss) or teardown while a start is held in its
// launch, whose connect takes the manager's mutex under the host's own: each
// waits for the start and ends the host it made; teardown refuses the
// request as racing teardown (4). The next request starts a new host.
TEST_F(ConcurrentStartTest, UnloadOrTeardownDuringAStartEndsTheHostItMade) {
    struct Case {
        const char* name;
        bool teardown;
        int held_code;
    };
    const Case cases[] = {{"unload", false, 0}, {"teardown", true, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        Captured::get().clear();
        close_gate();
        std::future<Request> held;
        ASSERT_TRUE(start_held(&held));
        std::atomic<pid_t> acting{0};
        std::future<int> action = std::async(std::launch::async, [&] {
            acting = ::gettid();
            return c.teardown ? plugin_sdk_uninit() : manager_->unload_plugin(HeldLaunchHost::kPluginId);
        });
        if (c.teardown) initialised_ = false;
        // Teardown has begun once a request is refused as racing it (4) rather
        // than as an id 0 (6); an unload sleeps only in waiting for the start.
        uint64_t address = 0;
        EXPECT_TRUE(qmd_test::wait_until([&] {
            return c.teardown ? manager_->get_plugin_service(0, &address) == 4 : acting != 0 && thread_sleeps(acting);
        }));
        release();
        ASSERT_TRUE(ready(held)) << "hang";
        EXPECT_EQ(held.get().code, c.held_code);
        ASSERT_TRUE(ready(action)) << "hang";
        EXPECT_EQ(action.get(), 0);
        const int first = HeldLaunchHost::last_pid;
        ASSERT_GT(first, 0);
        EXPECT_TRUE(process_gone(first));
        if (c.teardown) {
            ASSERT_EQ(init({held_launch_record()}), 0);
            manager_ = com::pluginsystem::base::get_plugin_system()->get_host_manager();
        } else {
            EXPECT_TRUE(Captured::get().wait_for_log("PluginHostManager::unload_plugin plugin[2101] crash count=1"));
        }
        EXPECT_EQ(get_service(&address, HeldLaunchHost::kPluginId), 0);
        EXPECT_GT(HeldLaunchHost::last_pid, 0);
        EXPECT_NE(HeldLaunchHost::last_pid, first);
        EXPECT_EQ(manager_->host_process_id(HeldLaunchHost::kPluginId), HeldLaunchHost::last_pid);
    }
}

}  // namespace
