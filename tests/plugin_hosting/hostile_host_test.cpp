// The client against a host program that misbehaves: the hostile host
// (tests/support) runs in place of KorvaneHost under a host kind of its own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/pluginmanager/plugin_host.h"
#include "solution/hostimpl/p2p_plugin_host.h"
#include "tests/plugin_hosting/hosting_fixture.h"
#include "tests/plugin_hosting/hostile_host.h"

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
