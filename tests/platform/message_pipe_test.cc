// Message pipes inside one process: result codes, handle transfer, ordering,
// large messages, watcher sequences and IPC shutdown.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "platform/base/post_task_and_wait.h"
#include "platform/base/run_loop.h"
#include "platform/mojo/bindings/lib/log.h"
#include "platform/mojo/core.h"
#include "platform/mojo/simple_watcher.h"
#include "platform/mojo/system.h"
#include "tests/platform/test_util.h"

namespace {

using qmd_test::AsText;
using qmd_test::ReadBlocking;
using qmd_test::WriteText;

// Gives each test a main-thread executor, which the RunLoops and delayed guard tasks below need,
// and a running IPC environment. Members are destroyed in reverse order, so ipc_ goes first, while
// the main executor still exists.
class MessagePipeTest : public ::testing::Test {
protected:
    base::SingleThreadTaskExecutor main_executor_;
    qmd_test::IpcEnvironment ipc_;
};

// ---- result codes ------------------------------------------------------------

enum class Setup { kOpen, kPeerClosed, kSelfClosed, kQueuedThenPeerClosed };

// One row of the result table. The three results are listed in the order in which the test makes
// its calls on handle0: one write, then two reads.
struct CodeCase {
    const char* name;
    Setup setup;
    MojoResult write;
    MojoResult first_read;
    // Differs from first_read only where a message was queued before the close: the first read
    // takes it, and the second finds the closed end.
    MojoResult second_read;
};

class RawCodesTest : public MessagePipeTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(RawCodesTest, WriteAndReadResults) {
    const CodeCase& c = GetParam();
    mojo::MessagePipe pipe;
    // An unowned copy of the handle value, taken before the switch, so that kSelfClosed can close
    // handle0 and the calls below still have the stale value to use.
    mojo::MessagePipeHandle a = pipe.handle0.get();
    switch (c.setup) {
        case Setup::kOpen:
            break;
        case Setup::kPeerClosed:
            pipe.handle1.reset();
            break;
        case Setup::kSelfClosed:
            pipe.handle0.reset();
            break;
        case Setup::kQueuedThenPeerClosed:
            // The write has to come before the close. The message must outlive its sender's end
            // and stay readable from handle0.
            ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle1.get(), "last words"));
            pipe.handle1.reset();
            break;
    }
    // In the queued case this write fails because the peer is gone, and the read after it must
    // still return "last words": a failed write does not throw away input that is waiting.
    EXPECT_EQ(c.write, WriteText(a, "x"));
    std::vector<uint8_t> payload;
    std::vector<mojo::ScopedHandle> handles;
    EXPECT_EQ(c.first_read, mojo::ReadMessageRaw(a, &payload, &handles, MOJO_READ_MESSAGE_FLAG_NONE));
    EXPECT_EQ(c.second_read, mojo::ReadMessageRaw(a, &payload, &handles, MOJO_READ_MESSAGE_FLAG_NONE));
}

// INVALID_ARGUMENT stands for a handle that is not open on our own side, FAILED_PRECONDITION for a
// peer that is gone, and SHOULD_WAIT for an open pipe that is merely empty. The last argument
// turns each row's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Cases, RawCodesTest,
                         ::testing::Values(CodeCase{"EmptyOpenPipe", Setup::kOpen, MOJO_RESULT_OK,
                                                    MOJO_RESULT_SHOULD_WAIT, MOJO_RESULT_SHOULD_WAIT},
                                           CodeCase{"PeerClosed", Setup::kPeerClosed, MOJO_RESULT_FAILED_PRECONDITION,
                                                    MOJO_RESULT_FAILED_PRECONDITION, MOJO_RESULT_FAILED_PRECONDITION},
                                           CodeCase{"OwnHandleClosed", Setup::kSelfClosed, MOJO_RESULT_INVALID_ARGUMENT,
                                                    MOJO_RESULT_INVALID_ARGUMENT, MOJO_RESULT_INVALID_ARGUMENT},
                                           CodeCase{"MessageQueuedBeforePeerClosed", Setup::kQueuedThenPeerClosed,
                                                    MOJO_RESULT_FAILED_PRECONDITION, MOJO_RESULT_OK,
                                                    MOJO_RESULT_FAILED_PRECONDITION}),
                         [](const ::testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

TEST_F(MessagePipeTest, InvalidArgumentsTakeNothing) {
    mojo::MessagePipe pipe;
    mojo::MessagePipe carried;
    // value() only looks at the handle and leaves ownership with the scoped handle. That matters
    // here, since the writes below are expected to fail and so must not take anything over.
    MojoHandle self = pipe.handle0->value();
    MojoHandle twice[] = {carried.handle0->value(), carried.handle0->value()};
    MojoHandle unknown = 0xFFFFFFF0u;
    // Four kinds of bad argument on a good pipe: its own end as cargo, one handle listed twice, a
    // value that names no handle, and a null buffer with a size of 4. The fifth write uses an
    // empty pipe handle.
    EXPECT_EQ(MOJO_RESULT_INVALID_ARGUMENT, mojo::WriteMessageRaw(pipe.handle0.get(), "x", 1, &self, 1, 0));
    EXPECT_EQ(MOJO_RESULT_INVALID_ARGUMENT, mojo::WriteMessageRaw(pipe.handle0.get(), "x", 1, twice, 2, 0));
    EXPECT_EQ(MOJO_RESULT_INVALID_ARGUMENT, mojo::WriteMessageRaw(pipe.handle0.get(), "x", 1, &unknown, 1, 0));
    EXPECT_EQ(MOJO_RESULT_INVALID_ARGUMENT, mojo::WriteMessageRaw(pipe.handle0.get(), nullptr, 4, nullptr, 0, 0));
    EXPECT_EQ(MOJO_RESULT_INVALID_ARGUMENT, mojo::WriteMessageRaw(mojo::MessagePipeHandle(), "x", 1, nullptr, 0, 0));
    // Nothing was taken: the carried pipe still works.
    EXPECT_EQ(MOJO_RESULT_OK, WriteText(carried.handle0.get(), "still mine"));
    EXPECT_EQ(MOJO_RESULT_INVALID_ARGUMENT, MojoClose(unknown));
}

TEST_F(MessagePipeTest, HandleValuesAreNeverReused) {
    MojoHandle a, b;
    ASSERT_EQ(MOJO_RESULT_OK, MojoCreateMessagePipe(nullptr, &a, &b));
    MojoClose(a);
    MojoClose(b);
    MojoHandle c, d;
    ASSERT_EQ(MOJO_RESULT_OK, MojoCreateMessagePipe(nullptr, &c, &d));
    // Values rise from one pipe to the next, even though a and b were closed and their numbers
    // would have been free.
    EXPECT_GT(c, b);
    // A second close of a has to fail. Were values reused, this stale one could close an end of
    // the new pipe instead.
    EXPECT_EQ(MOJO_RESULT_INVALID_ARGUMENT, MojoClose(a));
    MojoClose(c);
    MojoClose(d);
}

// ---- contents ----------------------------------------------------------------

TEST_F(MessagePipeTest, MessagesKeepOrderAndBoundaries) {
    mojo::MessagePipe pipe;
    // An empty message counts as a message: the first read must return zero bytes, not skip ahead
    // to "a". The four are written before the first read, so they wait in the pipe together and
    // would run into one another if boundaries were lost.
    std::vector<std::string> sent = {"", "a", std::string(1000, 'b'), "MessagePipe"};
    for (const auto& s : sent) ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle0.get(), s));
    for (const auto& s : sent) {
        std::vector<uint8_t> payload;
        ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(pipe.handle1.get(), &payload, nullptr));
        EXPECT_EQ(s, AsText(payload));
    }
}

