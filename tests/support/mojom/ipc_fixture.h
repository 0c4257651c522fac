// An IPC thread and IPC support per test, and helpers to bind both ends of
// an interface on it and wait for what crosses the pipe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/post_task_and_wait.h"
#include "platform/base/thread.h"
#include "platform/mojo/bindings/bindings.h"
#include "platform/mojo/core.h"
#include "tests/support/mojom/fakes.h"

namespace qmd_test {

// Polls until pred holds; the limit only guards against a hang.
inline bool WaitUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class IpcTest : public testing::Test {
 protected:
  void SetUp() override {
    mojo::core::Init();
    io_thread_ = std::make_unique<base::Thread>("test_ipc");
    ASSERT_TRUE(io_thread_->StartWithOptions(base::Thread::Options(base::MessagePumpType::IO, 0)));
    ipc_ = std::make_unique<mojo::core::ScopedIPCSupport>(io_thread_->task_runner(),
                                                         mojo::core::ScopedIPCSupport::ShutdownPolicy::FAST);
  }
  void TearDown() override {
    ipc_.reset();
    io_thread_->Stop();
  }

 public:
  scoped_refptr<base::SequencedTaskRunner> io() const { return mojo::core::GetIOTaskRunner(); }

  // Runs fn on the IPC thread and waits until it ran or was dropped.
  void RunOnIO(std::function<void()> fn) {
    base::PostTaskAndWait(*io(), FROM_HERE,
                          base::BindOnce([](std::function<void()> f) { f(); }, std::move(fn)));
  }

 private:
  std::unique_ptr<base::Thread> io_thread_;
  std::unique_ptr<mojo::core::ScopedIPCSupport> ipc_;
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
class Reply {
 public:
  template <typename... A>
  base::OnceCallback<void(A...)> Capture() {
    return base::BindOnce(
        [](Reply* r, A... args) {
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
