// The host's reading rule for the bootstrap pipe, in-process.
#include "processchild/framework/servermanager/pipe_reader.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/run_loop.h"
#include "platform/base/single_thread_task_executor.h"
#include "tests/support/hang_guard.h"
#include "tests/support/ipc_environment.h"

namespace {

using com::pluginsystem::plugin::PipeReader;

// The text "MessagePipe" with its closing zero, 12 bytes in all. The reader tests need a payload
// that is not empty; the test without a payload sends the same kind of handle with none.
const std::vector<uint8_t> kTaskPipeMessage = {'M', 'e', 's', 's', 'a', 'g', 'e', 'P', 'i', 'p', 'e', 0};

// A task pipe as the SDK sends it: the far end travels, the near end stays
// here and tells whether the far end was closed.
struct TaskPipe {
    mojo::MessagePipe pipe;
    // Asks for the current state without waiting, so a test has to poll it through run_until().
    bool far_end_closed() const { return pipe.handle0.get().QuerySignalsState().peer_closed(); }
};

class PipeReaderTest : public ::testing::Test {
protected:
    // Destroys the reader before the members. By declaration order delivered_ would go first,
    // while the reader still holds callbacks that write to it.
    ~PipeReaderTest() override { reader_.reset(); }

    // Writes one message with the far ends of `pipes` on the bootstrap pipe.
    void send(const std::vector<uint8_t>& payload, std::vector<TaskPipe*> pipes) {
        std::vector<MojoHandle> handles;
        // Gives up the test's ownership of the far end. From here on only the message, and then
        // whoever reads it, keeps it open, which is what makes far_end_closed() tell something
        // about the reader.
        for (auto* task : pipes) handles.push_back(task->pipe.handle1.release().value());
        ASSERT_EQ(mojo::WriteMessageRaw(sdk_end_.get(), payload.data(), payload.size(), handles.data(), handles.size(),
                                        MOJO_WRITE_MESSAGE_FLAG_NONE),
                  MOJO_RESULT_OK);
    }

    void start_reader() {
        // Moves the host's end away, so a test can create its reader only once. Messages sent
        // earlier are already queued on the pipe at this point.
        reader_ = std::make_unique<PipeReader>(std::move(host_end_));
        reader_->set_ready_callback(
            1000,
            [this](mojo::ScopedHandleBase<mojo::MessagePipeHandle>& pipe) {
                // Takes the pipe out of the reference, so the test owns it and it stays open after
                // the callback.
                delivered_.push_back(std::move(pipe));
                // Reads run_loop_ when the callback runs, not when it is set: run_until() replaces
                // the loop in each round, and the current one must be stopped.
                run_loop_->Quit();
            },
            [this] {
                ++errors_;
                run_loop_->Quit();
            });
    }

    // Runs the main loop until `done` holds (bounded by the hang guard).
    template <typename Done>
    void run_until(Done done) {
        const auto give_up = std::chrono::steady_clock::now() + qmd_test::kHangGuard;
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            // A run loop can be run only once, so each round needs a new one.
            run_loop_ = std::make_unique<base::RunLoop>();
            // Ends the round after 5 ms even if no callback does. Some conditions, such as a
            // closed far end, change without a callback that would quit the loop.
            main_.task_runner()->PostDelayedTask(FROM_HERE, run_loop_->QuitClosure(), base::Milliseconds(5));
            run_loop_->Run();
        }
        // Checks once more, so a condition met during the last round before the deadline still
        // counts.
        ASSERT_TRUE(done());
    }

    // Runs the main loop for a while (to show that something does not happen).
    void spin(std::chrono::milliseconds duration) {
        run_loop_ = std::make_unique<base::RunLoop>();
        main_.task_runner()->PostDelayedTask(FROM_HERE, run_loop_->QuitClosure(), base::Milliseconds(duration.count()));
        run_loop_->Run();
    }