TEST_F(MessagePipeTest, HandleTravelsAndSenderCopyIsGone) {
    mojo::MessagePipe pipe;
    mojo::MessagePipe task;
    // release() gives up ownership, so the scoped handle will not close the value that the write
    // below hands over to the message.
    MojoHandle far_end = task.handle1.release().value();
    // The literal has 11 characters, so a length of 12 takes in its terminating zero byte. The
    // text comes back equal only if sizes are carried along and not found by looking for a zero.
    std::string text("MessagePipe", 12);
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle0.get(), text, {far_end}));
    // The value is dead as soon as the write has succeeded, before anyone reads the message.
    EXPECT_EQ(MOJO_RESULT_INVALID_ARGUMENT, MojoClose(far_end));

    std::vector<uint8_t> payload;
    std::vector<mojo::ScopedHandle> handles;
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(pipe.handle1.get(), &payload, &handles));
    EXPECT_EQ(text, AsText(payload));
    ASSERT_EQ(1u, handles.size());
    auto received = mojo::ScopedMessagePipeHandle::From(std::move(handles[0]));
    // Proves that the received handle is the far end of the task pipe and not just some valid
    // handle: what goes in at the kept end comes out there.
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(task.handle0.get(), "over the task pipe"));
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(received.get(), &payload, nullptr));
    EXPECT_EQ("over the task pipe", AsText(payload));
}

TEST_F(MessagePipeTest, HandlesNotTakenAreClosed) {
    mojo::MessagePipe pipe;
    mojo::MessagePipe task;
    MojoHandle far_end = task.handle1.release().value();
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle0.get(), "x", {far_end}));
    std::vector<uint8_t> payload;
    // Passing null for the handles says that the reader does not want them. The carried end must
    // then be closed, not leaked, which its peer task.handle0 sees as a closed pipe.
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(pipe.handle1.get(), &payload, nullptr));
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, ReadBlocking(task.handle0.get(), &payload, nullptr));
}

TEST_F(MessagePipeTest, LargeMessageWithHandleArrivesIntact) {
    mojo::MessagePipe pipe;
    mojo::MessagePipe task;
    std::vector<uint8_t> big(16u * 1024 * 1024);
    // i * 131 alone repeats every 256 bytes, so lost or swapped blocks could go unnoticed. The
    // shift adds 1 per 64 KiB: byte 0 is 0, while byte 65536 is 1.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + (i >> 16));
    MojoHandle far_end = task.handle1.release().value();
    // Both writes are made on this thread before it reads anything, so a write of 16 MiB must
    // return without waiting for the reader.
    ASSERT_EQ(MOJO_RESULT_OK, mojo::WriteMessageRaw(pipe.handle0.get(), big.data(), big.size(), &far_end, 1, 0));
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle0.get(), "after"));
    std::vector<uint8_t> payload;
    std::vector<mojo::ScopedHandle> handles;
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(pipe.handle1.get(), &payload, &handles));
    EXPECT_TRUE(payload == big);
    ASSERT_EQ(1u, handles.size());
    // The small message must come after the large one and not slip in between its pieces.
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(pipe.handle1.get(), &payload, nullptr));
    EXPECT_EQ("after", AsText(payload));
}

// ---- reading ahead -----------------------------------------------------------

// A reader that may take two messages at once (AllowReadAhead) still hands
// out every message whole, in order, with its handles, and then the right
// end: small messages behind one another, a large one's first fragment
// taken with the small message before it, the peer's close behind them.
struct ReadAheadCase {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<size_t> handle_counts;  // per message; missing: none
    // The close comes after the last write and before the first read, so it waits behind the
    // messages.
    bool writer_closes;
};

class ReadAheadTest : public MessagePipeTest, public ::testing::WithParamInterface<ReadAheadCase> {};

// Makes the contents of a message from its size and index, so that the reading side can build them
// again for comparison. The seed tells messages apart and the shift tells 4 KiB blocks apart:
// message 2 starts with 14, and in message 0 byte 0 is 0 and byte 4096 is 1.
std::vector<uint8_t> Pattern(size_t size, size_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + seed * 7 + (i >> 12));
    return bytes;
}

TEST_P(ReadAheadTest, EveryMessageArrivesWholeInOrderWithItsHandles) {
    const ReadAheadCase& c = GetParam();
    mojo::MessagePipe pipe;
    // Allowed on the reading end before the first write, so that the first read may already take a
    // second message with it.
    mojo::AllowReadAhead(pipe.handle1.get());
    // A deque can grow at its end without moving its elements, which a vector could not do for
    // this type.
    std::deque<mojo::MessagePipe> carried;  // pipes neither copy nor move
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        const std::vector<uint8_t> bytes = Pattern(c.sizes[i], i);
        std::vector<MojoHandle> handles;
        // The test of i against handle_counts.size() comes first, so a list shorter than sizes
        // means no handles for the remaining messages and is not read past its end.
        for (size_t h = 0; i < c.handle_counts.size() && h < c.handle_counts[i]; ++h) {
            carried.emplace_back();
            handles.push_back(carried.back().handle1.release().value());
        }
        ASSERT_EQ(MOJO_RESULT_OK, mojo::WriteMessageRaw(pipe.handle0.get(), bytes.data(), bytes.size(), handles.data(),
                                                        handles.size(), 0));
    }
    if (c.writer_closes) pipe.handle0.reset();
    // Counts handles across messages. carried was filled in the order of writing, so the n-th
    // handle received must belong to carried[n]. In HandlesOnBoth, message 0 brings the far end of
    // carried[0], and message 1 those of carried[1] and carried[2].
    size_t next_carried = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        std::vector<uint8_t> payload;
        std::vector<mojo::ScopedHandle> handles;
        ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(pipe.handle1.get(), &payload, &handles)) << "message " << i;
        EXPECT_TRUE(payload == Pattern(c.sizes[i], i)) << "message " << i;
        // Catches handles that were given to the wrong message, such as those of a message read
        // ahead being handed out with the one before it.
        ASSERT_EQ(i < c.handle_counts.size() ? c.handle_counts[i] : 0u, handles.size()) << "message " << i;
        // Each handle is the far end of its own pipe.
        for (auto& h : handles) {
            auto received = mojo::ScopedMessagePipeHandle::From(std::move(h));
            const std::string text = "through " + std::to_string(next_carried);
            ASSERT_EQ(MOJO_RESULT_OK, WriteText(carried[next_carried++].handle0.get(), text));
            std::vector<uint8_t> got;
            ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(received.get(), &got, nullptr));
            EXPECT_EQ(text, AsText(got));
        }
    }
    // Once the messages are used up, the end must show as it is: closed if the writer left,
    // otherwise empty and open. An extra or split message would give OK here.
    std::vector<uint8_t> payload;
    EXPECT_EQ(c.writer_closes ? MOJO_RESULT_FAILED_PRECONDITION : MOJO_RESULT_SHOULD_WAIT,
              mojo::ReadMessageRaw(pipe.handle1.get(), &payload, nullptr, 0));
}

