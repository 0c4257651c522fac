// Callbacks: binding shapes, ownership of bound state, weak cancellation.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <boost/make_shared.hpp>

#include "platform/base/callback.h"

namespace {

// Counts live instances so that tests can see when bound state dies.
struct Tracked {
    explicit Tracked(int* live) : live(live) { ++*live; }
    // Declaring the copy constructor suppresses the implicit move, so a move into a callback also
    // lands here and counts. Each construction is thereby matched by one destructor call.
    Tracked(const Tracked& o) : live(o.live) { ++*live; }
    ~Tracked() { --*live; }
    // Points at a counter owned by the test, which must outlive all instances.
    int* live;
};

// Offers the method shapes binding has to cope with: one that changes state, a const one and one
// with a move-only parameter.
struct Counter {
    int value = 0;
    int Add(int n) { return value += n; }
    int Get() const { return value; }
    // Returns void, which suits the weak receiver test: a skipped call would have no value to hand
    // back. `p` must not be null.
    void Take(std::unique_ptr<int> p) { value = *p; }
};

int Multiply(int a, int b) {
    return a * b;
}

TEST(CallbackTest, BindsFreeFunctionsLambdasAndPartialArguments) {
    EXPECT_EQ(6, base::BindOnce(&Multiply, 2).Run(3));
    EXPECT_EQ(6, base::BindOnce(&Multiply, 2, 3).Run());
    // Bound arguments come before those given to Run, hence "n1" and not "1n". Running twice shows
    // that the bound string is not used up.
    auto repeating = base::BindRepeating([](const std::string& a, int b) { return a + std::to_string(b); }, "n");
    EXPECT_EQ("n1", repeating.Run(1));
    EXPECT_EQ("n2", repeating.Run(2));
}

TEST(CallbackTest, BindsMethodsToEveryKindOfReceiver) {
    Counter raw;
    EXPECT_EQ(1, base::BindOnce(&Counter::Add, &raw, 1).Run());
    // `raw` still holds 1 from the line before, so adding 2 gives 3.
    EXPECT_EQ(3, base::BindOnce(&Counter::Add, base::Unretained(&raw), 2).Run());
    auto shared = std::make_shared<Counter>();
    EXPECT_EQ(4, base::BindOnce(&Counter::Add, shared, 4).Run());
    auto boost_shared = boost::make_shared<Counter>();
    EXPECT_EQ(5, base::BindRepeating(&Counter::Add, boost_shared).Run(5));
    // Reads 5 because the previous callback changed this same object and not a copy.
    EXPECT_EQ(5, base::BindRepeating(&Counter::Get, boost_shared).Run());
}

TEST(CallbackTest, OnceMovesBoundArgumentsIn) {
    Counter c;
    base::OnceClosure cb = base::BindOnce(&Counter::Take, &c, std::make_unique<int>(42));
    std::move(cb).Run();
    EXPECT_EQ(42, c.value);
    // Running through an rvalue empties the callback.
    EXPECT_TRUE(cb.is_null());
}

TEST(CallbackTest, SharedReceiverIsKeptAliveByTheCallback) {
    auto shared = std::make_shared<Counter>();
    std::weak_ptr<Counter> watch = shared;
    base::OnceCallback<int(int)> cb = base::BindOnce(&Counter::Add, shared);
    // From here the callback holds the only strong reference.
    shared.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(1, std::move(cb).Run(1));
    // `cb` is still in scope, so it is the run itself that let go of the receiver.
    EXPECT_TRUE(watch.expired());
}

struct WeakCase {
    const char* name;
    bool std_weak;
    bool expire_first;
};

class WeakReceiverTest : public ::testing::TestWithParam<WeakCase> {};

TEST_P(WeakReceiverTest, RunsOnlyWhileTheReceiverLives) {
    const WeakCase& c = GetParam();
    auto std_owner = std::make_shared<Counter>();
    auto boost_owner = boost::make_shared<Counter>();
    // Both kinds of weak pointer are bound into this one type, so the checks below are shared.
    base::OnceCallback<void(std::unique_ptr<int>)> once;
    if (c.std_weak) {
        once = base::BindOnce(&Counter::Take, std::weak_ptr<Counter>(std_owner));
    } else {
        once = base::BindOnce(&Counter::Take, boost::weak_ptr<Counter>(boost_owner));
    }
    // Taken before the owners may be reset, and read only in the branch where they stay alive.
    Counter* target = c.std_weak ? std_owner.get() : boost_owner.get();
    if (c.expire_first) {
        std_owner.reset();
        boost_owner.reset();
        // Has to be asked before Run, which consumes the callback.
        EXPECT_TRUE(once.IsCancelled());
        std::move(once).Run(std::make_unique<int>(7));  // skipped, no crash
    } else {
        EXPECT_FALSE(once.IsCancelled());
        std::move(once).Run(std::make_unique<int>(7));
        EXPECT_EQ(7, target->value);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WeakReceiverTest,
                         ::testing::Values(WeakCase{"StdAlive", true, false}, WeakCase{"StdExpired", true, true},
                                           WeakCase{"BoostAlive", false, false}, WeakCase{"BoostExpired", false, true}),
                         [](const ::testing::TestParamInfo<WeakCase>& info) { return std::string(info.param.name); });

TEST(CallbackTest, DestroyingAnUnrunCallbackDestroysItsBoundState) {
    int live = 0;
    {
        base::OnceClosure once = base::BindOnce([](const Tracked&) {}, Tracked(&live));
        base::RepeatingClosure repeating = base::BindRepeating([](const Tracked&) {}, Tracked(&live));
        // The Tracked temporaries are gone by now, which leaves one bound copy in each callback.
        EXPECT_EQ(2, live);
    }
    EXPECT_EQ(0, live);
}

TEST(CallbackTest, RunningAOnceCallbackReleasesItsState) {
    int live = 0;
    base::OnceClosure once = base::BindOnce([](Tracked) {}, Tracked(&live));
    std::move(once).Run();
    // Checked while `once` is still in scope: the bound copy must die with the run, not with the
    // variable.
    EXPECT_EQ(0, live);
}

TEST(CallbackTest, NullStateAndConversions) {
    base::OnceClosure empty;
    EXPECT_TRUE(empty.is_null());
    EXPECT_FALSE(static_cast<bool>(empty));
    int runs = 0;
    base::RepeatingClosure repeating = base::BindRepeating([](int* n) { ++*n; }, &runs);
    // The conversion copies, so `repeating` stays usable and both runs reach the same counter,
    // giving 2.
    base::OnceClosure once = repeating;  // a repeating callback can be run once
    std::move(once).Run();
    repeating.Run();
    EXPECT_EQ(2, runs);
    base::OnceCallback<void(int, const std::string&)> nothing = base::DoNothing();
    std::move(nothing).Run(1, "ignored");
    // A callback can be bound into another one.
    base::OnceCallback<int(int)> inner = base::BindOnce(&Multiply, 3);
    // The inner callback has 3 bound and receives 4 as its open argument, so the result is 12.
    EXPECT_EQ(12, base::BindOnce(std::move(inner), 4).Run());
}

}  // namespace
