/*
 * Builds against the base and Mojo headers and checks which callables base::BindOnce and
 * base::BindRepeating accept: lambdas, and methods bound to raw, shared and weak pointers. Obj is
 * the receiver, and its v shows whether a bound call took effect.
 */
#include <gtest/gtest.h>

#include "platform/base/callback.h"
#include "platform/base/command_line.h"
#include "platform/base/process.h"
#include "platform/base/run_loop.h"
#include "platform/base/single_thread_task_executor.h"
#include "platform/base/strings.h"
#include "platform/base/task_annotator.h"
#include "platform/base/thread.h"
#include "platform/mojo/core.h"
#include "platform/mojo/invitation.h"
#include "platform/mojo/platform_channel.h"
#include "platform/mojo/simple_watcher.h"
#include "platform/mojo/system.h"

TEST(PlatformHeaders, Compile) {
    auto cb = base::BindOnce([](int a, int b) { return a + b; }, 2);
    EXPECT_EQ(5, std::move(cb).Run(3));
}

namespace {
struct Obj {
    int v = 1;
    int Add(int a) { return v + a; }
    void Set(std::unique_ptr<int> p) { v = *p; }
    int Get() const { return v; }
};
}  // namespace

TEST(PlatformHeaders, CallbackShapes) {
    Obj o;
    EXPECT_EQ(3, base::BindOnce(&Obj::Add, &o, 2).Run());
    auto sp = std::make_shared<Obj>();
    base::BindOnce(&Obj::Set, sp, std::make_unique<int>(7)).Run();
    EXPECT_EQ(7, sp->v);
    auto bsp = boost::shared_ptr<Obj>(new Obj);
    EXPECT_EQ(1, base::BindRepeating(&Obj::Get, bsp).Run());
    std::weak_ptr<Obj> wp = sp;
    // Unretained binds the bare pointer without a share in ownership, so sp has to outlive the
    // runs of cb.
    auto cb = base::BindRepeating([](Obj* p, int a) { p->v = a; }, base::Unretained(sp.get()));
    cb.Run(4);
    cb.Run(5);
    EXPECT_EQ(5, sp->v);
    base::OnceClosure c = base::BindOnce(&Obj::Set, wp, std::make_unique<int>(9));
    // sp is the last owner, so this expires wp: c now reports itself cancelled, and running it
    // calls nothing on the dead object.
    sp.reset();
    EXPECT_TRUE(c.IsCancelled());
    std::move(c).Run();
    base::OnceCallback<void(int)> n = base::DoNothing();
    std::move(n).Run(1);
    base::RepeatingCallback<void(int)> r = base::BindRepeating([](int) {});
    base::OnceCallback<void(int)> ro = r;
    std::move(ro).Run(2);
}