// The cases vary what lies behind the first message: nothing, a small message, the start of a 1
// MiB one, handles, or the peer's close.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAheadTest,
    ::testing::Values(ReadAheadCase{"OneSmall", {5}, {}, false}, ReadAheadCase{"TwoSmall", {5, 7}, {}, false},
                      ReadAheadCase{"ManyOfEverySmallSize", {0, 1, 63, 64, 65, 4096, 0, 65536, 3, 200000}, {}, false},
                      ReadAheadCase{"SmallThenLarge", {10, 1u << 20}, {}, false},
                      ReadAheadCase{"LargeThenSmall", {1u << 20, 10, 11}, {}, false},
                      ReadAheadCase{"HandlesOnBoth", {3, 4, 5}, {1, 2, 0}, false},
                      ReadAheadCase{"SmallThenLargeWithAHandle", {3, 1u << 20}, {0, 1}, false},
                      ReadAheadCase{"PeerClosedBehindOne", {8}, {}, true},
                      ReadAheadCase{"PeerClosedBehindTwo", {8, 9}, {1, 1}, true}),
    [](const ::testing::TestParamInfo<ReadAheadCase>& info) { return std::string(info.param.name); });

// A message read ahead has left the socket, so the pipe cannot travel until
// it is read; the handles it carries are closed with the pipe.
TEST_F(MessagePipeTest, AMessageReadAheadKeepsThePipeFromTravellingAndClosesWithIt) {
    mojo::MessagePipe pipe;
    mojo::AllowReadAhead(pipe.handle1.get());
    mojo::MessagePipe task;
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle0.get(), "first"));
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle0.get(), "second", {task.handle1.release().value()}));
    std::vector<uint8_t> payload;
    // This read returns "first" and takes "second" along with it. From here on that message and
    // its handle are held on the reader's side.
    ASSERT_EQ(MOJO_RESULT_OK, mojo::ReadMessageRaw(pipe.handle1.get(), &payload, nullptr, 0));
    EXPECT_EQ("first", AsText(payload));

    mojo::MessagePipe carrier;
    // Only the value is taken, so pipe.handle1 still owns the end. The refused write must leave it
    // open, as the query and the reset() below depend on it.
    MojoHandle reader = pipe.handle1->value();
    EXPECT_EQ(MOJO_RESULT_BUSY, WriteText(carrier.handle0.get(), "x", {reader}));
    // Readable although the message has left the socket: the query has to count what was read
    // ahead.
    EXPECT_TRUE(pipe.handle1->QuerySignalsState().readable());

    pipe.handle1.reset();
    // The carried end went with the message: its peer sees it closed.
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, ReadBlocking(task.handle0.get(), &payload, nullptr));
}

// A read that found its message alone may answer the next read without
// asking the socket; a message arriving after it is still seen by whoever
// looks or waits: a query, WaitForReadable, a watcher.
TEST_F(MessagePipeTest, AMessageArrivingAfterALoneOneIsSeenByWhoeverLooksOrWaits) {
    mojo::MessagePipe pipe;
    mojo::AllowReadAhead(pipe.handle1.get());
    std::vector<uint8_t> payload;
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle0.get(), "alone"));
    // Takes the lone message and leaves the pipe empty, the state in which the next read could be
    // answered without the socket.
    ASSERT_EQ(MOJO_RESULT_OK, mojo::ReadMessageRaw(pipe.handle1.get(), &payload, nullptr, 0));
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle0.get(), "looked for"));
    // The query must look again and not repeat what the last read found. The read after it then
    // has to return the new message, not SHOULD_WAIT.
    EXPECT_TRUE(pipe.handle1->QuerySignalsState().readable());
    ASSERT_EQ(MOJO_RESULT_OK, mojo::ReadMessageRaw(pipe.handle1.get(), &payload, nullptr, 0));
    EXPECT_EQ("looked for", AsText(payload));

    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle0.get(), "waited for"));
    const int guard_ms = static_cast<int>(qmd_test::kHangGuardDelta.InMilliseconds());
    // The message is there before the wait starts, so nothing new will arrive to end it. The wait
    // must notice input that is already present, or it runs into the time limit.
    ASSERT_EQ(MOJO_RESULT_OK, mojo::WaitForReadable(pipe.handle1.get(), -1, guard_ms));
    ASSERT_EQ(MOJO_RESULT_OK, mojo::ReadMessageRaw(pipe.handle1.get(), &payload, nullptr, 0));
    EXPECT_EQ("waited for", AsText(payload));

    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle0.get(), "watched for"));
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(pipe.handle1.get(), &payload, nullptr));
    EXPECT_EQ("watched for", AsText(payload));
}

TEST_F(MessagePipeTest, OversizedMessagesAreRefused) {
    mojo::core::Configuration config;
    config.max_message_num_bytes = 1024;
    // The configuration belongs to the process, not to a pipe. It has to be put back below, or the
    // 1024 byte limit would stay on for the tests that follow.
    mojo::core::Init(config);
    mojo::MessagePipe pipe;
    std::vector<uint8_t> big(2048);
    // 2048 bytes against a limit of 1024, refused on the writing side. This is an EXPECT, so a
    // failure still reaches the Init() that restores the defaults.
    EXPECT_EQ(MOJO_RESULT_RESOURCE_EXHAUSTED,
              mojo::WriteMessageRaw(pipe.handle0.get(), big.data(), big.size(), nullptr, 0, 0));
    mojo::core::Init(mojo::core::Configuration());
}

TEST_F(MessagePipeTest, ReaderRefusesAMessageAboveItsLimitAndBreaksThePipe) {
    mojo::MessagePipe pipe;
    std::vector<uint8_t> big(300 * 1024, 7);  // several fragments
    // Written while the default limit holds. Lowering the limit first would make the writer refuse
    // the message, and the reader's own check would not be reached.
    ASSERT_EQ(MOJO_RESULT_OK, mojo::WriteMessageRaw(pipe.handle0.get(), big.data(), big.size(), nullptr, 0, 0));
    mojo::core::Configuration config;
    config.max_message_num_bytes = 1024;
    mojo::core::Init(config);
    std::vector<uint8_t> payload;
    // The lower limit has to be in force while the message is being read, so the defaults come
    // back only after this call.
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, ReadBlocking(pipe.handle1.get(), &payload, nullptr));
    mojo::core::Init(mojo::core::Configuration());
    // None of the refused message is handed out, not even its first fragment.
    EXPECT_TRUE(payload.empty());
    // The writer learns that its peer is gone.
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, ReadBlocking(pipe.handle0.get(), &payload, nullptr));
}

// Points at a vector local to the test below. The log handler there captures nothing and reaches
// the vector through this pointer, so the two are of use only while that test runs.
std::vector<std::string>* g_pipe_log_lines = nullptr;

