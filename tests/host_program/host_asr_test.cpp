// KorvaneHost serving the speech-recognition double (plugin id 1004).

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "platform/mojo/bindings/receiver.h"
#include "solution/serverimpl/ipc_thread.h"
#include "tests/host_program/host_server_fixture.h"
#include "tests/support/recorder.h"

namespace {

using namespace qmd_test;
using mojom::SPEECHCAPTURENOTIFY;

// The SDK side's AsrCallback: records every event it receives.
class RecordingAsrCallback : public mojom::AsrCallback {
public:
    struct Event {
        SPEECHCAPTURENOTIFY kind;
        std::string text;
        // Lets a whole vector of events be compared at once, kind and text together, so a wrong
        // order fails as well as a wrong value.
        bool operator==(const Event& other) const { return kind == other.kind && text == other.text; }
    };

    // The receiver dispatches to this object by pointer, so the object must not move or die while
    // it is bound.
    RecordingAsrCallback() : receiver_(this) {}
    // A message being dispatched finishes before the members go.
    ~RecordingAsrCallback() override {
        // Unbinding comes first so that no further event is dispatched; the wait then lets one
        // already running on the IPC thread finish. In the other order an event could start after
        // the wait and touch `events_` during destruction.
        receiver_.reset();
        com::pluginsystem::plugin::wait_for_ipc_thread();
    }

    mojo::PendingRemote<mojom::AsrCallback> bind() {
        // Events are dispatched on the IO task runner while the test reads from its own thread,
        // which is why they go through the recorder and `events()` hands out a copy.
        return receiver_.BindNewPipeAndPassRemote(mojo::core::GetIOTaskRunner());
    }
    void on_asr_result(SPEECHCAPTURENOTIFY kind, const std::string& text) override { events_.add({kind, text}); }
    std::vector<Event> events() const { return events_.snapshot(); }
    bool wait_for_count(size_t count) const { return events_.wait_for(count); }

private:
    Recorder<Event> events_;
    mojo::Receiver<mojom::AsrCallback> receiver_;
};

// Gives gtest a readable form, kind number and text, when a comparison of events fails.
std::ostream& operator<<(std::ostream& os, const RecordingAsrCallback::Event& event) {
    return os << static_cast<int>(event.kind) << ":" << event.text;
}

class HostAsrTest : public HostServerTest {
protected:
    HostAsrTest() : HostServerTest(1004, "ASR_DOUBLE_JOURNAL", QMD_DOUBLE_ASR) {}

    void start(const std::string& library) {
        launch(library);
        asr_ = connect<mojom::AsrServer>();
    }
    void start() { start(library_); }

    // Takes the remote as a parameter so that a test can also ask over a second task pipe. It
    // blocks until the reply comes. Without one the expectation fails and -12345 is returned,
    // which matches no result these tests expect.
    static int32_t result_of(const std::unique_ptr<ServerRemote<mojom::AsrServer>>& asr,
                             const std::function<void(mojom::AsrServer*, base::OnceCallback<void(int32_t)>)>& send) {
        Reply<int32_t> reply;
        send(proxy(asr), reply.callback());
        auto values = reply.wait();
        EXPECT_TRUE(values.has_value());
        return values ? std::get<0>(*values) : -12345;
    }
    int32_t init() {
        return result_of(asr_, [](auto* s, auto cb) { s->asr_init(std::move(cb)); });
    }
    // The parameter doubles as a script for the engine double: `result=` sets the return value,
    // `events=` lists events to send and `storm=` starts a flood of them.
    int32_t start_capture(const std::string& param) {
        return result_of(asr_, [&](auto* s, auto cb) { s->asr_start_recognition(param, std::move(cb)); });
    }

