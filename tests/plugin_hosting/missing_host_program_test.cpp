// This program lies in a folder of its own, without KorvaneHost beside it.
#include <gtest/gtest.h>

#include "tests/plugin_hosting/hosting_fixture.h"

namespace {

using namespace qmd_hosting_test;

// No host program next to the library: the load fails with its line and
// starts nothing.
TEST_F(HostingTest, MissingHostProgramFailsTheLoad) {
    ASSERT_EQ(init({p2p_record()}), 0);
    uint64_t address = 7;
    EXPECT_EQ(get_service(&address), 1);
    EXPECT_EQ(address, 7u);
    EXPECT_TRUE(Captured::get().wait_for_log("64 file not exist"));
    EXPECT_EQ(host_pid(), 0);
    EXPECT_EQ(statistics_with("remote_connect_success"), 0u);
}

}  // namespace