// Output a peer does not take: above the mark the pipe is not WRITABLE (and
// a watcher learns when it is again); past the cap the pipe breaks, logged.
TEST_F(MessagePipeTest, QueuedOutputIsMarkedAboveItsHighWaterAndBreaksThePipeAtItsCap) {
    mojo::core::Configuration config;
    config.queue_high_water_num_bytes = 64 * 1024;
    config.max_queued_num_bytes = 1024 * 1024;
    mojo::core::Init(config);
    std::vector<std::string> log_lines;
    g_pipe_log_lines = &log_lines;
    mojo::SetBindingsLogHandler([](const std::string& line) { g_pipe_log_lines->push_back(line); });

    mojo::MessagePipe pipe;
    // 16 KiB a chunk, so about four unsent chunks reach the mark of 64 KiB and 64 reach the cap of
    // 1 MiB. What the socket itself takes comes on top of that.
    const std::string chunk(16 * 1024, 'q');
    size_t written = 0;
    // How many chunks fit depends on the socket's buffer, so they are counted, and the same number
    // is read back below. The bound of 10000 keeps the loop finite if the mark is never reported.
    // Writes above the mark still have to succeed.
    while (!mojo::IsOutputBacklogged(pipe.handle0.get()) && written < 10000) {
        ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle0.get(), chunk));
        ++written;
    }
    ASSERT_TRUE(mojo::IsOutputBacklogged(pipe.handle0.get()));
    EXPECT_FALSE(pipe.handle0->QuerySignalsState().writable());

    // The peer reads everything: the writer is told it may write again.
    base::RunLoop loop;
    // A MANUAL watcher reports only after it has been armed, and here it is armed once, while the
    // pipe is not writable. The notification therefore comes from the change that the reads bring
    // about.
    mojo::SimpleWatcher watcher(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::MANUAL);
    // Starts as UNKNOWN so that a loop ended by the guard, with no notification, fails the check
    // for OK below.
    MojoResult seen = MOJO_RESULT_UNKNOWN;
    watcher.Watch(pipe.handle0.get(), MOJO_HANDLE_SIGNAL_WRITABLE,
                  base::BindRepeating(
                      [](MojoResult* seen, base::RunLoop* loop, MojoResult result) {
                          *seen = result;
                          loop->Quit();
                      },
                      &seen, &loop));
    watcher.ArmOrNotify();
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < written; ++i) ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(pipe.handle1.get(), &payload, nullptr));
    // Ends the loop after the hang limit if the watcher stays silent, turning a hang into a failed
    // check.
    base::ThreadTaskRunnerHandle::Get()->PostDelayedTask(FROM_HERE, loop.QuitClosure(), qmd_test::kHangGuardDelta);
    loop.Run();
    EXPECT_EQ(MOJO_RESULT_OK, seen);
    EXPECT_TRUE(pipe.handle0->QuerySignalsState().writable());
    watcher.Cancel();

    // Now it never reads: the write that finds the cap reached breaks it.
    MojoResult result = MOJO_RESULT_OK;
    // Goes on until the first write that fails. 10000 chunks are about 156 MiB, far above the cap,
    // so running out of turns would leave result at OK and fail the next check.
    for (size_t i = 0; i < 10000 && result == MOJO_RESULT_OK; ++i) result = WriteText(pipe.handle0.get(), chunk);
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, result);
    // A broken pipe stays broken. The check for one log line below also shows that this second
    // failure is not logged again.
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, WriteText(pipe.handle0.get(), chunk));
    // The handler and the configuration are put back before the ASSERT, which would return from
    // the test and skip them.
    mojo::SetBindingsLogHandler(nullptr);
    mojo::core::Init(mojo::core::Configuration());
    ASSERT_EQ(log_lines.size(), 1u);
    // rfind with position 0 can match only at the very start, so this asks whether the line begins
    // with the prefix.
    EXPECT_EQ(log_lines[0].rfind("message pipe: ", 0), 0u) << log_lines[0];
    // The reader gets what reached its socket, then sees the writer gone.
    MojoResult read = MOJO_RESULT_OK;
    while (read == MOJO_RESULT_OK) read = ReadBlocking(pipe.handle1.get(), &payload, nullptr);
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, read);
}

TEST_F(MessagePipeTest, ConcurrentWritersKeepEachMessageWhole) {
    mojo::MessagePipe pipe;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            // Big enough to be fragmented: interleaving would corrupt it.
            std::string body(300 * 1024, static_cast<char>('a' + t));
            for (int i = 0; i < kPerThread; ++i) WriteText(pipe.handle0.get(), body);
        });
    }
    int received = 0;
    // 4 threads of 50 messages make 200. No order is expected between threads; only the size and
    // the single letter are checked. The main thread reads while the writers are still at work.
    while (received < kThreads * kPerThread) {
        std::vector<uint8_t> payload;
        ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(pipe.handle1.get(), &payload, nullptr));
        ASSERT_EQ(300u * 1024, payload.size());
        EXPECT_EQ(std::count(payload.begin(), payload.end(), payload[0]), static_cast<long>(payload.size()));
        ++received;
    }
    for (auto& w : writers) w.join();
}

// ---- writes that find the socket full ------------------------------------------

// More than any socket buffer of ours holds, so some write finds it full:
// then the rest of that message is either queued behind what was sent (no
// one reads yet) or sent from the writer once the reader has made room
// (as a rule when both share one CPU, where the writer gives the reader its
// turn). Either way each message arrives whole, in order, with its handle.
enum class Reader { kAfterWriting, kMeanwhile, kMeanwhileOnTheWritersCpu };

struct FullSocketCase {
    const char* name;
    // Decides whether the messages are read after the last write on the same thread, or by a
    // second thread alongside, sharing the writer's CPU or not.
    Reader reader;
    bool with_handles;
};

class FullSocketTest : public MessagePipeTest, public ::testing::WithParamInterface<FullSocketCase> {};

// Keeps the calling thread on the first CPU it may use while it lives.
class ScopedOnOneCpu {
public:
    // Saves the current mask, then narrows it to the lowest CPU in it: a mask of {2, 3} becomes
    // {2}. If the mask cannot be read or set, active_ turns false, the thread runs on as before
    // and the test goes on unpinned.
    explicit ScopedOnOneCpu(bool active) : active_(active) {
        if (!active_ || sched_getaffinity(0, sizeof(saved_), &saved_) != 0) {
            active_ = false;
            return;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            // The choice has to come from the saved mask, since CPU 0 may be one that this process
            // is not allowed to use.
            if (!CPU_ISSET(cpu, &saved_)) continue;
            CPU_SET(cpu, &one);
            break;
        }
        active_ = sched_setaffinity(0, sizeof(one), &one) == 0;
    }
    // Acts on the calling thread, so the object has to be destroyed on the thread that made it.
    // Nothing is restored if nothing was changed.
    ~ScopedOnOneCpu() {
        if (active_) sched_setaffinity(0, sizeof(saved_), &saved_);
    }

private:
    bool active_;
    // Filled by the constructor and meaningful only while active_ is true.
    cpu_set_t saved_;
};

