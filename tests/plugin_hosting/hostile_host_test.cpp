// The client against a host program that misbehaves: the hostile host
// (tests/support) runs in place of KorvaneHost under a host kind of its own.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/message_loop_manager.h"
#include "framework/pluginmanager/plugin_host.h"
#include "solution/hostimpl/p2p_plugin_host.h"
#include "tests/plugin_hosting/hosting_fixture.h"
#include "tests/plugin_hosting/hostile_host.h"
#include "tests/support/process_holdings.h"

namespace {

using namespace qmd_hosting_test;
using com::pluginsystem::plugin::RestartBackoff;

constexpr int kHostileP2p = 2200;
using HostileP2pHost = HostileHostOf<com::pluginsystem::plugin::P2pPluginHost>;
const bool g_registered = register_hostile_host<com::pluginsystem::plugin::P2pPluginHost>(kHostileP2p);

class HostileHostTest : public HostingTest {
public:
    // The library with one record, of the hostile kind, that does `behaviour`.
    int init_hostile(const char* behaviour) {
        (void)g_registered;
        HostileP2pHost::behaviour() = behaviour;
        ptree record = p2p_record();
        record.put("id", kHostileP2p);
        return init({record});
    }

    size_t restarts() { return statistics_with("op=subprocess2200@#type=task_pipe_disconnet@#count=$1"); }

    // The waits the back-off logged before the restarts, in order.
    std::vector<std::string> restart_waits() {
        const std::string prefix = "PluginHost plugin[2200] task pipe restart in ";
        std::vector<std::string> waits;
        for (const std::string& line : Captured::get().logs()) {
            const size_t at = line.find(prefix);
            if (at != std::string::npos) waits.push_back(line.substr(at + prefix.size()));
        }
        return waits;
    }
};

// Whatever it wrote there before it went, its loss is seen: event 1, once.
TEST_F(HostileHostTest, HostThatWritesOnTheBootstrapPipeAndClosesIsLost) {
    ASSERT_EQ(init_hostile(qmd_test::kHostileWriteBootstrapAndClose), 0);
    uint64_t address = 0;
    ASSERT_EQ(get_service(&address, kHostileP2p), 0);
    ASSERT_TRUE(qmd_test::wait_until([&] { return events_of_type(1) == 1; }));
    EXPECT_EQ(Captured::get().events().back().data, "{\"id\":\"2200\"}\n");
    EXPECT_TRUE(Captured::get().wait_for_log("PluginHost plugin[2200] host wrote on its bootstrap pipe, dropped"));
    EXPECT_TRUE(Captured::get().wait_for_statistic("op=subprocess2200@#type=remote_pipe_disconnect@#count=$1"));
}

// A host that drops every task pipe as it arrives: the restarts back off.
TEST_F(HostileHostTest, TaskPipesDroppedOnArrivalAreReplacedWithGrowingWaits) {
    ASSERT_EQ(init_hostile(qmd_test::kHostileDropTaskPipes), 0);
    uint64_t address = 0;
    ASSERT_EQ(get_service(&address, kHostileP2p), 0);
    // A storm shows as hundreds of restarts long before the fifth wait.
    ASSERT_TRUE(qmd_test::wait_until([&] { return restart_waits().size() >= 4 || restarts() > 100; }));
    EXPECT_LE(restarts(), 5u);
    const std::vector<std::string> waits = restart_waits();
    ASSERT_GE(waits.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 4),
              (std::vector<std::string>{"50 ms", "100 ms", "200 ms", "400 ms"}));
    EXPECT_EQ(events_of_type(1), 0u);
}

// What the host program gets for its task pipe, as it crosses the bootstrap
// pipe: "MessagePipe" with its terminating zero, and the pipe.
TEST_F(HostileHostTest, TaskPipeTravelsAsTwelveBytesAndOneHandle) {
    qmd_test::Journal journal{qmd_test::kHostileJournalVariable};
    ASSERT_EQ(init_hostile(qmd_test::kHostileStall), 0);
    uint64_t address = 0;
    ASSERT_EQ(get_service(&address, kHostileP2p), 0);
    ASSERT_TRUE(journal.wait_for_count("bootstrap ", 1));
    EXPECT_EQ(journal.lines(), std::vector<std::string>{"bootstrap bytes=4d6573736167655069706500 handles=1"});
}

