// The connection rules of remotes and receivers: when a connection closes,
// which disconnect handlers run, what happens to replies in flight, and use
// from several threads.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mojom/fakes.h"
#include "tests/support/mojom/ipc_fixture.h"
#include "tests/support/mojom/test_util.h"
#include "tests/support/mojom/vectors.h"
#include "tests/support/process_holdings.h"

namespace qmd_test {
namespace {

using BindingsTest = IpcTest;

// The closure keeps a bare pointer, so the counter has to outlive the connection the handler is
// set on.
base::OnceClosure Count(std::atomic<int>* n) {
    return base::BindOnce([](std::atomic<int>* c) { ++*c; }, n);
}

// Reads the raw end of a pipe until the bindings' end is seen closed.
bool PeerClosed(const mojo::ScopedMessagePipeHandle& pipe) {
    // Messages still queued are read and thrown away. The failed precondition appears only once
    // the queue is empty and the other end is closed; an open but empty pipe gives a different
    // result, so polling goes on.
    return wait_until([&] {
        std::vector<uint8_t> bytes;
        return mojo::ReadMessageRaw(pipe.get(), &bytes, nullptr, MOJO_READ_MESSAGE_FLAG_NONE) ==
               MOJO_RESULT_FAILED_PRECONDITION;
    });
}

// Returns void because the ASSERT macros need it; a failed write ends this helper but not the
// calling test.
void WriteRaw(const mojo::ScopedMessagePipeHandle& pipe, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(mojo::WriteMessageRaw(pipe.get(), bytes.data(), bytes.size(), nullptr, 0, MOJO_WRITE_MESSAGE_FLAG_NONE),
              MOJO_RESULT_OK);
}

TEST_F(BindingsTest, PeerCloseRunsTheHandlerOnceAndResetRunsNone) {
    Binding<m::AsrServer, FakeAsrServer> b(this);
    std::atomic<int> remote_handler{0}, receiver_handler{0};
    b.remote.set_disconnect_handler(Count(&remote_handler));
    b.receiver.set_disconnect_handler(Count(&receiver_handler));
    RunOnIO([&] { b.remote.reset(); });
    ASSERT_TRUE(wait_until([&] { return receiver_handler == 1; }));
    // An empty task has to take its turn behind work already queued on the IPC thread, so a
    // wrongly scheduled handler would have run before the checks.
    RunOnIO([] {});
    EXPECT_EQ(remote_handler, 0) << "reset never runs its own handler";
    EXPECT_EQ(receiver_handler, 1);
    EXPECT_FALSE(b.remote.is_bound());
    EXPECT_TRUE(b.receiver.is_bound()) << "a failed receiver stays bound until reset";
}

TEST_F(BindingsTest, HandlerMayRebindItsOwnRemote) {
    Binding<m::AsrServer, FakeAsrServer> first(this);
    FakeAsrServer second_impl;
    mojo::Receiver<m::AsrServer> second(&second_impl);
    // The replacement pipe is prepared in advance, so the handler only has to move it into the
    // remote.
    mojo::PendingRemote<m::AsrServer> spare = second.BindNewPipeAndPassRemote(io());
    std::atomic<bool> rebound{false};
    first.remote.set_disconnect_handler(base::BindOnce(
        [](mojo::Remote<m::AsrServer>* remote, mojo::PendingRemote<m::AsrServer>* next,
           scoped_refptr<base::SequencedTaskRunner> runner, std::atomic<bool>* done) {
            // Runs while the remote is reporting the loss of its old pipe. Bind is called without
            // a reset first, so the remote must already have let go of the old connection when it
            // runs the handler.
            remote->Bind(std::move(*next), runner);
            *done = true;
        },
        &first.remote, &spare, io(), &rebound));
    RunOnIO([&] { first.receiver.reset(); });
    ASSERT_TRUE(wait_until([&] { return rebound.load(); }));
    EXPECT_TRUE(first.remote.is_connected());
    TextReply reply;
    first.remote->asr_start_recognition("again", reply.Capture<int32_t>());
    ASSERT_TRUE(wait_until([&] { return reply.done(); }));
    // The fake answers with the length of the text, 5 for "again"; the log below confirms that the
    // call reached the second implementation.
    EXPECT_EQ(reply.text(), "5");
    EXPECT_EQ(second_impl.log.Take(), std::vector<std::string>{"asr_start_recognition(\"again\")"});
    RunOnIO([&] { second.reset(); });
}

TEST_F(BindingsTest, InvalidRequestClosesBothEnds) {
    FakeP2pServer impl;
    mojo::Receiver<m::p2pServer> receiver(&impl);
    mojo::MessagePipe pipe;
    std::atomic<int> handler{0};
    receiver.Bind(mojo::PendingReceiver<m::p2pServer>(std::move(pipe.handle0)), io());
    receiver.set_disconnect_handler(Count(&handler));
    std::vector<uint8_t> bad = Hex(kP2pInitRequest);
    // Skips the 24 byte message header and the 8 byte header of the parameter struct to reach the
    // first field. The rest of the message stays valid, so this field alone causes the rejection.
    bad[24 + 8] = 0;  // null config
    WriteRaw(pipe.handle1, bad);
    EXPECT_TRUE(PeerClosed(pipe.handle1));
    ASSERT_TRUE(wait_until([&] { return handler == 1; }));
    EXPECT_EQ(impl.log.size(), 0u) << "the implementation never sees a rejected message";
    RunOnIO([&] { receiver.reset(); });
}

TEST_F(BindingsTest, RequestTheDispatcherRefusesClosesBothEnds) {
    mojo::Receiver<m::AsrServer> receiver(nullptr);  // a stub without implementation refuses everything
    mojo::Remote<m::AsrServer> remote(receiver.BindNewPipeAndPassRemote(io()), io());
    std::atomic<int> remote_handler{0}, receiver_handler{0}, dropped{0};
    remote.set_disconnect_handler(Count(&remote_handler));
    receiver.set_disconnect_handler(Count(&receiver_handler));
    // The callback itself does nothing; the DropMark bound into it tells the test when it is
    // destroyed.
    remote->asr_init(base::BindOnce([](DropMark, int32_t) {}, DropMark(&dropped)));
    // The three effects may come in different orders on different threads, so they are awaited
    // together.
    ASSERT_TRUE(wait_until([&] { return remote_handler == 1 && receiver_handler == 1 && dropped == 1; }));
    RunOnIO([&] {
        remote.reset();
        receiver.reset();
    });
}

// A reply nobody asked for: the remote closes and drops what it waited for.
TEST_F(BindingsTest, ReplyWithUnknownRequestIdClosesTheRemote) {
    mojo::MessagePipe pipe;
    mojo::Remote<m::AsrServer> remote(mojo::PendingRemote<m::AsrServer>(std::move(pipe.handle0), 0), io());
    std::atomic<int> handler{0}, dropped{0};
    remote.set_disconnect_handler(Count(&handler));
    remote->asr_uninit(base::BindOnce([](DropMark, int32_t) {}, DropMark(&dropped)));
    std::vector<uint8_t> request;
    ASSERT_TRUE(wait_until([&] {
        return mojo::ReadMessageRaw(pipe.handle1.get(), &request, nullptr, MOJO_READ_MESSAGE_FLAG_NONE) ==
               MOJO_RESULT_OK;
    }));
    // The header is 32 bytes long and keeps the request id in its last eight, which are filled in
    // below. The 16 byte body has its own size and version, then the value 5. Apart from the id
    // this is a proper reply.
    std::vector<uint8_t> reply =
        Hex("20000000 01000000 00000000 08d84423 02000000 00000000 00000000 00000000"
            "10000000 00000000 05000000 00000000");
    uint64_t request_id;
    std::memcpy(&request_id, &request[24], 8);
    // One request is outstanding, so its id plus 100 matches nothing.
    const uint64_t wrong = request_id + 100;
    std::memcpy(&reply[24], &wrong, 8);
    WriteRaw(pipe.handle1, reply);
    ASSERT_TRUE(wait_until([&] { return handler == 1 && dropped == 1; }));
    EXPECT_FALSE(remote.is_connected());
    EXPECT_TRUE(PeerClosed(pipe.handle1));
    RunOnIO([&] { remote.reset(); });
}

TEST_F(BindingsTest, ResettingARemoteDropsPendingRepliesWithoutTheHandler) {
    Binding<m::AsrServer, FakeAsrServer> b(this);
    // Makes the fake keep the reply callback instead of running it, so the request stays
    // unanswered until the test decides.
    b.impl.auto_reply = false;
    std::atomic<int> handler{0}, dropped{0};
    b.remote.set_disconnect_handler(Count(&handler));
    b.remote->asr_init(base::BindOnce([](DropMark, int32_t) {}, DropMark(&dropped)));
    ASSERT_TRUE(wait_until([&] { return b.impl.log.size() == 1; }));
    b.remote.reset();  // from this thread, not the IPC thread
    // Checked without waiting: reset has to drop the pending callbacks before it returns, even
    // when called off the IPC thread.
    EXPECT_EQ(dropped, 1);
    RunOnIO([&] { std::move(b.impl.init_cb).Run(1); });  // answered into a closed pipe
    RunOnIO([] {});
    EXPECT_EQ(handler, 0);
}

// Plugin libraries answer from threads of their own.
TEST_F(BindingsTest, ResponderRunsFromAnotherThread) {
    Binding<m::AsrServer, FakeAsrServer> b(this);
    b.impl.auto_reply = false;
    TextReply reply;
    b.remote->asr_stop_recognition(reply.Capture<int32_t>());
    ASSERT_TRUE(wait_until([&] { return b.impl.log.size() == 1; }));
    m::AsrServer::asr_stop_recognitionCallback callback;
    // Taken on the IPC thread so that the move comes after the call that stored the callback. The
    // log entry alone doesn't show that the fake had finished with it.
    RunOnIO([&] { callback = std::move(b.impl.stop_cb); });
    std::thread([&] { std::move(callback).Run(77); }).join();
    ASSERT_TRUE(wait_until([&] { return reply.done(); }));
    EXPECT_EQ(reply.text(), "77");
    EXPECT_TRUE(b.remote.is_connected());
}

TEST_F(BindingsTest, ResponderDroppedOnAnotherThreadClosesBothEnds) {
    Binding<m::AsrServer, FakeAsrServer> b(this);
    b.impl.auto_reply = false;
    std::atomic<int> remote_handler{0}, receiver_handler{0}, dropped{0};
    b.remote.set_disconnect_handler(Count(&remote_handler));
    b.receiver.set_disconnect_handler(Count(&receiver_handler));
    b.remote->asr_init(base::BindOnce([](DropMark, int32_t) {}, DropMark(&dropped)));
    ASSERT_TRUE(wait_until([&] { return b.impl.log.size() == 1; }));
    m::AsrServer::asr_initCallback callback;
    RunOnIO([&] { callback = std::move(b.impl.init_cb); });
    // Destroying the responder unrun means the request can never be answered. Both ends must
    // close, or the caller would wait forever on a connection that looks alive.
    std::thread([cb = std::move(callback)]() mutable { cb.Reset(); }).join();
    ASSERT_TRUE(wait_until([&] { return remote_handler == 1 && receiver_handler == 1 && dropped == 1; }));
}

// A reply still owed when the receiver moves to a new pipe is discarded,
// never sent on the new one, and does not break it.
TEST_F(BindingsTest, LateReplyAfterRebindGoesNowhere) {
    Binding<m::AsrServer, FakeAsrServer> b(this);
    b.impl.auto_reply = false;
    b.remote->asr_init(base::DoNothing());
    ASSERT_TRUE(wait_until([&] { return b.impl.log.size() == 1; }));
    // Done in one task, so no other work on the IPC thread can run between the resets and the new
    // binding.
    RunOnIO([&] {
        b.receiver.reset();
        b.remote.reset();
        b.remote.Bind(b.receiver.BindNewPipeAndPassRemote(io()), io());
    });
    RunOnIO([&] { b.impl.init_cb.Reset(); });  // dropped unrun, on the old connection
    b.impl.auto_reply = true;
    TextReply reply;
    b.remote->asr_uninit(reply.Capture<int32_t>());
    ASSERT_TRUE(wait_until([&] { return reply.done(); }));
    EXPECT_EQ(reply.text(), "22");
    EXPECT_TRUE(b.remote.is_connected());
}

TEST_F(BindingsTest, SendsFromManyThreadsAllArriveInOrderPerThread) {
    Binding<m::p2pServer, FakeP2pServer> b(this);
    constexpr int kThreads = 8, kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // This call has no reply, so the log of the implementation is the evidence that it
            // arrived.
            for (int i = 0; i < kPerThread; ++i) b.remote->zorp2p_set_param(t, std::to_string(i));
        });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(wait_until([&] { return b.impl.log.size() == kThreads * kPerThread; }));
    // Holds the next number expected from each thread. Calls of different threads may interleave
    // freely, but those of thread 3 have to appear as 0, 1, 2 and so on; a lost, repeated or
    // swapped call breaks the sequence.
    std::vector<int> next(kThreads, 0);
    for (const std::string& call : b.impl.log.Take()) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(call.c_str(), "zorp2p_set_param(%d,\"%d\")", &t, &i), 2) << call;
        EXPECT_EQ(i, next[t]++) << "thread " << t;
    }
}