TEST_P(FullSocketTest, EveryMessageArrivesWholeAndInOrder) {
    const FullSocketCase& c = GetParam();
    const bool one_cpu = c.reader == Reader::kMeanwhileOnTheWritersCpu;
    constexpr int kMessages = 40;
    mojo::MessagePipe pipe;
    // Messages of several fragments between ones of a single fragment, so
    // that either kind can be the one that finds the socket full.
    std::vector<std::string> bodies(kMessages);
    for (int i = 0; i < kMessages; ++i) {
        // Every fourth message is 1 MiB or more and the rest are about 200 KiB, with no two sizes
        // alike: message 0 has 1048576 bytes, message 1 has 204801, message 4 has 1052576. The
        // forty add up to about 16 MiB.
        bodies[i].resize(i % 4 == 0 ? 1024u * 1024 + static_cast<size_t>(i) * 1000 : 200u * 1024 + i);
        // Adding i makes messages differ from their first byte on (message 3 starts with 3), and
        // the shift makes 64 KiB blocks within one message differ.
        for (size_t k = 0; k < bodies[i].size(); ++k) bodies[i][k] = static_cast<char>(k * 131 + (k >> 16) + i);
    }
    // The writer fills kept_ends and the reader fills received, each by message index. The two
    // threads share neither vector while they run, and both are compared only after the reader is
    // done.
    std::vector<mojo::ScopedMessagePipeHandle> kept_ends(kMessages);
    std::vector<mojo::ScopedHandle> received(kMessages);
    // Reads for itself, so that it wakes as soon as a fragment arrives.
    auto read_all = [&] {
        ScopedOnOneCpu pinned(one_cpu);
        // Keeps the IO thread from reading this pipe while this thread does, so each wait and read
        // below is its own.
        mojo::ScopedDirectRead direct(pipe.handle1.get());
        const int guard_ms = static_cast<int>(qmd_test::kHangGuardDelta.InMilliseconds());
        for (int i = 0; i < kMessages; ++i) {
            std::vector<uint8_t> payload;
            std::vector<mojo::ScopedHandle> handles;
            MojoResult rv;
            // Reads first and waits only on SHOULD_WAIT. A wake-up may mean that just one fragment
            // has come, so the read is tried again until the message is whole or a wait fails.
            while ((rv = mojo::ReadMessageRaw(pipe.handle1.get(), &payload, &handles, 0)) == MOJO_RESULT_SHOULD_WAIT)
                ASSERT_EQ(MOJO_RESULT_OK, mojo::WaitForReadable(pipe.handle1.get(), -1, guard_ms)) << i;
            ASSERT_EQ(MOJO_RESULT_OK, rv) << i;
            ASSERT_TRUE(AsText(payload) == bodies[i]) << i;
            ASSERT_EQ(c.with_handles ? 1u : 0u, handles.size()) << i;
            if (!handles.empty()) received[i] = std::move(handles[0]);
        }
    };
    std::thread reader;
    {
        // Pinned before the reader starts. On Linux a new thread inherits its creator's mask, so
        // the reader finds a mask of this one CPU and its own ScopedOnOneCpu picks the same one.
        ScopedOnOneCpu pinned(one_cpu);
        if (c.reader != Reader::kAfterWriting) reader = std::thread(read_all);
        for (int i = 0; i < kMessages; ++i) {
            std::vector<MojoHandle> handles;
            if (c.with_handles) {
                mojo::MessagePipe task;
                // task ends with this turn of the loop. Its near end is moved out so that it stays
                // open for the check at the end; the far end goes with the message.
                kept_ends[i] = std::move(task.handle0);
                handles.push_back(task.handle1.release().value());
            }
            // An EXPECT, so that the test always gets to the join below. Returning early would
            // destroy a joinable std::thread, which ends the program.
            EXPECT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle0.get(), bodies[i], handles)) << i;
        }
    }
    // Not joinable means that no reader was started (kAfterWriting): the messages written so far
    // are waiting and are read here, on the writer's thread.
    if (reader.joinable()) {
        reader.join();
    } else {
        read_all();
    }
    // An ASSERT inside read_all leaves only the lambda, possibly on another thread. Without this
    // check the test would go on with handles that were not received.
    if (HasFatalFailure()) return;
    // Each handle is the far end of the pipe that went with its message.
    for (int i = 0; i < kMessages; ++i) {
        // Stays invalid for the cases that send no handles.
        if (!received[i].is_valid()) continue;
        ASSERT_EQ(MOJO_RESULT_OK, WriteText(kept_ends[i].get(), "task " + std::to_string(i)));
        auto far_end = mojo::ScopedMessagePipeHandle::From(std::move(received[i]));
        std::vector<uint8_t> payload;
        ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(far_end.get(), &payload, nullptr));
        EXPECT_EQ("task " + std::to_string(i), AsText(payload));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullSocketTest,
    ::testing::Values(FullSocketCase{"RestQueuedBehindWhatWasSent", Reader::kAfterWriting, false},
                      FullSocketCase{"ReaderMeanwhile", Reader::kMeanwhile, false},
                      FullSocketCase{"RestSentOnceTheReaderOnTheSameCpuMadeRoom", Reader::kMeanwhileOnTheWritersCpu,
                                     false},
                      FullSocketCase{"QueuedMessagesKeepTheirHandles", Reader::kAfterWriting, true},
                      FullSocketCase{"HandlesWithAReaderMeanwhile", Reader::kMeanwhile, true},
                      FullSocketCase{"DirectMessagesKeepTheirHandles", Reader::kMeanwhileOnTheWritersCpu, true}),
    [](const ::testing::TestParamInfo<FullSocketCase>& info) { return std::string(info.param.name); });

TEST_F(MessagePipeTest, WritingToClosedPeerNeverRaisesSigpipe) {
    // Would end the test binary if SIGPIPE were raised.
    mojo::MessagePipe pipe;
    pipe.handle1.reset();
    std::vector<uint8_t> big(1024 * 1024);
    // Repeated, so that writes to a pipe on which an earlier write has already failed are covered
    // too.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION,
                  mojo::WriteMessageRaw(pipe.handle0.get(), big.data(), big.size(), nullptr, 0, 0));
    }
}

TEST_F(MessagePipeTest, SendsAreDroppedWithoutIpcSupportAndWorkAgainAfterRestart) {
    mojo::MessagePipe pipe;
    ipc_.stop_ipc();
    EXPECT_EQ(nullptr, mojo::core::GetIOTaskRunner());
    // The write must fail and not wait for a restart. The read below proves it: the first message
    // to arrive is "kept", so "lost" was not queued.
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, WriteText(pipe.handle0.get(), "lost"));
    ipc_.restart_ipc();
    EXPECT_NE(nullptr, mojo::core::GetIOTaskRunner());
    // The pipe was made before the stop and is used again as it is; its handles stay good across
    // the restart.
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle0.get(), "kept"));
    std::vector<uint8_t> payload;
    ASSERT_EQ(MOJO_RESULT_OK, ReadBlocking(pipe.handle1.get(), &payload, nullptr));
    EXPECT_EQ("kept", AsText(payload));
}

// ---- watchers ----------------------------------------------------------------

enum class ReadMode { kNone, kOne, kDrain };

// Notes the results a watcher reports, in order, and can read the pipe and end a loop from within
// the notification. The tests fill it by position, as in {{}, &loop, 3, handle, mode}, so the
// order of the fields matters. Watchers hold a bare pointer to it, so it has to outlive them.
struct Recorder {
    std::vector<MojoResult> results;
    base::RunLoop* loop = nullptr;
    // The number of results at which the loop is told to quit; not used while loop is null.
    size_t quit_after = 0;
    mojo::MessagePipeHandle read_from;
    ReadMode read_mode = ReadMode::kNone;

    // Records first, then reads, then decides about quitting. Reading here matters for automatic
    // watchers, which are armed again after the callback: what it leaves in the pipe decides what
    // is reported next.
    void OnReady(MojoResult result) {
        results.push_back(result);
        if (read_mode != ReadMode::kNone && result == MOJO_RESULT_OK) {
            std::vector<uint8_t> payload;
            // The reading is done by the condition. With kOne the first successful read is
            // followed by a false second half, so the loop ends after one message; with kDrain it
            // goes on until a read returns something other than OK.
            while (mojo::ReadMessageRaw(read_from, &payload, nullptr, 0) == MOJO_RESULT_OK &&
                   read_mode == ReadMode::kDrain) {}
        }
        // A notification beyond the expected number is still recorded, so the comparison of the
        // whole list in the test can catch it.
        if (loop && results.size() >= quit_after) loop->Quit();
    }
};