// However the host's exit, a task pipe's restart and the teardown follow one
// another, and whoever reaps the host (the library, or the kernel for a
// client that ignores SIGCHLD), nothing of the host's process group runs
// once uninit has returned: not the child it forked either, deaf to SIGTERM
// and holding the host's pipes.
TEST_F(HostileHostTest, NothingOfTheHostsGroupOutlivesUninitInAnyOrder) {
    // Before the teardown, in order.
    enum class Step {
        kHostExited,      // the host program has exited, its child lives on
        kRestart,         // a task pipe restart has run (or found the host lost)
        kRestartWaiting,  // a restart waits for its back-off
    };
    struct Case {
        const char* name;
        const char* behaviour;
        const char* last_pipe;  // the task pipe on whose arrival the host exits
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"exit, teardown", qmd_test::kHostileForkAndExit, "", {Step::kHostExited}},
        {"teardown of a running host", qmd_test::kHostileForkAndStall, "", {}},
        {"exit, restart, teardown", qmd_test::kHostileForkAndExit, "", {Step::kHostExited, Step::kRestart}},
        {"restart, exit, teardown", qmd_test::kHostileForkAndStall, "2", {Step::kRestart, Step::kHostExited}},
        {"teardown while a restart waits", qmd_test::kHostileForkAndStall, "", {Step::kRestartWaiting}},
        {"exit, teardown while a restart waits",
         qmd_test::kHostileForkAndExit,
         "",
         {Step::kHostExited, Step::kRestartWaiting}},
        {"restart, exit, teardown while a restart waits",
         qmd_test::kHostileForkAndStall,
         "2",
         {Step::kRestart, Step::kHostExited, Step::kRestartWaiting}},
    };
    qmd_test::Journal journal{qmd_test::kHostileJournalVariable};
    for (const bool client_ignores_sigchld : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (client_ignores_sigchld ? ", SIGCHLD ignored" : ""));
            TearDown();
            Captured::get().clear();
            journal.clear();
            const qmd_test::ScopedSignalDisposition sigchld(SIGCHLD, client_ignores_sigchld ? SIG_IGN : SIG_DFL);
            ASSERT_TRUE(sigchld.set());
            HostileP2pHost::switches() = {{qmd_test::kHostilePipesSwitch, c.last_pipe}};
            ASSERT_EQ(init_hostile(c.behaviour), 0);
            uint64_t address = 0;
            ASSERT_EQ(get_service(&address, kHostileP2p), 0);
            auto* host = dynamic_cast<com::pluginsystem::plugin::PluginHost*>(p2p(address));
            ASSERT_NE(host, nullptr);
            const int group = host_pid(kHostileP2p);
            ASSERT_GT(group, 0);
            ASSERT_TRUE(journal.wait_for_count("forked pid=", 1));
            const int child = std::stoi(journal.lines_starting("forked pid=").at(0).substr(11));
            for (const Step step : c.steps) {
                if (step == Step::kHostExited) {
                    ASSERT_TRUE(qmd_test::wait_until([&] { return qmd_test::process_ended(group); }));
                } else if (step == Step::kRestart) {
                    host->on_task_pipe_disconnect();
                    // Once the restart has run: after the loop's earlier work.
                    ASSERT_TRUE(com::pluginsystem::base::messageloop::post_to_loop_and_wait(
                        com::pluginsystem::base::messageloop::Loop::kLogic, [] {}));
                } else {
                    // The first restart goes at once, a later one waits.
                    for (int i = 0; i < 3 && restart_waits().empty(); ++i) host->on_task_pipe_disconnect();
                }
            }
            TearDown();
            const std::vector<int> left = qmd_test::live_group_members(group);
            EXPECT_TRUE(left.empty()) << left.size() << " left, the child " << child
                                      << (qmd_test::process_ended(child) ? " ended" : " among them");
            // Pinned by what is left of it: the group cannot be another's.
            if (!left.empty()) kill(-group, SIGKILL);
        }
    }
    HostileP2pHost::switches().clear();
}

// How long the lost pipe lived → the wait before its replacement.
TEST(RestartBackoffTest, GrowsWhilePipesFailAtOnceAndResetsOnceOneServed) {
    struct Step {
        int64_t lived_ms;
        int wait_ms;
    };
    const Step steps[] = {
        {5, 0},    {5, 50},   {5, 100},  {999, 200}, {5, 400}, {5, 800},   {5, 1600},
        {5, 3200}, {5, 5000}, {5, 5000}, {1000, 0},  {5, 50},  {60000, 0}, {60000, 0},
    };
    RestartBackoff backoff;
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(backoff.next_delay_ms(steps[i].lived_ms), steps[i].wait_ms);
    }
}

}  // namespace