// A paused receiver dispatches nothing (the requests wait in the pipe);
// resumed, it dispatches them all in order, and then sees its peer's close.
TEST_F(BindingsTest, PausedReceiverLeavesRequestsInThePipeUntilResumed) {
    Binding<m::p2pServer, FakeP2pServer> b(this);
    std::atomic<int> lost{0};
    b.receiver.set_disconnect_handler(Count(&lost));
    b.remote->zorp2p_set_param(0, "before");
    ASSERT_TRUE(wait_until([&] { return b.impl.log.size() == 1; }));
    b.receiver.Pause();
    constexpr int kRequests = 300;
    for (int i = 0; i < kRequests; ++i) b.remote->zorp2p_set_param(1, std::to_string(i));
    // Gives the IPC thread a turn, in which an unpaused receiver could have dispatched. Without it
    // the check below could pass just because nothing had run yet.
    RunOnIO([] {});
    EXPECT_EQ(b.impl.log.size(), 1u) << "nothing dispatched while paused";
    b.receiver.Resume();
    ASSERT_TRUE(wait_until([&] { return b.impl.log.size() == kRequests + 1; }));
    const std::vector<std::string> calls = b.impl.log.Take();
    // Entry 0 is the call made before the pause, so request i is found at i + 1.
    for (int i = 0; i < kRequests; ++i)
        EXPECT_EQ(calls[static_cast<size_t>(i) + 1], "zorp2p_set_param(1,\"" + std::to_string(i) + "\")");
    RunOnIO([&] { b.remote.reset(); });
    EXPECT_TRUE(wait_until([&] { return lost == 1; }));
}

