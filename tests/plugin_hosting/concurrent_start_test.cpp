// Starts of plugin hosts requested at once: a start reads the plugin's
// record, verifies its files and launches its host without the manager's
// mutex, so that other plugins' requests go on meanwhile, while the same
// plugin's requests, its unload, a state update and teardown wait for it.
// Each test holds one start where it is slow: in its record's lookup, whose
// gate the test puts in front of the manager's, or by a host kind whose
// launch waits at a gate. A FIFO in the record's file list holds nothing.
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
using com::pluginsystem::plugin::PluginHostManagerTestPeer;
using com::pluginsystem::plugin::PluginRecordOrigin;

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
// does not open it, and fails.
constexpr int kFifoPluginId = 2102;

struct Request {
    int code = -1;
    uint64_t address = 0;
};

// Where a held start of the held-launch kind's plugin waits.
enum class Hold { kLookup, kLaunch };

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
        lookups_ = 0;
        lookup_arrived_ = 0;
        hold_lookup_ = false;
        disable_later_ = false;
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

    // Lets every held start go on: the gates open, and the FIFO has a writer
    // from now on (which a reader blocked in opening it waits for).
    void release() {
        lookup_open_ = true;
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

    // Initialised with `records`, the manager's lookup behind the test's
    // gate, which counts the lookups of the held-launch kind's record: the
    // next one once `hold_lookup_` is set waits there with its answer; with
    // `disable_later_`, the others find that plugin disabled.
    bool init_gated(const std::vector<ptree>& records) {
        lookup_open_ = false;
        if (init(records) != 0) return false;
        manager_ = com::pluginsystem::base::get_plugin_system()->get_host_manager();
        if (!manager_) return false;
        using Lookup = PluginHostManagerTestPeer::Lookup;
        PluginHostManagerTestPeer::wrap_lookup(*manager_, [this](Lookup lookup) -> Lookup {
            return [this, lookup](int plugin_id, ptree& record, PluginRecordOrigin* origin) {
                const int code = lookup(plugin_id, record, origin);
                if (plugin_id != HeldLaunchHost::kPluginId) return code;
                ++lookups_;
                if (hold_lookup_.exchange(false)) {
                    ++lookup_arrived_;
                    qmd_test::wait_until([this] { return lookup_open_.load(); });
                } else if (disable_later_) {
                    record.put("state", 0);
                }
                return code;
            };
        });
        return true;
    }

    // Initialised with the held-launch kind's record alone, and its request
    // (in `held`) waiting where `hold` says.
    bool start_held(std::future<Request>* held, Hold hold = Hold::kLaunch) {
        if (!init_gated({held_launch_record()})) return false;
        hold_lookup_ = hold == Hold::kLookup;
        *held = request(HeldLaunchHost::kPluginId);
        return qmd_test::wait_until(
            [hold, this] { return (hold == Hold::kLookup ? lookup_arrived_ : HeldLaunchHost::arrived) == 1; });
    }

    void expect_requests_share_a_held_start(Hold hold);

    boost::shared_ptr<com::pluginsystem::plugin::PluginHostManager> manager_;
    std::string fifo_;
    int writer_ = -1;
    std::atomic<bool> hold_lookup_{false};
    std::atomic<bool> disable_later_{false};
    std::atomic<bool> lookup_open_{false};
    std::atomic<int> lookups_{0};
    std::atomic<int> lookup_arrived_{0};
};