// Runs the loop until it is quit or the hang limit is over. It does not tell which of the two
// happened, so the caller has to check the recorded results afterwards.
void RunWithGuard(base::RunLoop* loop) {
    base::ThreadTaskRunnerHandle::Get()->PostDelayedTask(FROM_HERE, loop->QuitClosure(), qmd_test::kHangGuardDelta);
    loop->Run();
}

TEST_F(MessagePipeTest, WatcherSeesReadableThenPeerClosedOnceThenFailedPrecondition) {
    mojo::MessagePipe pipe;
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle1.get(), "hello"));
    pipe.handle1.reset();
    base::RunLoop loop;
    // The recorder reads one message per notification, so the close comes
    // as a notification of its own.
    Recorder r{{}, &loop, 3, pipe.handle0.get(), ReadMode::kOne};
    mojo::SimpleWatcher watcher(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::AUTOMATIC);
    ASSERT_EQ(MOJO_RESULT_OK,
              watcher.Watch(pipe.handle0.get(), MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_PEER_CLOSED,
                            MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED,
                            base::BindRepeating(&Recorder::OnReady, base::Unretained(&r))));
    RunWithGuard(&loop);
    // The first OK is for the message, which the recorder reads; the second is for the close.
    // After that neither watched signal can come again, which is reported as FAILED_PRECONDITION
    // and ends the watch.
    EXPECT_EQ((std::vector<MojoResult>{MOJO_RESULT_OK, MOJO_RESULT_OK, MOJO_RESULT_FAILED_PRECONDITION}), r.results);
    EXPECT_FALSE(watcher.IsWatching());
}

TEST_F(MessagePipeTest, ReadReturningFailedPreconditionConsumesThePeerClose) {
    // The pipe reader's pattern: drain to 9, then the re-arm reports 9.
    mojo::MessagePipe pipe;
    base::RunLoop loop;
    Recorder r{{}, &loop, 2, pipe.handle0.get(), ReadMode::kDrain};
    mojo::SimpleWatcher watcher(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::AUTOMATIC);
    ASSERT_EQ(MOJO_RESULT_OK,
              watcher.Watch(pipe.handle0.get(), MOJO_HANDLE_SIGNAL_READABLE | MOJO_HANDLE_SIGNAL_PEER_CLOSED,
                            base::BindRepeating(&Recorder::OnReady, base::Unretained(&r))));
    pipe.handle1.reset();
    RunWithGuard(&loop);
    // Only one OK here, unlike above. The drain within the first notification runs into
    // FAILED_PRECONDITION, so the close is already known to the reader and is not reported a
    // second time as a signal.
    EXPECT_EQ((std::vector<MojoResult>{MOJO_RESULT_OK, MOJO_RESULT_FAILED_PRECONDITION}), r.results);
}

TEST_F(MessagePipeTest, WatcherOnReadableOnlyGetsFailedPreconditionWhenPeerCloses) {
    mojo::MessagePipe pipe;
    base::RunLoop loop;
    // Reads nothing. The watch covers READABLE alone, and a closed, empty pipe can never become
    // readable, so the failure comes straight away with no OK before it.
    Recorder r{{}, &loop, 1, pipe.handle0.get(), ReadMode::kNone};
    mojo::SimpleWatcher watcher(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::AUTOMATIC);
    ASSERT_EQ(MOJO_RESULT_OK, watcher.Watch(pipe.handle0.get(), MOJO_HANDLE_SIGNAL_READABLE,
                                            base::BindRepeating(&Recorder::OnReady, base::Unretained(&r))));
    pipe.handle1.reset();
    RunWithGuard(&loop);
    EXPECT_EQ((std::vector<MojoResult>{MOJO_RESULT_FAILED_PRECONDITION}), r.results);
}

TEST_F(MessagePipeTest, ClosingTheWatchedHandleGivesCancelled) {
    mojo::MessagePipe pipe;
    base::RunLoop loop;
    // read_from stays empty, because the handle is closed before the loop runs and must not be
    // read.
    Recorder r{{}, &loop, 1, {}, ReadMode::kNone};
    mojo::SimpleWatcher watcher(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::AUTOMATIC);
    ASSERT_EQ(MOJO_RESULT_OK, watcher.Watch(pipe.handle0.get(), MOJO_HANDLE_SIGNAL_PEER_CLOSED,
                                            base::BindRepeating(&Recorder::OnReady, base::Unretained(&r))));
    pipe.handle0.reset();
    RunWithGuard(&loop);
    EXPECT_EQ((std::vector<MojoResult>{MOJO_RESULT_CANCELLED}), r.results);
    EXPECT_FALSE(watcher.IsWatching());
}

TEST_F(MessagePipeTest, CancelledWatcherNeverRuns) {
    mojo::MessagePipe pipe;
    Recorder r;
    mojo::SimpleWatcher watcher(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::AUTOMATIC);
    ASSERT_EQ(MOJO_RESULT_OK, watcher.Watch(pipe.handle0.get(), MOJO_HANDLE_SIGNAL_READABLE,
                                            base::BindRepeating(&Recorder::OnReady, base::Unretained(&r))));
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle1.get(), "x"));
    // The message is already there, but this thread has run no loop since Watch(), so a
    // notification can at most be waiting as a task. Cancel() has to silence that one as well as
    // later ones.
    watcher.Cancel();
    pipe.handle1.reset();
    base::RunLoop loop;
    // Here the loop is meant to run out, as nothing else quits it. It therefore gets a short time
    // of its own and not the long hang limit.
    base::ThreadTaskRunnerHandle::Get()->PostDelayedTask(FROM_HERE, loop.QuitClosure(),
                                                         base::TimeDelta::FromMilliseconds(100));
    loop.Run();
    EXPECT_TRUE(r.results.empty());
}

TEST_F(MessagePipeTest, WatchNeedsAValidHandleAndIpcSupport) {
    mojo::MessagePipe pipe;
    mojo::SimpleWatcher watcher(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::AUTOMATIC);
    auto cb = base::BindRepeating([](MojoResult) {});
    EXPECT_EQ(MOJO_RESULT_INVALID_ARGUMENT, watcher.Watch(mojo::Handle(), MOJO_HANDLE_SIGNAL_READABLE, cb));
    ASSERT_EQ(MOJO_RESULT_OK, watcher.Watch(pipe.handle0.get(), MOJO_HANDLE_SIGNAL_READABLE, cb));
    // A watcher holds one watch at a time, and even the same handle and signals are refused until
    // it is cancelled.
    EXPECT_EQ(MOJO_RESULT_ALREADY_EXISTS, watcher.Watch(pipe.handle0.get(), MOJO_HANDLE_SIGNAL_READABLE, cb));
    // Clears the watch, so that the failure below can come only from the stopped IPC support and
    // not from ALREADY_EXISTS.
    watcher.Cancel();
    ipc_.stop_ipc();
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, watcher.Watch(pipe.handle0.get(), MOJO_HANDLE_SIGNAL_READABLE, cb));
}