    // Whether the delivered pipe is the far end of `task`.
    static bool is_far_end_of(mojo::ScopedMessagePipeHandle& delivered, TaskPipe& task) {
        const uint8_t probe = 7;
        // Writes one byte into the delivered pipe and expects it at the near end of the task. Only
        // the two ends of one pipe can pass this; a delivered pipe that is already closed fails at
        // the write.
        if (mojo::WriteMessageRaw(delivered.get(), &probe, 1, nullptr, 0, MOJO_WRITE_MESSAGE_FLAG_NONE) !=
            MOJO_RESULT_OK) {
            return false;
        }
        std::vector<uint8_t> payload;
        return qmd_test::wait_until([&] {
                   return mojo::ReadMessageRaw(task.pipe.handle0.get(), &payload, nullptr,
                                               MOJO_READ_MESSAGE_FLAG_NONE) == MOJO_RESULT_OK;
               }) &&
               payload == std::vector<uint8_t>{probe};
    }

    // Declared first, so the thread has its task runner before the first run loop is made and
    // keeps it until the members below are gone.
    base::SingleThreadTaskExecutor main_;
    qmd_test::IpcEnvironment ipc_;
    mojo::MessagePipe bootstrap_;
    // Both names refer to the handles inside bootstrap_, so moving or resetting them acts on the
    // pipe itself.
    mojo::ScopedMessagePipeHandle& sdk_end_ = bootstrap_.handle0;
    mojo::ScopedMessagePipeHandle& host_end_ = bootstrap_.handle1;
    std::unique_ptr<base::RunLoop> run_loop_ = std::make_unique<base::RunLoop>();
    std::unique_ptr<PipeReader> reader_;
    std::vector<mojo::ScopedMessagePipeHandle> delivered_;
    int errors_ = 0;
};

TEST_F(PipeReaderTest, TaskPipeOfAMessageReachesTheReadyCallback) {
    TaskPipe task;
    start_reader();
    send(kTaskPipeMessage, {&task});
    run_until([&] { return !delivered_.empty(); });
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_TRUE(is_far_end_of(delivered_[0], task));
}

TEST_F(PipeReaderTest, FurtherHandlesOfAMessageAreClosed) {
    TaskPipe first, second;
    start_reader();
    send(kTaskPipeMessage, {&first, &second});
    // Waits for both events, since delivery of the first handle and closing of the second need not
    // be seen in the same round.
    run_until([&] { return !delivered_.empty() && second.far_end_closed(); });
    EXPECT_TRUE(is_far_end_of(delivered_[0], first));
}

TEST_F(PipeReaderTest, OfMessagesQueuedBeforeTheReaderWakesOnlyTheLastIsDelivered) {
    TaskPipe first, second;
    // Both messages are queued before the reader exists, so it finds the two together when it
    // first wakes.
    send(kTaskPipeMessage, {&first});
    send(kTaskPipeMessage, {&second});
    start_reader();
    run_until([&] { return !delivered_.empty() && first.far_end_closed(); });
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_TRUE(is_far_end_of(delivered_[0], second));
}

TEST_F(PipeReaderTest, MessageFollowedByThePeersCloseReportsTheLossOnly) {
    TaskPipe task;
    send(kTaskPipeMessage, {&task});
    // The message is already queued when its sender goes away, so the reader meets the message and
    // the loss together. The loss wins: the task pipe is closed, not delivered.
    sdk_end_.reset();
    start_reader();
    run_until([&] { return errors_ > 0 && task.far_end_closed(); });
    EXPECT_TRUE(delivered_.empty());
}

TEST_F(PipeReaderTest, MessageWithoutPayloadDeliversNothingAndClosesItsHandles) {
    TaskPipe task;
    start_reader();
    // No bytes, but one handle. Closing that handle is the only visible sign that the message was
    // read.
    send({}, {&task});
    run_until([&] { return task.far_end_closed(); });
    EXPECT_TRUE(delivered_.empty());
    EXPECT_EQ(errors_, 0);
}

TEST_F(PipeReaderTest, WithoutCallbacksTaskPipesAreReadAndClosed) {
    TaskPipe task;
    reader_ = std::make_unique<PipeReader>(std::move(host_end_));
    reader_->set_ready_callback(1000, {}, [this] { ++errors_; });  // empty ready: nothing stored
    send(kTaskPipeMessage, {&task});
    run_until([&] { return task.far_end_closed(); });
    sdk_end_.reset();
    // The absence of a call can only be shown for a limited time. The peer is closed now, and with
    // the ready callback empty the error callback was not kept either, so 30 ms of running must
    // leave errors_ at 0.
    spin(std::chrono::milliseconds(30));
    EXPECT_EQ(errors_, 0);
}

}  // namespace
