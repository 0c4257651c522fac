// The far end of the two-process bindings test: accepts the invitation,
// takes the task pipe out of the raw "MessagePipe" message on the bootstrap
// pipe, serves p2pServer on it and exits 0 once that connection has closed
// (3 when it never does, 2 on a start-up failure).
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/base/command_line.h"
#include "platform/mojo/bindings/bindings.h"
#include "platform/mojo/core.h"
#include "platform/mojo/invitation.h"
#include "platform/mojo/platform_channel.h"
#include "tests/support/hang_guard.h"
#include "tests/support/ipc_environment.h"
#include "tests/support/mojom/fakes.h"

namespace {

namespace m = com::pluginsystem::plugin::mojom;

// Drops the reply of zorp2p_unit, as a server without its kernel would.
class Server : public qmd_test::FakeP2pServer {
public:
    void zorp2p_unit(zorp2p_unitCallback callback) override { callback.Reset(); }
};

}  // namespace

int main(int argc, char** argv) {
    base::CommandLine::Init(argc, argv);
    qmd_test::IpcEnvironment ipc;
    if (!ipc.started()) return 2;
    mojo::IncomingInvitation invitation = mojo::IncomingInvitation::Accept(
        mojo::PlatformChannel::RecoverPassedEndpointFromCommandLine(*base::CommandLine::ForCurrentProcess()));
    mojo::ScopedMessagePipeHandle bootstrap = invitation.ExtractMessagePipe("lumacor_plugin_pipe1000");
    if (!bootstrap.is_valid()) return 2;

    std::vector<uint8_t> bytes;
    std::vector<mojo::ScopedHandle> handles;
    if (!qmd_test::wait_until([&] {
            return mojo::ReadMessageRaw(bootstrap.get(), &bytes, &handles, MOJO_READ_MESSAGE_FLAG_NONE) ==
                   MOJO_RESULT_OK;
        }))
        return 2;
    if (bytes.size() != 12 || std::memcmp(bytes.data(), "MessagePipe", 12) != 0 || handles.size() != 1) return 2;

    Server server;
    std::atomic<bool> disconnected{false};
    auto receiver = std::make_unique<mojo::Receiver<m::p2pServer>>(&server);
    // Bound and given its handler in one task of the runner it dispatches
    // on: no request can be dispatched, and no drop close the pipe, before
    // the handler is in place.
    std::atomic<bool> bound{false};
    mojo::core::GetIOTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](mojo::Receiver<m::p2pServer>* r, mojo::ScopedHandle pipe, std::atomic<bool>* d,
               std::atomic<bool>* done) {
                r->Bind(mojo::PendingReceiver<m::p2pServer>(mojo::ScopedMessagePipeHandle::From(std::move(pipe))),
                        mojo::core::GetIOTaskRunner());
                r->set_disconnect_handler(base::BindOnce([](std::atomic<bool>* d) { *d = true; }, d));
                *done = true;
            },
            receiver.get(), std::move(handles[0]), &disconnected, &bound));
    if (!qmd_test::wait_until([&] { return bound.load(); })) return 2;
    const int status = qmd_test::wait_until([&] { return disconnected.load(); }) ? 0 : 3;

    std::atomic<bool> reset{false};
    mojo::core::GetIOTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](std::unique_ptr<mojo::Receiver<m::p2pServer>> r, std::atomic<bool>* done) {
                           r.reset();
                           *done = true;
                       },
                       std::move(receiver), &reset));
    qmd_test::wait_until([&] { return reset.load(); });
    return status;
}