TEST_F(MessagePipeTest, IoThreadWatcherRunsOnTheIoThreadAndStopsWithIpcSupport) {
    mojo::MessagePipe pipe;
    // Written by the callback on the IO thread and read by the test on the main thread, hence
    // atomic.
    std::atomic<int> calls{0};
    std::atomic<bool> on_io{false};
    // Owned here but created and destroyed by tasks on the IO thread, since the watcher reports on
    // the thread it was made on.
    std::unique_ptr<mojo::SimpleWatcher> watcher;
    auto io = ipc_.io_runner();
    base::RunLoop created;
    io->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](std::unique_ptr<mojo::SimpleWatcher>* w, mojo::MessagePipeHandle h, std::atomic<int>* calls,
               std::atomic<bool>* on_io, scoped_refptr<base::SingleThreadTaskRunner> io, base::RepeatingClosure done) {
                *w = std::make_unique<mojo::SimpleWatcher>(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::AUTOMATIC);
                (*w)->Watch(h, MOJO_HANDLE_SIGNAL_READABLE,
                            base::BindRepeating(
                                [](mojo::MessagePipeHandle h, std::atomic<int>* calls, std::atomic<bool>* on_io,
                                   scoped_refptr<base::SingleThreadTaskRunner> io, MojoResult) {
                                    std::vector<uint8_t> p;
                                    while (mojo::ReadMessageRaw(h, &p, nullptr, 0) == MOJO_RESULT_OK) {}
                                    // Stored before calls is raised. The main thread waits for
                                    // calls to leave zero and then reads on_io, so the other order
                                    // could show it the initial false.
                                    on_io->store(io->BelongsToCurrentThread());
                                    calls->fetch_add(1);
                                },
                                h, calls, on_io, io));
                done.Run();
            },
            &watcher, pipe.handle0.get(), &calls, &on_io, io, created.QuitClosure()));
    RunWithGuard(&created);
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle1.get(), "x"));
    while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(on_io.load());
    ipc_.stop_ipc();
    // Taken after the stop, so a last notification that was still under way before it does not
    // count against the check.
    int before = calls.load();
    // Dropped: no IPC support.
    EXPECT_EQ(MOJO_RESULT_FAILED_PRECONDITION, WriteText(pipe.handle1.get(), "y"));
    // Leaves a stray notification time to show itself; without the pause the comparison could pass
    // too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(before, calls.load());
    base::RunLoop destroyed;
    // The watcher has to go on the IO thread too. The test counts on io still running tasks after
    // stop_ipc().
    io->PostTask(FROM_HERE, base::BindOnce(
                                [](std::unique_ptr<mojo::SimpleWatcher>* w, base::RepeatingClosure done) {
                                    w->reset();
                                    done.Run();
                                },
                                &watcher, destroyed.QuitClosure()));
    RunWithGuard(&destroyed);
}

// A thread reading the pipe for itself keeps the IO thread out of it; what
// that thread leaves unread still reaches the watcher once it is done, with
// nothing else arriving to announce it: a message that came after its read,
// or one read ahead with its own (in no socket any more).
struct DirectReadCase {
    const char* name;
    // Allows a read to take a second message with it. Whether it does depends on that message
    // being there in time.
    bool read_ahead;
    // If false, the second message is written after the first has been read, and so is not part of
    // that read.
    bool second_before_the_read;
    // The IO thread is told of each message before the reader goes on, so
    // that what it reports is held back for the reader.
    bool io_thread_first;
};

// Holds a pipe, a watcher on handle0 that records into r_, and the loop that r_ ends after one
// result. A test calls Watch(), reads directly in an inner scope, and runs the loop only after
// that scope has closed.
class DirectReadTest : public MessagePipeTest, public ::testing::WithParamInterface<DirectReadCase> {
protected:
    DirectReadTest() : watcher_(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::AUTOMATIC) {}
    // The watcher takes everything there is per notification.
    void Watch() {
        ASSERT_EQ(MOJO_RESULT_OK, watcher_.Watch(pipe_.handle0.get(), MOJO_HANDLE_SIGNAL_READABLE,
                                                 base::BindRepeating(&Recorder::OnReady, base::Unretained(&r_))));
    }
    // Returns once the IO thread has waited for readiness since the call:
    // whatever input was there by then it has been told of.
    void LetTheIoThreadSeeInput() {
        // A single task could run before the IO thread waits for readiness again. The second is
        // posted only when the first has finished, so that wait falls between the two.
        for (int turn = 0; turn < 2; ++turn) {
            ASSERT_TRUE(base::PostTaskAndWait(*ipc_.io_runner(), FROM_HERE, base::BindOnce([] {})));
        }
    }

    mojo::MessagePipe pipe_;
    base::RunLoop loop_;
    // Built from loop_ and pipe_, which must therefore be declared before it. watcher_ comes after
    // it and so is destroyed first, while the recorder it points to still exists.
    Recorder r_{{}, &loop_, 1, pipe_.handle0.get(), ReadMode::kDrain};
    mojo::SimpleWatcher watcher_;
    const int guard_ms_ = static_cast<int>(qmd_test::kHangGuardDelta.InMilliseconds());
};

TEST_P(DirectReadTest, WhatTheReaderLeavesReachesTheWatcherWhenItEnds) {
    const DirectReadCase& c = GetParam();
    if (c.read_ahead) mojo::AllowReadAhead(pipe_.handle0.get());
    // An ASSERT inside Watch() returns only from Watch(), so the test has to stop by itself if
    // that failed.
    ASSERT_NO_FATAL_FAILURE(Watch());
    {
        mojo::ScopedDirectRead direct(pipe_.handle0.get());
        // A second direct read on the same pipe. It ends before the outer one, and the pipe counts
        // as being read directly until both are gone.
        mojo::ScopedDirectRead nested(pipe_.handle0.get());
        ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe_.handle1.get(), "first"));
        if (c.second_before_the_read) {
            ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe_.handle1.get(), "second"));
        }
        ASSERT_EQ(MOJO_RESULT_OK, mojo::WaitForReadable(pipe_.handle0.get(), -1, guard_ms_));
        if (c.io_thread_first) LetTheIoThreadSeeInput();
        std::vector<uint8_t> first;
        // Takes "first", and "second" too if read-ahead is allowed and both were written by now.
        // In that case no socket holds anything that could wake the watcher later.
        ASSERT_EQ(MOJO_RESULT_OK, mojo::ReadMessageRaw(pipe_.handle0.get(), &first, nullptr, 0));
        EXPECT_EQ("first", AsText(first));
        if (!c.second_before_the_read) {
            ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe_.handle1.get(), "second"));
            // Waits for "second" but does not read it; leaving it unread is the point of the test.
            ASSERT_EQ(MOJO_RESULT_OK, mojo::WaitForReadable(pipe_.handle0.get(), -1, guard_ms_));
            if (c.io_thread_first) LetTheIoThreadSeeInput();
        }
    }
    RunWithGuard(&loop_);
    // Exactly one notification, for what was left over. If the watcher were not told, the guard
    // would end the loop and the list would be empty.
    EXPECT_EQ((std::vector<MojoResult>{MOJO_RESULT_OK}), r_.results);
    std::vector<uint8_t> payload;
    EXPECT_EQ(MOJO_RESULT_SHOULD_WAIT, mojo::ReadMessageRaw(pipe_.handle0.get(), &payload, nullptr, 0))
        << "the watcher read what was left";
}

