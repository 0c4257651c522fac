/*
 * Checks how SafeRefcountObject creates, initializes, hands out and tears down the object it
 * holds. The holder constructs that object itself, so a test can't pass counters in; the test
 * types write to the global g_tally instead, and the fixture resets it before each test. Tests set
 * the result or exception for initialize beforehand, drive the holder, then read the counts. A
 * separate global holder lets an object look itself up while it is being initialized and
 * uninitialized.
 */
#include "base/safe_refcount_object.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

using com::pluginsystem::base::SafeRefcountObject;

// Records what the holder does to the objects it creates.
struct Tally {
    int created = 0;
    int initialized = 0;
    int uninitialized = 0;
    int destroyed = 0;
    // This field and the next are inputs that steer Tracked::initialize; the others record what
    // happened.
    int init_result = 0;
    bool init_throws = false;
    std::string last_arg;
};
Tally g_tally;

struct Tracked {
    Tracked() { ++g_tally.created; }
    ~Tracked() { ++g_tally.destroyed; }
    int initialize(const char* arg) {
        ++g_tally.initialized;
        // The marker keeps a null argument apart from an empty one.
        g_tally.last_arg = arg ? arg : "<null>";
        if (g_tally.init_throws) throw std::runtime_error("boom");
        return g_tally.init_result;
    }
    void uninitialize() { ++g_tally.uninitialized; }
};

// Building a std::string from a null pointer is undefined, so a holder of this type has to replace
// null before the call.
struct TakesString {
    int initialize(const std::string& arg) {
        g_tally.last_arg = arg;
        return 0;
    }
    void uninitialize() {}
};

class SafeRefcountObjectTest : public ::testing::Test {
protected:
    // The previous test's fixture and its holder are gone by now, so their destructions can't add
    // to the fresh counts.
    void SetUp() override { g_tally = Tally(); }
    SafeRefcountObject<Tracked> holder_;
};

TEST_F(SafeRefcountObjectTest, SecondInitializeDoesNotCountAndFirstUninitializeTearsDown) {
    EXPECT_EQ(holder_.initialize("a"), PluginSDK_Succeed);
    EXPECT_EQ(holder_.initialize("b"), PluginSDK_Succeed);
    // Two initialize calls still count as 1, which is why the single uninitialize below is enough
    // to empty the holder.
    EXPECT_EQ(holder_.count(), 1);
    EXPECT_EQ(g_tally.created, 1);
    EXPECT_EQ(g_tally.last_arg, "a");

    holder_.uninitialize();
    EXPECT_FALSE(holder_.get_object());
    EXPECT_EQ(g_tally.uninitialized, 1);
    EXPECT_EQ(g_tally.destroyed, 1);
}

TEST_F(SafeRefcountObjectTest, UnpairedUninitializeLeavesALaterInitializeWorking) {
    holder_.uninitialize();
    // Were the count to fall to -1 here, the initialize below would bring it to 0 instead of 1.
    EXPECT_EQ(holder_.count(), 0);
    EXPECT_EQ(g_tally.uninitialized, 0);

    EXPECT_EQ(holder_.initialize(nullptr), PluginSDK_Succeed);
    EXPECT_TRUE(holder_.get_object());
    EXPECT_EQ(holder_.count(), 1);
}

TEST_F(SafeRefcountObjectTest, UninitializeWaitsForTheLastReference) {
    ASSERT_EQ(holder_.initialize(""), PluginSDK_Succeed);
    auto kept = holder_.get_object();
    holder_.uninitialize();
    // The object's uninitialize runs at once even though kept still refers to it; it is the
    // destructor that waits for kept.reset().
    EXPECT_EQ(g_tally.uninitialized, 1);
    EXPECT_EQ(g_tally.destroyed, 0);
    kept.reset();
    EXPECT_EQ(g_tally.destroyed, 1);
}

struct FailureCase {
    const char* name;
    int init_result;
    bool init_throws;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class SafeRefcountObjectFailureTest : public SafeRefcountObjectTest,
                                      public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SafeRefcountObjectFailureTest, FailedInitializeReturns4AndLeavesTheHolderEmpty) {
    g_tally.init_result = GetParam().init_result;
    g_tally.init_throws = GetParam().init_throws;

    EXPECT_EQ(holder_.initialize("x"), PluginSDK_Error_Not_Init);
    EXPECT_FALSE(holder_.get_object());
    EXPECT_EQ(holder_.count(), 0);
    // An object whose initialize failed is destroyed without uninitialize being called on it.
    EXPECT_EQ(g_tally.uninitialized, 0);
    EXPECT_EQ(g_tally.destroyed, 1);

    // Nothing is left behind that would stop the next attempt.
    g_tally.init_result = 0;
    g_tally.init_throws = false;
    EXPECT_EQ(holder_.initialize("y"), PluginSDK_Succeed);
    EXPECT_TRUE(holder_.get_object());
}

// Different codes and an exception must come back as the same error. The last row has result 0, so
// there the exception alone makes the attempt fail.
INSTANTIATE_TEST_SUITE_P(Cases, SafeRefcountObjectFailureTest,
                         ::testing::Values(FailureCase{"Failed", 1, false}, FailureCase{"Param", 6, false},
                                           FailureCase{"Unavailable", 1000, false}, FailureCase{"Throws", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SafeRefcountObjectTest, FailedInitializeIsLogged) {
    qmd_test::LogCapture capture;
    g_tally.init_result = 7;
    holder_.initialize("x");
    // The log line carries the object's own code, which the fixed error returned to the caller
    // doesn't show.
    EXPECT_EQ(capture.sync_texts(), std::vector<std::string>{"initialize error=7"});
}

// The holder stays reachable from inside T::initialize on the same thread.
SafeRefcountObject<struct Reentrant> g_reentrant_holder;
bool g_saw_itself = false;

struct Reentrant {
    int initialize(const char*) {
        // This would be false if the holder published the object only after initialize, and would
        // hang if it kept a non-recursive lock across the call.
        g_saw_itself = g_reentrant_holder.get_object().get() == this;
        return 0;
    }
    // By the time the object is told to shut down, the holder has already stopped handing it out.
    void uninitialize() { EXPECT_FALSE(g_reentrant_holder.get_object()); }
};

TEST(SafeRefcountObjectReentryTest, AccessorInsideInitializeSeesTheNewObject) {
    ASSERT_EQ(g_reentrant_holder.initialize(nullptr), PluginSDK_Succeed);
    EXPECT_TRUE(g_saw_itself);
    g_reentrant_holder.uninitialize();
}

TEST(SafeRefcountObjectStringTest, NullArgumentReachesAStringInitializeAsEmpty) {
    g_tally = Tally();
    // A value other than empty, so that the check for "" proves initialize ran.
    g_tally.last_arg = "unset";
    SafeRefcountObject<TakesString> holder;
    EXPECT_EQ(holder.initialize(nullptr), PluginSDK_Succeed);
    EXPECT_EQ(g_tally.last_arg, "");
    EXPECT_EQ(holder.initialize("ignored"), PluginSDK_Succeed);
    EXPECT_EQ(g_tally.last_arg, "");
}

}  // namespace