// While one plugin's start is held in its record's lookup or its launch,
// another plugin's host starts and answers; the held one then ends as it
// would have.
TEST_F(ConcurrentStartTest, OnePluginsSlowStartDoesNotHoldUpAnothers) {
    struct Case {
        const char* name;
        int held_plugin;
        bool in_lookup;
        int held_code;
        const char* held_log;  // what the held start logs once let go
    };
    const Case cases[] = {
        {"held in the lookup of its record", HeldLaunchHost::kPluginId, true, 0, nullptr},
        {"held in its launch", HeldLaunchHost::kPluginId, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        Captured::get().clear();
        journal_.clear();
        close_gate();
        ASSERT_TRUE(init_gated({p2p_record(), held_launch_record(), fifo_record()}));
        hold_lookup_ = c.in_lookup;
        std::atomic<pid_t> held_thread{0};
        std::future<Request> held = request(c.held_plugin, &held_thread);
        // At a gate, or asleep in opening the FIFO: nothing else on its way
        // waits.
        EXPECT_TRUE(qmd_test::wait_until([&] {
            if (c.in_lookup) return lookup_arrived_ == 1;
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

// A FIFO listed as a plugin's file is not opened for its digest: the start
// fails at once instead of sleeping until someone writes to it, another
// plugin's host starts, and teardown does not wait.
TEST_F(ConcurrentStartTest, FifoInTheFileListFailsTheStartAtOnce) {
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    ASSERT_TRUE(init_gated({p2p_record(), fifo_record()}));
    std::future<Request> fifo = request(kFifoPluginId);
    ASSERT_TRUE(ready(fifo)) << "hang";
    EXPECT_EQ(fifo.get().code, 1);
    EXPECT_TRUE(Captured::get().wait_for_log("gate.fifo] md5 fail"));
    EXPECT_NE(start_p2p(), nullptr);
    std::future<int> uninit = std::async(std::launch::async, [this] { return sdk_.uninit(); });
    ASSERT_TRUE(ready(uninit)) << "hang";
    EXPECT_EQ(uninit.get(), 0);
    initialised_ = false;
}

// Requests for a plugin whose start is held (in its record's lookup or in
// its launch) wait for it and get its host: one lookup, one launch, one
// connect, one service for all.
TEST_F(ConcurrentStartTest, RequestsDuringAStartShareItsHost) {
    for (const Hold hold : {Hold::kLookup, Hold::kLaunch}) {
        SCOPED_TRACE(hold == Hold::kLookup ? "held in the lookup" : "held in the launch");
        TearDown();
        Captured::get().clear();
        close_gate();
        expect_requests_share_a_held_start(hold);
    }
}

void ConcurrentStartTest::expect_requests_share_a_held_start(Hold hold) {
    std::future<Request> first;
    ASSERT_TRUE(start_held(&first, hold));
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
    EXPECT_EQ(lookups_, 1);
    ASSERT_TRUE(Captured::get().wait_for_statistic("op=subprocess2101@#type=remote_connect_success@#count=$1"));
    EXPECT_EQ(statistics_with("remote_connect_start"), 1u);
}

// An unload (as after a loss) or teardown while a start is held, in its
// record's lookup or in its launch (whose connect takes the manager's mutex
// under the host's own): each waits for the start and ends the host it
// made; teardown refuses the request as racing teardown (4), before any
// launch when it came during the lookup. The next request starts a new host.
TEST_F(ConcurrentStartTest, UnloadOrTeardownDuringAStartEndsTheHostItMade) {
    struct Case {
        const char* name;
        Hold hold;
        bool teardown;
        int held_code;
        bool launched;
    };
    const Case cases[] = {
        {"unload during the lookup", Hold::kLookup, false, 0, true},
        {"teardown during the lookup", Hold::kLookup, true, 4, false},
        {"unload during the launch", Hold::kLaunch, false, 0, true},
        {"teardown during the launch", Hold::kLaunch, true, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        Captured::get().clear();
        close_gate();
        std::future<Request> held;
        ASSERT_TRUE(start_held(&held, c.hold));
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
        EXPECT_EQ(action.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        release();
        ASSERT_TRUE(ready(held)) << "hang";
        EXPECT_EQ(held.get().code, c.held_code);
        ASSERT_TRUE(ready(action)) << "hang";
        EXPECT_EQ(action.get(), 0);
        const int first = HeldLaunchHost::last_pid;
        if (c.launched) {
            ASSERT_GT(first, 0);
            EXPECT_TRUE(process_gone(first));
        } else {
            EXPECT_EQ(HeldLaunchHost::arrived, 0);
        }
        if (c.teardown) {
            ASSERT_TRUE(init_gated({held_launch_record()}));
        } else {
            EXPECT_TRUE(Captured::get().wait_for_log("PluginHostManager::unload_plugin plugin[2101] crash count=1"));
        }
        EXPECT_EQ(get_service(&address, HeldLaunchHost::kPluginId), 0);
        EXPECT_GT(HeldLaunchHost::last_pid, 0);
        EXPECT_NE(HeldLaunchHost::last_pid, first);
        EXPECT_EQ(manager_->host_process_id(HeldLaunchHost::kPluginId), HeldLaunchHost::last_pid);
    }
}

// A state update (after a pull) while a request for a plugin is held in its
// record's lookup waits for it: the request loads from the record it read,
// and the update's answer (now disabled) is the one its entry keeps, which
// refuses the load after the next loss.
TEST_F(ConcurrentStartTest, StateUpdateDuringALookupHasTheLastWord) {
    ASSERT_TRUE(init_gated({held_launch_record()}));
    release();
    uint64_t address = 0;
    ASSERT_EQ(get_service(&address, HeldLaunchHost::kPluginId), 0);
    ASSERT_EQ(manager_->unload_plugin(HeldLaunchHost::kPluginId), 0);
    lookup_open_ = false;
    hold_lookup_ = true;
    disable_later_ = true;
    std::future<Request> held = request(HeldLaunchHost::kPluginId);
    ASSERT_TRUE(qmd_test::wait_until([this] { return lookup_arrived_ == 1; }));
    std::atomic<pid_t> updating{0};
    std::future<int> update = std::async(std::launch::async, [&] {
        updating = ::gettid();
        return manager_->update_plugin_state();
    });
    EXPECT_TRUE(qmd_test::wait_until([&] {
        return update.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               (updating != 0 && thread_sleeps(updating));
    }));
    EXPECT_EQ(update.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    release();
    ASSERT_TRUE(ready(held)) << "hang";
    EXPECT_EQ(held.get().code, 0);
    ASSERT_TRUE(ready(update)) << "hang";
    EXPECT_EQ(update.get(), 0);
    EXPECT_EQ(manager_->unload_plugin(HeldLaunchHost::kPluginId), 0);
    EXPECT_EQ(get_service(&address, HeldLaunchHost::kPluginId), 1);
    EXPECT_TRUE(Captured::get().wait_for_statistic("op=SubProcess2101@#type=plugin_disable_module@#count=1"));
}

}  // namespace