// In ReadAheadIoThreadFirst the second message arrives only after the read, so read-ahead is
// allowed there but finds nothing to take. ReadAheadWithTheFirst is the case in which both
// messages leave the socket together.
INSTANTIATE_TEST_SUITE_P(Cases, DirectReadTest,
                         ::testing::Values(DirectReadCase{"ArrivedAfterTheRead", false, false, false},
                                           DirectReadCase{"ArrivedAfterTheReadWithReadAhead", true, false, false},
                                           DirectReadCase{"ReadAheadWithTheFirst", true, true, false},
                                           DirectReadCase{"ArrivedAfterTheReadIoThreadFirst", false, false, true},
                                           DirectReadCase{"ReadAheadIoThreadFirst", true, false, true},
                                           DirectReadCase{"BothBeforeTheReadIoThreadFirst", false, true, true}),
                         [](const ::testing::TestParamInfo<DirectReadCase>& info) {
                             return std::string(info.param.name);
                         });

// The peer's close during a direct read wakes the reader, and the watcher
// learns of it once the read ends, though the IO thread was told first.
TEST_F(DirectReadTest, APeerClosedDuringTheReadReachesTheWatcher) {
    ASSERT_NO_FATAL_FAILURE(Watch());
    {
        mojo::ScopedDirectRead direct(pipe_.handle0.get());
        pipe_.handle1.reset();
        // The wait returns OK for a close as well, though there is no message to read.
        ASSERT_EQ(MOJO_RESULT_OK, mojo::WaitForReadable(pipe_.handle0.get(), -1, guard_ms_));
        LetTheIoThreadSeeInput();
    }
    RunWithGuard(&loop_);
    // The watch is for READABLE only, which can no longer come, so the close shows up as
    // FAILED_PRECONDITION and not as OK.
    EXPECT_EQ((std::vector<MojoResult>{MOJO_RESULT_FAILED_PRECONDITION}), r_.results);
}

// A message read ahead is in no socket to announce it: a watcher that takes
// one message per notification is told of it again.
TEST_F(MessagePipeTest, AMessageReadAheadReachesTheWatcher) {
    mojo::MessagePipe pipe;
    mojo::AllowReadAhead(pipe.handle0.get());
    base::RunLoop loop;
    Recorder r{{}, &loop, 2, pipe.handle0.get(), ReadMode::kOne};
    mojo::SimpleWatcher watcher(FROM_HERE, mojo::SimpleWatcher::ArmingPolicy::AUTOMATIC);
    // Both are written before the watch starts, so the first notification's read can take "second"
    // out of the socket. The second OK then has to come without new input.
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle1.get(), "first"));
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle1.get(), "second"));
    ASSERT_EQ(MOJO_RESULT_OK, watcher.Watch(pipe.handle0.get(), MOJO_HANDLE_SIGNAL_READABLE,
                                            base::BindRepeating(&Recorder::OnReady, base::Unretained(&r))));
    RunWithGuard(&loop);
    EXPECT_EQ((std::vector<MojoResult>{MOJO_RESULT_OK, MOJO_RESULT_OK}), r.results);
    std::vector<uint8_t> payload;
    EXPECT_EQ(MOJO_RESULT_SHOULD_WAIT, mojo::ReadMessageRaw(pipe.handle0.get(), &payload, nullptr, 0));
}

// A watcher re-posts itself after each read while its pipe stays readable;
// another pipe, whose input only the poll reports, is served meanwhile.
TEST_F(MessagePipeTest, AFloodedPipeLeavesTheIoThreadToOtherPipes) {
    constexpr int kFlood = 2000;
    mojo::MessagePipe busy, other;
    for (int i = 0; i < kFlood; ++i) ASSERT_EQ(MOJO_RESULT_OK, WriteText(busy.handle1.get(), "x"));
    // The watchers are made, run and destroyed on the IO thread; the counters are atomic because
    // the main thread polls them. The -1 means that the other pipe has not been read yet.
    struct OnIo {
        std::unique_ptr<mojo::SimpleWatcher> busy, other;
        std::atomic<int> busy_reads{0};
        std::atomic<int> busy_reads_before_other{-1};
    } io;
    // Waits until fn has run, so the lambdas passed in may refer to locals of the test.
    auto run_on_io = [&](std::function<void()> fn) {
        ASSERT_TRUE(base::PostTaskAndWait(*ipc_.io_runner(), FROM_HERE,
                                          base::BindOnce([](std::function<void()> f) { f(); }, std::move(fn))));
    };
    auto read_one = [](mojo::MessagePipeHandle h) {
        std::vector<uint8_t> p;
        mojo::ReadMessageRaw(h, &p, nullptr, 0);
    };
    run_on_io([&] {
        using Policy = mojo::SimpleWatcher::ArmingPolicy;
        io.other = std::make_unique<mojo::SimpleWatcher>(FROM_HERE, Policy::AUTOMATIC);
        io.other->Watch(other.handle0.get(), MOJO_HANDLE_SIGNAL_READABLE, base::BindRepeating([&](MojoResult) {
                            read_one(other.handle0.get());
                            // Notes how far the flood had got when the other pipe had its turn.
                            io.busy_reads_before_other = io.busy_reads.load();
                        }));
        io.busy = std::make_unique<mojo::SimpleWatcher>(FROM_HERE, Policy::AUTOMATIC);
        io.busy->Watch(busy.handle0.get(), MOJO_HANDLE_SIGNAL_READABLE, base::BindRepeating([&](MojoResult) {
                           read_one(busy.handle0.get());
                           // Written from here: the first flood read has run, and
                           // only the poll can tell of this one.
                           if (++io.busy_reads == 1) WriteText(other.handle1.get(), "y");
                       }));
    });
    ASSERT_TRUE(qmd_test::wait_until([&] { return io.busy_reads == kFlood && io.busy_reads_before_other >= 0; }));
    // The message for the other pipe is written at the first flood read. If the reposted watcher
    // kept the thread to itself, the value would be near 2000; it has to stay below 1000.
    EXPECT_LT(io.busy_reads_before_other, kFlood / 2) << "the other pipe waited for the flood to end";
    // Destroyed on their own thread and before the test returns, as their callbacks refer to its
    // locals.
    run_on_io([&] {
        io.busy.reset();
        io.other.reset();
    });
}

TEST_F(MessagePipeTest, QueryReportsSignals) {
    mojo::MessagePipe pipe;
    EXPECT_TRUE(pipe.handle0->QuerySignalsState().writable());
    EXPECT_FALSE(pipe.handle0->QuerySignalsState().readable());
    ASSERT_EQ(MOJO_RESULT_OK, WriteText(pipe.handle1.get(), "x"));
    EXPECT_TRUE(pipe.handle0->QuerySignalsState().readable());
    pipe.handle1.reset();
    std::vector<uint8_t> payload;
    // The message was sent before the peer closed and can still be read after it. It has to be
    // taken first, since the pipe stays readable while it waits.
    ASSERT_EQ(MOJO_RESULT_OK, mojo::ReadMessageRaw(pipe.handle0.get(), &payload, nullptr, 0));
    mojo::HandleSignalsState s = pipe.handle0->QuerySignalsState();
    EXPECT_TRUE(s.peer_closed());
    // Closed and empty, the pipe can never become readable again. This is the state in which a
    // watcher for READABLE reports FAILED_PRECONDITION.
    EXPECT_FALSE(s.can_satisfy_any(MOJO_HANDLE_SIGNAL_READABLE));
}

}  // namespace