    std::unique_ptr<ServerRemote<mojom::AsrServer>> asr_;
};

// The SDK process has stopped and never reads its callback pipe: the events
// the engine keeps sending cannot be held back, so past the pipe's cap the
// host gives the pipe up instead of keeping them all.
TEST_F(HostAsrTest, EventsTowardsACallbackThatIsNeverReadEndItsPipeAtTheCap) {
    start();
    ASSERT_EQ(init(), 0);
    mojo::MessagePipe callback;  // our end is never read
    // Only `handle0` goes to the host. `handle1` stays open in this scope, so the host sees a peer
    // that is slow to read, not one that has closed.
    proxy(asr_)->set_asr_callback(mojo::PendingRemote<mojom::AsrCallback>(std::move(callback.handle0), 0));
    const int pid = host_.process().Pid();
    // Measured after init so that loading the engine does not count towards the growth.
    const size_t before = qmd_test::resident_bytes(pid);
    // Events of 64 KiB, three times the cap; under a sanitizer, where the
    // memory is not measured, just past it.
    const int events = qmd_test::kSanitizedBuild ? 1280 : 3072;
    ASSERT_EQ(start_capture("storm=" + std::to_string(events) + ";threads=1;pad=65536"), 0);
    auto broken_logged = [&] {
        // Prefix and tail are matched separately because the number of queued bytes between them
        // varies from run to run.
        for (const auto& message : log_messages()) {
            if (message.rfind("message pipe: ", 0) == 0 &&
                message.find(" bytes queued for a peer that does not read; the pipe is broken") != std::string::npos)
                return true;
        }
        return false;
    };
    if (!qmd_test::kSanitizedBuild) {
        ASSERT_TRUE(journal_.wait_for_count("storm thread=", 1));
        // A host that kept the whole storm would grow by about 192 MiB, so staying under 128 MiB
        // shows that events were discarded.
        EXPECT_LT(qmd_test::resident_bytes(pid) - before, size_t{128} << 20);
    }
    // A sanitizer's storm is slow: a few hang guards' worth.
    for (int guard = 0; guard < 3 && !broken_logged(); ++guard) wait_until(broken_logged);
    EXPECT_TRUE(broken_logged()) << log_text();
    // What got into the socket can be read; then the pipe ends.
    MojoResult last = MOJO_RESULT_OK;
    // Each attempt drains whatever is readable. An empty pipe that is still open makes the wait
    // try again; the failed precondition appears once the messages are used up and the far end is
    // gone.
    EXPECT_TRUE(wait_until([&] {
        std::vector<uint8_t> bytes;
        std::vector<mojo::ScopedHandle> handles;
        while ((last = mojo::ReadMessageRaw(callback.handle1.get(), &bytes, &handles, MOJO_READ_MESSAGE_FLAG_NONE)) ==
               MOJO_RESULT_OK) {}
        return last == MOJO_RESULT_FAILED_PRECONDITION;
    }));
    // The host serves on.
    EXPECT_EQ(start_capture("result=5"), 5);
}

// One control method, the result the engine double returns for it and the exact journal line the
// call must leave.
struct ControlCase {
    const char* name;
    std::function<void(mojom::AsrServer*, base::OnceCallback<void(int32_t)>)> send;
    int32_t engine_result;
    const char* journal_line;
};

// Readable case names in test listings.
void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

// The start case has the double return -77 and carries non-ASCII text, so both the result and the
// parameter must cross the pipe unchanged.
const ControlCase kControlCases[] = {
    {"init", [](auto* s, auto cb) { s->asr_init(std::move(cb)); }, 0, "InitSDK callback=1"},
    {"uninit", [](auto* s, auto cb) { s->asr_uninit(std::move(cb)); }, 0, "UnInitSDK"},
    {"start", [](auto* s, auto cb) { s->asr_start_recognition("result=-77;lang=zh 中文", std::move(cb)); }, -77,
     "StartSpeechCapture param=result=-77;lang=zh 中文"},
    {"stop", [](auto* s, auto cb) { s->asr_stop_recognition(std::move(cb)); }, 0, "StopSpeechCapture"},
};

class HostAsrControlTest : public HostAsrTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(HostAsrControlTest, AnswersWithWhatTheEngineReturned) {
    start();
    EXPECT_EQ(result_of(asr_, GetParam().send), GetParam().engine_result);
    EXPECT_EQ(journal_.lines(), std::vector<std::string>{GetParam().journal_line});
}

// With no library to call, each operation answers 1000 and the journal stays empty.
TEST_P(HostAsrControlTest, Answers1000WithoutTheLibrary) {
    start(missing_library());
    EXPECT_EQ(result_of(asr_, GetParam().send), 1000);
    EXPECT_TRUE(journal_.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Operations, HostAsrControlTest, ::testing::ValuesIn(kControlCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostAsrTest, ForwardsEngineEventsInOrderOnlyAfterACallbackIsSet) {
    start();
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(start_capture("events=1:dropped"), 0);
    // The event must have been sent before a callback is set; otherwise it could still be under
    // way and reach the new callback.
    ASSERT_TRUE(journal_.wait_for_line("events sent=1"));

    RecordingAsrCallback callback;
    proxy(asr_)->set_asr_callback(callback.bind());
    // The `%s` has to arrive as plain text, and the double's `<null>` event text has to arrive as
    // an empty string.
    ASSERT_EQ(start_capture("events=0:log line|1:hello %s|2:failed|1:<null>"), 0);
    ASSERT_TRUE(callback.wait_for_count(4));
    using E = RecordingAsrCallback::Event;
    EXPECT_EQ(callback.events(), (std::vector<E>{{SPEECHCAPTURENOTIFY::SPEECHCAPTURENOTIFY_LOG, "log line"},
                                                 {SPEECHCAPTURENOTIFY::SPEECHCAPTUREEVENT_SUCC, "hello %s"},
                                                 {SPEECHCAPTURENOTIFY::SPEECHCAPTUREEVENT_ERR, "failed"},
                                                 {SPEECHCAPTURENOTIFY::SPEECHCAPTUREEVENT_SUCC, ""}}));
}

TEST_F(HostAsrTest, EventsGoToTheNewestCallbackOnly) {
    start();
    ASSERT_EQ(init(), 0);
    RecordingAsrCallback first, second;
    proxy(asr_)->set_asr_callback(first.bind());
    // Both callbacks are set on one pipe, so the host handles them in order and the second
    // replaces the first before capture starts.
    proxy(asr_)->set_asr_callback(second.bind());
    ASSERT_EQ(start_capture("events=1:one|1:two"), 0);
    ASSERT_TRUE(second.wait_for_count(2));
    // Both events have left the engine by now, so an empty first recorder means they were not sent
    // there.
    ASSERT_TRUE(journal_.wait_for_line("events sent=2"));
    EXPECT_TRUE(first.events().empty());
}

TEST_F(HostAsrTest, ALostTaskPipeDropsTheCallbackUntilANewPipeSetsOne) {
    start();
    ASSERT_EQ(init(), 0);
    RecordingAsrCallback lost;
    proxy(asr_)->set_asr_callback(lost.bind());
    asr_.reset();  // the SDK side closes its task pipe

    asr_ = connect<mojom::AsrServer>();
    // The new pipe has no callback yet, so this event must reach nobody, and above all not the
    // callback set through the closed pipe.
    ASSERT_EQ(start_capture("events=1:nobody listens"), 0);
    ASSERT_TRUE(journal_.wait_for_line("events sent=1"));
    RecordingAsrCallback fresh;
    proxy(asr_)->set_asr_callback(fresh.bind());
    ASSERT_EQ(start_capture("events=1:heard"), 0);
    ASSERT_TRUE(fresh.wait_for_count(1));
    EXPECT_EQ(fresh.events().front().text, "heard");
    EXPECT_TRUE(lost.events().empty());
}

TEST_F(HostAsrTest, ASecondTaskPipeReplacesTheFirst) {
    start();
    auto second = connect<mojom::AsrServer>();
    // Connecting again is enough to make the host close the earlier pipe; no request is needed on
    // the new one.
    EXPECT_TRUE(asr_->disconnected_within());
    EXPECT_EQ(result_of(second, [](auto* s, auto cb) { s->asr_stop_recognition(std::move(cb)); }), 0);
}

TEST_F(HostAsrTest, ShutdownUninitialisesTheEngineOnceAndExitsCleanly) {
    start();
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(shut_down(), 0);
    // The test never asks for uninit, so the single line comes from the host's own shutdown.
    EXPECT_EQ(journal_.lines_starting("UnInitSDK").size(), 1u);
}

// Per engine thread ("TAG T"), how many events arrived; fails when one
// thread's events arrive out of order.
std::map<std::string, long> count_in_order(const std::vector<RecordingAsrCallback::Event>& events) {
    // Holds the lowest index still acceptable per thread, starting at 0. Gaps are allowed and the
    // value is the last index plus one, so indexes 3, 4 and 7 leave 8.
    std::map<std::string, long> next;
    for (const auto& event : events) {
        // The index follows the last space, so "b 2 17" splits into thread "b 2" and index 17.
        auto space = event.text.rfind(' ');
        const std::string thread = event.text.substr(0, space);
        const long index = std::stol(event.text.substr(space + 1));
        EXPECT_GE(index, next[thread]) << event.text;
        next[thread] = index + 1;
    }
    return next;
}

TEST_F(HostAsrTest, EventStormWhileTheTaskPipeIsReplaced) {
    // Has to match the `storm=1500` in both capture calls below.
    constexpr long kPerThread = 1500;
    start();
    ASSERT_EQ(init(), 0);
    RecordingAsrCallback before;
    proxy(asr_)->set_asr_callback(before.bind());
    ASSERT_EQ(start_capture("storm=1500;threads=4;tag=a"), 0);

    // Replaced while the engine threads are sending.
    asr_ = connect<mojom::AsrServer>();
    RecordingAsrCallback after;
    proxy(asr_)->set_asr_callback(after.bind());
    ASSERT_EQ(start_capture("storm=1500;threads=4;tag=b"), 0);
    // Two storms of four threads each leave eight lines.
    ASSERT_TRUE(journal_.wait_for_count("storm thread=", 8));

    // Every event of the second storm reaches the new callback, each engine
    // thread's in the order sent; the first storm's only partly, in order.
    ASSERT_TRUE(wait_until([&] {
        // Complete once the four threads add up to 6000; the counts are built afresh from a
        // snapshot on each attempt.
        auto counts = count_in_order(after.events());
        return counts["b 0"] + counts["b 1"] + counts["b 2"] + counts["b 3"] == 4 * kPerThread;
    }));
    // The old callback was cut off at an unpredictable point, so its counts have only an upper
    // bound, and nothing tagged "b" may appear in it.
    for (auto& [thread, count] : count_in_order(before.events())) {
        EXPECT_EQ(thread.substr(0, 1), "a");
        EXPECT_LE(count, kPerThread);
    }
    EXPECT_EQ(shut_down(), 0);
}

}  // namespace
