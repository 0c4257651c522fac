// The far end of the two-process bindings test: accepts the invitation,
// takes the task pipe out of the raw "MessagePipe" message on the bootstrap
// pipe, serves p2pServer on it and exits 0 once that connection has closed
// (3 when it never does, 2 on a start-up failure).
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base/command_line.h"
#include "platform/base/thread.h"
#include "platform/mojo/bindings/bindings.h"
#include "platform/mojo/core.h"
#include "platform/mojo/invitation.h"
#include "platform/mojo/platform_channel.h"
#include "tests/support/mojom/fakes.h"

namespace {

namespace m = com::pluginsystem::plugin::mojom;

// Drops the reply of zorp2p_unit, as a server without its kernel would.
class Server : public qmd_test::FakeP2pServer {
 public:
  void zorp2p_unit(zorp2p_unitCallback callback) override { callback.Reset(); }
};

bool WaitFor(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  base::CommandLine::Init(argc, argv);
  mojo::core::Init();
  base::Thread io("child_ipc");
  if (!io.StartWithOptions(base::Thread::Options(base::MessagePumpType::IO, 0))) return 2;
  int status = 0;
  {
    mojo::core::ScopedIPCSupport ipc(io.task_runner(), mojo::core::ScopedIPCSupport::ShutdownPolicy::FAST);
    mojo::IncomingInvitation invitation = mojo::IncomingInvitation::Accept(
        mojo::PlatformChannel::RecoverPassedEndpointFromCommandLine(*base::CommandLine::ForCurrentProcess()));
    mojo::ScopedMessagePipeHandle bootstrap = invitation.ExtractMessagePipe("lumacor_plugin_pipe1000");
    if (!bootstrap.is_valid()) return 2;

    std::vector<uint8_t> bytes;
    std::vector<mojo::ScopedHandle> handles;
    if (!WaitFor([&] {
          return mojo::ReadMessageRaw(bootstrap.get(), &bytes, &handles, MOJO_READ_MESSAGE_FLAG_NONE) ==
                 MOJO_RESULT_OK;
        }))
      return 2;
    if (bytes.size() != 12 || std::memcmp(bytes.data(), "MessagePipe", 12) != 0 || handles.size() != 1) return 2;

    Server server;
    std::atomic<bool> disconnected{false};
    auto receiver = std::make_unique<mojo::Receiver<m::p2pServer>>(&server);
    receiver->Bind(mojo::PendingReceiver<m::p2pServer>(mojo::ScopedMessagePipeHandle::From(std::move(handles[0]))),
                   mojo::core::GetIOTaskRunner());
    receiver->set_disconnect_handler(base::BindOnce([](std::atomic<bool>* d) { *d = true; }, &disconnected));
    status = WaitFor([&] { return disconnected.load(); }) ? 0 : 3;

    std::atomic<bool> reset{false};
    mojo::core::GetIOTaskRunner()->PostTask(FROM_HERE, base::BindOnce(
                                                           [](std::unique_ptr<mojo::Receiver<m::p2pServer>> r,
                                                              std::atomic<bool>* done) {
                                                             r.reset();
                                                             *done = true;
                                                           },
                                                           std::move(receiver), &reset));
    WaitFor([&] { return reset.load(); });
  }
  io.Stop();
  return status;
}