// Another thread keeps calling while both ends are reset and rebound.
TEST_F(BindingsTest, ResetAndRebindRaceWithSends) {
    FakeP2pServer impl;
    mojo::Receiver<m::p2pServer> receiver(&impl);
    mojo::Remote<m::p2pServer> remote(receiver.BindNewPipeAndPassRemote(io()), io());
    std::atomic<bool> stop{false};
    std::atomic<int> replies{0};
    // Sends without coordinating with the loop below, so calls can meet a remote that is bound,
    // reset or in between; those that hit a gap may be lost, and the test doesn't count them.
    std::thread sender([&] {
        while (!stop) {
            remote->zorp2p_set_speed_limit(1);
            remote->zorp2p_unit(base::BindOnce([](std::atomic<int>* n, int32_t) { ++*n; }, &replies));
        }
    });
    for (int i = 0; i < 50; ++i) {
        // Both from the IPC thread and from this one.
        if (i % 2)
            RunOnIO([&] { receiver.reset(); });
        else
            receiver.reset();
        remote.reset();
        remote.Bind(receiver.BindNewPipeAndPassRemote(io()), io());
    }
    // A reply from any of the rounds is enough. Waiting for it before stopping shows that the
    // sender got calls through and wasn't just talking to closed pipes.
    ASSERT_TRUE(wait_until([&] { return replies > 0; }));
    stop = true;
    // The sender uses the remote and points at replies, so it has to end before the final resets
    // and the end of the test.
    sender.join();
    RunOnIO([&] {
        receiver.reset();
        remote.reset();
    });
}

