// An IPC environment per test, and helpers to bind both ends of an
// interface on its IO thread and wait for what crosses the pipe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/post_task_and_wait.h"
#include "platform/mojo/bindings/bindings.h"
#include "platform/mojo/core.h"
#include "tests/support/hang_guard.h"
#include "tests/support/ipc_environment.h"
#include "tests/support/mojom/fakes.h"

namespace qmd_test {

class IpcTest : public testing::Test {
protected:
    void SetUp() override {
        ipc_ = std::make_unique<IpcEnvironment>();
        ASSERT_TRUE(ipc_->started());
    }
    void TearDown() override { ipc_.reset(); }

public:
    scoped_refptr<base::SequencedTaskRunner> io() const { return mojo::core::GetIOTaskRunner(); }

    // Runs fn on the IPC thread and waits until it ran or was dropped.
    void RunOnIO(std::function<void()> fn) {
        base::PostTaskAndWait(*io(), FROM_HERE, base::BindOnce([](std::function<void()> f) { f(); }, std::move(fn)));
    }

private:
    std::unique_ptr<IpcEnvironment> ipc_;
};

// A fake implementation behind a receiver, and a remote to it, both bound
// on the IPC thread and torn down there.
template <typename Interface, typename Impl>
class Binding {
public:
    explicit Binding(IpcTest* test) : test_(test), receiver(&impl) {
        remote.Bind(receiver.BindNewPipeAndPassRemote(test->io()), test->io());
    }
    ~Binding() {
        test_->RunOnIO([this] {
            receiver.reset();
            remote.reset();
        });
    }

    IpcTest* test_;
    Impl impl;
    mojo::Remote<Interface> remote;
    mojo::Receiver<Interface> receiver;
};

// Collects one reply as text.
class TextReply {
public:
    template <typename... A>
    base::OnceCallback<void(A...)> Capture() {
        return base::BindOnce(
            [](TextReply* r, A... args) {
                std::lock_guard<std::mutex> lock(r->mutex_);
                r->text_ = Join(args...);
                r->done_ = true;
            },
            this);
    }
    bool done() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
    bool done_ = false;
};

}  // namespace qmd_test