TEST_F(BindingsTest, MessagePastThePipeLimitIsRefusedAtTheSender) {
    Binding<m::AsrServer, FakeAsrServer> b(this);
    std::atomic<int> dropped{0};
    // The text alone is as large as the limit, so with the headers around it the message is too
    // large.
    const std::string huge(mojo::core::GetConfiguration().max_message_num_bytes, 'x');
    b.remote->asr_start_recognition(huge, base::BindOnce([](DropMark, int32_t) {}, DropMark(&dropped)));
    EXPECT_EQ(dropped, 1) << "the reply callback of an unsent request is dropped";
    TextReply reply;
    b.remote->asr_start_recognition("ok", reply.Capture<int32_t>());
    ASSERT_TRUE(wait_until([&] { return reply.done(); }));
    // The fake answers with the text length, 2 for "ok". The log below has just this call, so the
    // large one never reached the implementation.
    EXPECT_EQ(reply.text(), "2") << "the connection is untouched";
    EXPECT_EQ(b.impl.log.Take(), std::vector<std::string>{"asr_start_recognition(\"ok\")"});
}

// A reply that cannot be sent counts as dropped: the caller is not left
// waiting on a connection that will never answer.
TEST_F(BindingsTest, ReplyPastThePipeLimitClosesTheConnection) {
    Binding<m::p2pServer, FakeP2pServer> b(this);
    b.impl.auto_reply = false;
    std::atomic<int> handler{0}, dropped{0};
    b.remote.set_disconnect_handler(Count(&handler));
    b.remote->zorp2p_get_sdk_version(base::BindOnce([](DropMark, const std::string&) {}, DropMark(&dropped)));
    ASSERT_TRUE(wait_until([&] { return b.impl.log.size() == 1; }));
    RunOnIO([&] {
        // Again the payload equals the limit and the headers push it over. The failure happens on
        // the answering side, and the caller learns of it through the closed connection.
        std::move(b.impl.version_cb).Run(std::string(mojo::core::GetConfiguration().max_message_num_bytes, 'v'));
    });
    ASSERT_TRUE(wait_until([&] { return handler == 1 && dropped == 1; }));
}

// ---- replies awaited on the calling thread ---------------------------------

const base::TimeDelta kSyncGuard =
    base::TimeDelta::FromMilliseconds(std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard).count());

// Where and in which order reply callbacks ran.
class CallbackLog {
public:
    // The callback keeps a bare pointer to this log, which must outlive any reply still pending.
    // The name is bound by value.
    base::OnceCallback<void(int32_t)> Capture(const std::string& name) {
        return base::BindOnce(
            [](CallbackLog* log, std::string name, int32_t value) {
                std::lock_guard<std::mutex> lock(log->mutex_);
                // Both vectors grow under one lock, so entries and threads with the same index
                // belong to the same callback.
                log->entries_.push_back(name + "=" + std::to_string(value));
                log->threads_.push_back(std::this_thread::get_id());
            },
            this, name);
    }
    // Returns a copy, which the caller can compare while callbacks on other threads go on adding.
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::vector<std::thread::id> threads_;
};

std::thread::id IoThreadId(IpcTest* test) {
    std::thread::id id;
    // RunOnIO returns after the task has run, so the local can be captured by reference and read
    // right after.
    test->RunOnIO([&] { id = std::this_thread::get_id(); });
    return id;
}

// The far end of a remote of AsrServer, spoken by hand: asr_uninit requests
// in, their replies out.
struct RawAsrPeer {
    mojo::ScopedMessagePipeHandle pipe;

    // The request id of the next request.
    uint64_t NextRequestId() {
        // Requests are read in the order they were sent, so a test can tell them apart by
        // position. A message too short to hold an id gives 0.
        std::vector<uint8_t> request;
        EXPECT_TRUE(wait_until([&] {
            return mojo::ReadMessageRaw(pipe.get(), &request, nullptr, MOJO_READ_MESSAGE_FLAG_NONE) == MOJO_RESULT_OK;
        }));
        uint64_t id = 0;
        if (request.size() >= 32) std::memcpy(&id, &request[24], 8);
        return id;
    }
    // A well-formed asr_uninit reply, or one whose body is too short; with
    // a stray handle (a pipe's end) that nothing in the reply refers to.
    void Reply(uint64_t request_id, int32_t value, bool well_formed = true, bool stray_handle = false) {
        std::vector<uint8_t> reply = Hex("20000000 01000000 00000000 08d84423 02000000 00000000 00000000 00000000");
        std::memcpy(&reply[24], &request_id, 8);
        // The short form is a struct header declaring 8 bytes, with no room for the value, while
        // the id in front still matches. In the full form the value follows the struct header at
        // offset 8.
        std::vector<uint8_t> body = Hex(well_formed ? "10000000 00000000 00000000 00000000" : "08000000 00000000");
        if (well_formed) std::memcpy(&body[8], &value, 4);
        reply.insert(reply.end(), body.begin(), body.end());
        if (!stray_handle) return WriteRaw(pipe, reply);
        mojo::MessagePipe stray;
        // Writing passes the handle on to the message, so the wrapper has to give it up first or
        // it would be closed twice. The other end, still in stray, closes when this function
        // returns.
        const MojoHandle sent = stray.handle0.release().value();
        ASSERT_EQ(mojo::WriteMessageRaw(pipe.get(), reply.data(), reply.size(), &sent, 1, MOJO_WRITE_MESSAGE_FLAG_NONE),
                  MOJO_RESULT_OK);
    }
};

// A remote of AsrServer whose far end the test speaks by hand, with the
// runs of its disconnect handler and a log of the replies run on the runner.
class RawAsrTest : public IpcTest {
protected:
    void SetUp() override {
        IpcTest::SetUp();
        mojo::MessagePipe pipe;
        remote.Bind(mojo::PendingRemote<m::AsrServer>(std::move(pipe.handle0), 0), io());
        peer.pipe = std::move(pipe.handle1);
        remote.set_disconnect_handler(Count(&handler));
    }

    // Declared before the counters and the log, so destroyed after them, although its callbacks
    // point at them. Tests therefore reset it on the IPC thread before they end.
    mojo::Remote<m::AsrServer> remote;
    RawAsrPeer peer;
    std::atomic<int> handler{0}, dropped{0};
    CallbackLog runner_log;
};

// Holds the runner busy until released, from the moment it is entered.
class BusyRunner {
public:
    // Returns only once the blocking task is running; merely posting it would leave a gap in which
    // the runner could still handle replies.
    explicit BusyRunner(IpcTest* test) {
        std::promise<void> entered;
        test->io()->PostTask(FROM_HERE, base::BindOnce(
                                            [](std::promise<void>* in, std::shared_future<void> until) {
                                                in->set_value();
                                                until.wait();
                                            },
                                            &entered, released_));
        entered.get_future().wait();
    }
    // Also covers a test that ends early on a failed ASSERT; otherwise the runner would stay
    // blocked and the teardown with it.
    ~BusyRunner() { Release(); }
    void Release() {
        // A promise can be set once and throws on a second attempt, so the flag lets the
        // destructor follow an explicit Release.
        if (!done_) release_.set_value();
        done_ = true;
    }

private:
    std::promise<void> release_;
    // Initialized from release_, so it has to stay declared after it. The task gets its own copy
    // of the shared future.
    std::shared_future<void> released_ = release_.get_future().share();
    bool done_ = false;
};

TEST_F(BindingsTest, AwaitedReplyRunsItsCallbackOnTheWaitingThread) {
    Binding<m::AsrServer, FakeAsrServer> b(this);
    CallbackLog log;
    EXPECT_EQ(b.remote.CallAndWaitForReply([&](m::AsrServer* p) { p->asr_init(log.Capture("init")); }, kSyncGuard),
              mojo::SyncCallResult::kReplied);
    // Read without waiting: kReplied promises that the callback has already finished.
    EXPECT_EQ(log.entries(), std::vector<std::string>{"init=21"}) << "the callback ran before the wait returned";
    EXPECT_EQ(log.threads(), std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_TRUE(b.remote.is_connected());
}

// Replies that arrive while a thread waits for its own still run on the
// runner, in arrival order, before and after the awaited one. The runner is
// held busy meanwhile, so the waiting thread reads them all itself.
TEST_F(BindingsTest, OtherRepliesArrivingDuringTheWaitRunOnTheRunnerInArrivalOrder) {
    mojo::MessagePipe pipe;
    mojo::Remote<m::AsrServer> remote(mojo::PendingRemote<m::AsrServer>(std::move(pipe.handle0), 0), io());
    RawAsrPeer peer{std::move(pipe.handle1)};
    CallbackLog runner_log, waiter_log;
    remote->asr_uninit(runner_log.Capture("first"));
    std::promise<void> release, held;
    std::shared_future<void> released = release.get_future().share();
    std::thread answering([&] {
        // The ids come in sending order: the call made before the wait, then the two made inside
        // it.
        const uint64_t first = peer.NextRequestId();
        const uint64_t awaited = peer.NextRequestId();
        const uint64_t after = peer.NextRequestId();
        io()->PostTask(FROM_HERE, base::BindOnce(
                                      [](std::promise<void>* entered, std::shared_future<void> until) {
                                          entered->set_value();
                                          until.wait();
                                      },
                                      &held, released));
        // No reply is written until the runner is blocked, so it can't take one away from the
        // waiting thread.
        held.get_future().wait();
        // The awaited reply goes last, so the waiter has to read the other two to reach it. Their
        // order is the reverse of their requests, to tell arrival order from request order.
        peer.Reply(after, 3);
        peer.Reply(first, 1);
        peer.Reply(awaited, 2);
    });
    const mojo::SyncCallResult result = remote.CallAndWaitForReply(
        [&](m::AsrServer* p) {
            p->asr_uninit(waiter_log.Capture("awaited"));
            p->asr_uninit(runner_log.Capture("after"));  // an ordinary call
        },
        kSyncGuard);
    // The runner is still held here, so an entry could only come from a callback that ran on the
    // waiting thread.
    EXPECT_TRUE(runner_log.entries().empty()) << "nothing runs on the waiting thread but its own reply";
    release.set_value();
    answering.join();
    EXPECT_EQ(result, mojo::SyncCallResult::kReplied);
    EXPECT_EQ(waiter_log.entries(), std::vector<std::string>{"awaited=2"});
    EXPECT_EQ(waiter_log.threads(), std::vector<std::thread::id>{std::this_thread::get_id()});
    ASSERT_TRUE(wait_until([&] { return runner_log.entries().size() == 2; }));
    // Matches the order of the replies, not of the calls: "first" was requested earlier but
    // answered later.
    EXPECT_EQ(runner_log.entries(), (std::vector<std::string>{"after=3", "first=1"}));
    const std::thread::id io_thread = IoThreadId(this);
    for (const auto& id : runner_log.threads()) EXPECT_EQ(id, io_thread);
    EXPECT_TRUE(remote.is_connected());
    RunOnIO([&] { remote.reset(); });
}

// The waiting thread stops reading at its reply: a reply right behind it is
// left in the pipe and must still reach the runner, with nothing more to come.
TEST_F(BindingsTest, ReplyLeftUnreadBehindTheAwaitedOneRunsOnTheRunner) {
    mojo::MessagePipe pipe;
    mojo::Remote<m::AsrServer> remote(mojo::PendingRemote<m::AsrServer>(std::move(pipe.handle0), 0), io());
    RawAsrPeer peer{std::move(pipe.handle1)};
    CallbackLog runner_log, waiter_log;
    std::thread answering([&] {
        const uint64_t awaited = peer.NextRequestId();
        const uint64_t after = peer.NextRequestId();
        // Here the awaited reply goes first, so the wait can end while the second one is still in
        // the pipe. No further message follows to wake the runner for it.
        peer.Reply(awaited, 2);
        peer.Reply(after, 3);
    });
    EXPECT_EQ(remote.CallAndWaitForReply(
                  [&](m::AsrServer* p) {
                      p->asr_uninit(waiter_log.Capture("awaited"));
                      p->asr_uninit(runner_log.Capture("after"));
                  },
                  kSyncGuard),
              mojo::SyncCallResult::kReplied);
    answering.join();
    EXPECT_EQ(waiter_log.entries(), std::vector<std::string>{"awaited=2"});
    ASSERT_TRUE(wait_until([&] { return runner_log.entries().size() == 1; }));
    EXPECT_EQ(runner_log.entries(), std::vector<std::string>{"after=3"});
    EXPECT_EQ(runner_log.threads(), std::vector<std::thread::id>{IoThreadId(this)});
    RunOnIO([&] { remote.reset(); });
}

// Every way the connection can end while a thread waits: the wait ends at
// once, the awaited callback is dropped unrun, the handler runs once on the
// runner (not for a reset), and what arrived before the end still ran.
struct SyncLossCase {
    const char* name;
    enum { kPeerCloses, kResetElsewhere, kMalformedReply } how;
};

class SyncLossTest : public RawAsrTest, public testing::WithParamInterface<SyncLossCase> {};

TEST_P(SyncLossTest, EndsTheWaitAndDropsTheAwaitedCallback) {
    // An ordinary request whose reply arrives just before the connection ends; the check further
    // down makes sure the loss doesn't swallow it.
    remote->asr_uninit(runner_log.Capture("before"));
    std::thread ending([&] {
        const uint64_t before = peer.NextRequestId();
        const uint64_t awaited = peer.NextRequestId();
        peer.Reply(before, 1);
        switch (GetParam().how) {
            case SyncLossCase::kPeerCloses:
                peer.pipe.reset();
                break;
            case SyncLossCase::kResetElsewhere:
                // Once the reply before has run, so that it is not lost with the reset.
                EXPECT_TRUE(wait_until([&] { return runner_log.entries().size() == 1; }));
                // Called from the second thread while the test thread is inside its wait on the
                // same remote.
                remote.reset();
                break;
            case SyncLossCase::kMalformedReply:
                // The id matches the awaited request, so the broken body is what ends the
                // connection, not an unknown id.
                peer.Reply(awaited, 2, false);
                break;
        }
    });
    const auto begin = std::chrono::steady_clock::now();
    const mojo::SyncCallResult result = remote.CallAndWaitForReply(
        [&](m::AsrServer* p) { p->asr_uninit(base::BindOnce([](DropMark, int32_t) {}, DropMark(&dropped))); },
        kSyncGuard);
    ending.join();
    EXPECT_EQ(result, mojo::SyncCallResult::kDisconnected);
    // Without the time check a wait that ran to its deadline before noticing the loss could go
    // undetected.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kHangGuard / 2) << "ended by the loss, not the timeout";
    // A reset runs no disconnect handler; the other two endings run it once.
    const int handler_runs = GetParam().how == SyncLossCase::kResetElsewhere ? 0 : 1;
    ASSERT_TRUE(wait_until([&] { return dropped == 1 && handler == handler_runs; }));
    EXPECT_EQ(runner_log.entries(), std::vector<std::string>{"before=1"});
    RunOnIO([&] { remote.reset(); });
    // Repeated after the final reset, which must not add another run.
    EXPECT_EQ(handler, handler_runs);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncLossTest,
                         testing::Values(SyncLossCase{"PeerCloses", SyncLossCase::kPeerCloses},
                                         SyncLossCase{"ResetElsewhere", SyncLossCase::kResetElsewhere},
                                         SyncLossCase{"MalformedReply", SyncLossCase::kMalformedReply}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that sends what the caller does not wait for, all of it read before
// the awaited reply could come: the waiting thread reads ahead only a bounded
// part for the runner (busy here, so nothing drains it), the call ends by its
// deadline, and a reply that answers no request ends it at once, as it
// closes the connection on the runner. Each reply brings a stray descriptor.
struct FloodCase {
    const char* name;
    // True repeats the reply to the one ordinary request; false uses an id that no request has.
    bool answers_the_request_in_flight;
    mojo::SyncCallResult result;
    std::vector<std::string> runner_ran;
};

class SyncFloodTest : public RawAsrTest, public testing::WithParamInterface<FloodCase> {};

TEST_P(SyncFloodTest, WaiterReadsAheadABoundedPartAndEndsByItsDeadline) {
    constexpr int kFlood = 500;
    remote->asr_uninit(runner_log.Capture("first"));
    const uint64_t first = peer.NextRequestId();
    // Taken after the pipes exist and the first request has been read, so what is added later
    // comes from the flood.
    const Holdings before = Holdings::now();
    BusyRunner busy(this);
    // Only a few requests are ever made, so the first id plus 1000 is never in use.
    const uint64_t replied = GetParam().answers_the_request_in_flight ? first : first + 1000;
    for (int i = 0; i < kFlood; ++i) peer.Reply(replied, 1, true, true);
    // The awaited request is never answered. With replies to the request in flight the wait lasts
    // its 200 ms; with replies to no request it must end as disconnected.
    const mojo::SyncCallResult result = remote.CallAndWaitForReply(
        [&](m::AsrServer* p) { p->asr_uninit(base::BindOnce([](DropMark, int32_t) {}, DropMark(&dropped))); },
        base::TimeDelta::FromMilliseconds(200));
    const Holdings during = Holdings::now();
    EXPECT_EQ(result, GetParam().result);
    // Each reply read ahead holds its stray descriptor open in this process. An increase below 500
    // / 4 = 125 shows that most of the flood was left unread.
    EXPECT_LT(during.descriptors, before.descriptors + kFlood / 4) << compare(before, during);
    busy.Release();
    // A second reply to one request closes the connection too.
    ASSERT_TRUE(wait_until([&] { return handler == 1 && dropped == 1; }));
    // In the first row one reply runs its callback, and the next with the same id no longer
    // matches a request. In the second row not even the first reply matches, so nothing runs.
    EXPECT_EQ(runner_log.entries(), GetParam().runner_ran);
    EXPECT_TRUE(PeerClosed(peer.pipe));
    RunOnIO([&] { remote.reset(); });
    peer.pipe.reset();
    // Closing the pipe must also release the descriptors of messages nobody read. The count is
    // polled because that can take a moment, and one extra is tolerated.
    EXPECT_TRUE(wait_until([&] { return Holdings::now().descriptors <= before.descriptors + 1; }))
        << compare(before, Holdings::now());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncFloodTest,
    testing::Values(FloodCase{"RepliesToTheRequestInFlight", true, mojo::SyncCallResult::kTimedOut, {"first=1"}},
                    FloodCase{"RepliesToNoRequest", false, mojo::SyncCallResult::kDisconnected, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BindingsTest, ReplyAfterTheWaitTimedOutRunsOnTheRunner) {
    Binding<m::AsrServer, FakeAsrServer> b(this);
    b.impl.auto_reply = false;
    CallbackLog log;
    // The fake doesn't answer, so 20 ms pass. Giving up doesn't cancel the request: its callback
    // stays registered and can still run later, so what it points to has to stay alive.
    EXPECT_EQ(b.remote.CallAndWaitForReply([&](m::AsrServer* p) { p->asr_init(log.Capture("init")); },
                                           base::TimeDelta::FromMilliseconds(20)),
              mojo::SyncCallResult::kTimedOut);
    ASSERT_TRUE(wait_until([&] { return b.impl.log.size() == 1; }));
    RunOnIO([&] { std::move(b.impl.init_cb).Run(21); });
    ASSERT_TRUE(wait_until([&] { return log.entries().size() == 1; }));
    // The thread that made the call has left its wait, so the late callback runs on the IPC thread
    // like that of an ordinary call.
    EXPECT_EQ(log.threads(), std::vector<std::thread::id>{IoThreadId(this)});
    EXPECT_TRUE(b.remote.is_connected());
}

TEST_F(BindingsTest, CallNotSentEndsTheWaitAtOnce) {
    mojo::Remote<m::AsrServer> unbound;
    std::atomic<int> dropped{0};
    EXPECT_EQ(unbound.CallAndWaitForReply(
                  [&](m::AsrServer* p) { p->asr_init(base::BindOnce([](DropMark, int32_t) {}, DropMark(&dropped))); },
                  kSyncGuard),
              mojo::SyncCallResult::kDisconnected);
    // On an unbound remote the callback is destroyed before the call returns, so no waiting is
    // needed for this check.
    EXPECT_EQ(dropped, 1);
    Binding<m::p2pServer, FakeP2pServer> b(this);
    // The result is kDisconnected although the connection is fine, so this value alone doesn't
    // prove a loss. The call itself is still sent, as the log below shows.
    EXPECT_EQ(b.remote.CallAndWaitForReply([](m::p2pServer* p) { p->zorp2p_set_param(1, "x"); }, kSyncGuard),
              mojo::SyncCallResult::kDisconnected)
        << "a call without a reply leaves nothing to wait for";
    ASSERT_TRUE(wait_until([&] { return b.impl.log.size() == 1; }));
    EXPECT_TRUE(b.remote.is_connected());
}

// Threads waiting on one remote at once, with ordinary calls beside them:
// every reply reaches its own caller exactly once.
TEST_F(BindingsTest, ManyWaitingThreadsEachGetTheirOwnReply) {
    Binding<m::AsrServer, FakeAsrServer> b(this);
    constexpr int kThreads = 4, kCalls = 100;
    std::atomic<int> ordinary{0}, mismatched{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Each call gets its own length, from 0 to 399: thread 2 in round 5 sends 205
                // characters. The fake answers with the length, so a reply delivered to the wrong
                // caller is recognized.
                const std::string text(static_cast<size_t>(t * kCalls + i), 'x');
                // No text has this length, so a callback that never ran counts as a mismatch.
                int32_t got = -1;
                std::thread::id ran_on;
                const mojo::SyncCallResult result = b.remote.CallAndWaitForReply(
                    [&](m::AsrServer* p) {
                        p->asr_start_recognition(text, base::BindOnce(
                                                           [](int32_t* out, std::thread::id* on, int32_t value) {
                                                               *out = value;
                                                               *on = std::this_thread::get_id();
                                                           },
                                                           &got, &ran_on));
                    },
                    kSyncGuard);
                if (result != mojo::SyncCallResult::kReplied) ++failed;
                if (got != static_cast<int32_t>(text.size()) || ran_on != std::this_thread::get_id()) ++mismatched;
                // Its reply is often still on the way when the next wait begins, so waiting
                // threads also meet replies that aren't theirs.
                b.remote->asr_uninit(base::BindOnce([](std::atomic<int>* n, int32_t) { ++*n; }, &ordinary));
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(mismatched, 0);
    // The ordinary replies are counted apart and may finish after the threads do: 4 times 100 are
    // expected.
    ASSERT_TRUE(wait_until([&] { return ordinary == kThreads * kCalls; }));
    EXPECT_TRUE(b.remote.is_connected());
}

TEST(SerializationLimitTest, ValueOverTheWireLimitIsNeverSent) {
    CaptureReceiver out;
    mojo::Message message(1, mojo::Message::kFlagExpectsResponse, 0, 0, nullptr);
    // Pointers take eight bytes on the wire, so the limit for uint64_t elements applies. The ull
    // suffix makes the addition 64 bits wide, so one above the limit can't wrap around.
    EXPECT_FALSE(mojo::internal::CheckArrayCount<mojo::internal::Pointer<mojo::internal::String_Data>>(
        mojo::internal::ArrayTraits<uint64_t>::kMaxNumElements + 1ull, &message, "array"));
    EXPECT_TRUE(message.has_serialization_error());
    std::atomic<int> dropped{0};
    // Stands in for the reply handler of a request; its DropMark shows when it is destroyed.
    struct Forwarder : mojo::MessageReceiver {
        explicit Forwarder(std::atomic<int>* d) : mark(d) {}
        bool Accept(mojo::Message*) override { return true; }
        DropMark mark;
    };
    // The error recorded in the message by the failed check must stop the send: nothing reaches
    // the receiver, and the responder is destroyed instead of being kept for a reply.
    EXPECT_FALSE(mojo::internal::SendMessage(out, message, std::make_unique<Forwarder>(&dropped)));
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(dropped, 1);
    // The limit itself is accepted. The check looks at the count alone, so the error already
    // recorded in this message doesn't affect it.
    EXPECT_TRUE(mojo::internal::CheckArrayCount<uint8_t>(mojo::internal::ArrayTraits<uint8_t>::kMaxNumElements,
                                                         &message, "string"));
}

TEST(EnumRangeTest, ClientIntegersAreCheckedBeforeSending) {
    struct Case {
        int32_t raw;
        bool known;
    };
    // The values sit on both sides of the ends of the known range, 0 to 3.
    for (const Case& c : {Case{-1, false}, Case{0, true}, Case{3, true}, Case{4, false}}) {
        // Starts at 1, so a refused value that was written anyway, -1 or 4, would be seen.
        m::TaskOpertionEnum op = m::TaskOpertionEnum::Task_Pause;
        EXPECT_EQ(mojo::ConvertToKnownEnumValue(c.raw, &op), c.known) << c.raw;
        EXPECT_EQ(static_cast<int32_t>(op), c.known ? c.raw : 1) << "unchanged when refused";
    }
    m::ErrorCodeEnum code;
    // This enum reaches into the negative numbers: -4 is still known, while -5 and 1 are just
    // outside.
    EXPECT_TRUE(mojo::ConvertToKnownEnumValue(-4, &code));
    EXPECT_FALSE(mojo::ConvertToKnownEnumValue(-5, &code));
    EXPECT_FALSE(mojo::ConvertToKnownEnumValue(1, &code));
}

}  // namespace
}  // namespace qmd_test
