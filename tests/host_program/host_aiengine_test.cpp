// KorvaneHost serving the AI-engine double (plugin id 1003).

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "platform/mojo/core/core_state.h"
#include "platform/mojo/core/descriptor_passing.h"
#include "platform/mojo/core/endpoint.h"
#include "tests/host_program/host_server_fixture.h"

namespace {

using namespace qmd_test;

using OcrReply = Reply<int64_t, mojom::OcrResultPtr>;

class HostAIEngineTest : public HostServerTest {
protected:
    HostAIEngineTest() : HostServerTest(1003, "AIENGINE_DOUBLE_JOURNAL", QMD_DOUBLE_AIENGINE) {}
    ~HostAIEngineTest() override { unsetenv("AIENGINE_DOUBLE_INIT_RESULT"); }

    void start(const std::string& library) {
        launch(library);
        engine_ = connect<mojom::AIEngineServer>();
    }
    void start() { start(library_); }

    int32_t init() {
        return answer([&](auto cb) { proxy(engine_)->aiengine_init(std::move(cb)); });
    }
    int32_t uninit() {
        return answer([&](auto cb) { proxy(engine_)->aiengine_uninit(std::move(cb)); });
    }
    static int32_t answer(const std::function<void(base::OnceCallback<void(int32_t)>)>& send) {
        Reply<int32_t> reply;
        send(reply.callback());
        auto values = reply.wait();
        EXPECT_TRUE(values.has_value());
        return values ? std::get<0>(*values) : -12345;
    }

    void ocr(OcrReply& reply, const std::string& input, int64_t cookie, bool flag_1 = false, bool flag_2 = false) {
        proxy(engine_)->aiengine_ocr(input, flag_1, flag_2, cookie, reply.callback());
    }
    // The reply's cookie and result; fails the test when none came.
    std::pair<int64_t, mojom::OcrResultPtr> reply_of(OcrReply& reply) {
        auto values = reply.wait();
        EXPECT_TRUE(values.has_value());
        if (!values) return {0, nullptr};
        return {std::get<0>(*values), std::move(std::get<1>(*values))};
    }

    std::vector<std::string> texts_of(OcrReply& reply) {
        auto result = reply_of(reply).second;
        return result ? result->texts : std::vector<std::string>{"(no reply)"};
    }

    std::unique_ptr<ServerRemote<mojom::AIEngineServer>> engine_;
};

std::vector<std::vector<int>> corners_of(const mojom::OcrResult& result) {
    std::vector<std::vector<int>> corners;
    for (const auto& box : result.boxes) {
        corners.push_back({box->point_1->x, box->point_1->y, box->point_2->x, box->point_2->y, box->point_3->x,
                           box->point_3->y, box->point_4->x, box->point_4->y});
    }
    return corners;
}

constexpr int64_t kBigCookie = int64_t{1} << 40;

// ---- every method against the engine --------------------------------------

TEST_F(HostAIEngineTest, InitAndUninitAnswerWhatTheEngineReturned) {
    start();
    EXPECT_EQ(uninit(), 1000);  // never initialised: the engine is not called
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(uninit(), 0);
    EXPECT_EQ(uninit(), 0);
    EXPECT_EQ(journal_.lines(), (std::vector<std::string>{"ai_engine_init", "ai_engine_uninit", "ai_engine_uninit"}));
    EXPECT_TRUE(wait_for_log("uninit: aiengine is not inited"));
    // The engine's own line, logged as text and never as a format.
    EXPECT_TRUE(wait_for_log("ai_engine_init ready %s%s%d%s"));
}

struct InitResultCase {
    const char* engine_result;
    int32_t reply;
    size_t engine_inits_after_two_requests;  // 1: counted as initialised
};

// Readable case names in test listings.
void PrintTo(const InitResultCase& c, std::ostream* os) {
    *os << c.engine_result;
}

class HostAIEngineInitResultTest : public HostAIEngineTest, public ::testing::WithParamInterface<InitResultCase> {};

TEST_P(HostAIEngineInitResultTest, OnlyResult1000CountsAsNotStarted) {
    setenv("AIENGINE_DOUBLE_INIT_RESULT", GetParam().engine_result, 1);
    start();
    EXPECT_EQ(init(), GetParam().reply);
    OcrReply first, second;
    ocr(first, "mode=sync", 1);
    ocr(second, "mode=sync", 2);
    EXPECT_EQ(reply_of(first).first, 1);
    EXPECT_EQ(reply_of(second).first, 2);
    EXPECT_EQ(journal_.lines_starting("ai_engine_init").size(), GetParam().engine_inits_after_two_requests);
}

INSTANTIATE_TEST_SUITE_P(Results, HostAIEngineInitResultTest,
                         ::testing::Values(InitResultCase{"-1", -1, 1}, InitResultCase{"1000", 1000, 3}));

// ---- recognition ----------------------------------------------------------

struct OcrCase {
    const char* name;
    const char* input;
    std::vector<std::string> texts;
    int32_t code;
    std::vector<std::vector<int>> corners;
};

// Readable case names in test listings.
void PrintTo(const OcrCase& c, std::ostream* os) {
    *os << c.name;
}

const OcrCase kOcrCases[] = {
    {"Synchronous", "mode=sync;texts=first|second;code=7", {"first", "second"}, 7, {}},
    {"Threaded", "mode=thread;texts=t;boxes=1,2,3,4,5,6,7,8", {"t"}, 0, {{1, 2, 3, 4, 5, 6, 7, 8}}},
    {"EarlyFromAnotherThread",
     "mode=early;texts=e;code=-3;boxes=1,1,2,2,3,3,4,4|-5,6,7,-8,0,0,9,9",
     {"e"},
     -3,
     {{1, 1, 2, 2, 3, 3, 4, 4}, {-5, 6, 7, -8, 0, 0, 9, 9}}},
    {"NullResultAnsweredEmpty", "mode=null;texts=ignored", {}, 0, {}},
};

class HostAIEngineOcrTest : public HostAIEngineTest, public ::testing::WithParamInterface<OcrCase> {};

TEST_P(HostAIEngineOcrTest, RepliesWithTheEnginesResultAndTheCookie) {
    start();
    OcrReply reply;
    ocr(reply, GetParam().input, kBigCookie, true, false);
    auto [cookie, result] = reply_of(reply);
    EXPECT_EQ(cookie, kBigCookie);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->texts, GetParam().texts);
    EXPECT_EQ(result->code, GetParam().code);
    EXPECT_EQ(corners_of(*result), GetParam().corners);
    EXPECT_EQ(journal_.lines_starting("ai_engine_ocr"),
              std::vector<std::string>{std::string("ai_engine_ocr input=") + GetParam().input + " flag_1=1 flag_2=0"});
    EXPECT_TRUE(wait_for_log("AIEngineServerImpl aiengine_ocr cookie=1099511627776"));
}

INSTANTIATE_TEST_SUITE_P(Modes, HostAIEngineOcrTest, ::testing::ValuesIn(kOcrCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostAIEngineTest, RefusedRequestsAreAnsweredAtOnceWithAnEmptyResult) {
    start(missing_library());
    OcrReply reply;
    ocr(reply, "mode=sync;texts=x", kBigCookie);
    auto [cookie, result] = reply_of(reply);
    EXPECT_EQ(cookie, kBigCookie);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->texts.empty() && result->boxes.empty());
    EXPECT_EQ(result->code, 0);
    EXPECT_EQ(init(), 1000);
    EXPECT_TRUE(wait_for_log("ocr: aiengine is not inited"));

    // The library put in place later is found by the next request.
    install_library(missing_library());
    OcrReply later;
    ocr(later, "mode=sync;texts=found", 5);
    EXPECT_EQ(texts_of(later), std::vector<std::string>{"found"});
}

// The engine breaks its word and hands out a context that is still waiting:
// both requests are answered, once each, one of them empty.
TEST_F(HostAIEngineTest, AReusedContextStillAnswersEachRequestOnce) {
    start();
    OcrReply waiting, reused, releasing;
    ocr(waiting, "mode=never;ctx=9", 100);
    // Reported only once its call has returned: a report that came while
    // it was in flight would go to the request stored under its context.
    ocr(reused, "mode=held;ctx=9;texts=second", 200);
    ocr(releasing, "release;mode=never;ctx=10", 300);
    auto first = reply_of(waiting);
    auto second = reply_of(reused);
    EXPECT_EQ(first.first, 100);
    EXPECT_EQ(second.first, 200);
    ASSERT_TRUE(first.second && second.second);
    std::multiset<std::vector<std::string>> texts{first.second->texts, second.second->texts};
    EXPECT_EQ(texts, (std::multiset<std::vector<std::string>>{{}, {"second"}}));
    EXPECT_FALSE(engine_->disconnected_within(std::chrono::milliseconds(0)));
}

// The engine may hand a context out again once it has reported it. Here the
// report comes while the next call, which gets the same context, is in
// flight: each request still gets its own texts.
TEST_F(HostAIEngineTest, AContextReusedAfterItsReportAnswersEachRequestWithItsOwnTexts) {
    start();
    OcrReply older, newer;
    ocr(older, "mode=held;ctx=5;texts=older", 1);
    ocr(newer, "release;mode=thread;ctx=5;texts=newer", 2);
    EXPECT_EQ(texts_of(older), std::vector<std::string>{"older"});
    EXPECT_EQ(texts_of(newer), std::vector<std::string>{"newer"});
    EXPECT_FALSE(engine_->disconnected_within(std::chrono::milliseconds(0)));
}

TEST_F(HostAIEngineTest, AReplyForALostPipeIsNeverSentOnTheNextOne) {
    start();
    OcrReply lost;
    ocr(lost, "mode=thread;delay_ms=200;ctx=31;texts=late", 7);
    ASSERT_TRUE(
        journal_.wait_for_line("ai_engine_ocr input=mode=thread;delay_ms=200;ctx=31;texts=late flag_1=0 flag_2=0"));
    engine_.reset();
    EXPECT_FALSE(lost.wait().has_value());

    engine_ = connect<mojom::AIEngineServer>();
    ASSERT_TRUE(journal_.wait_for_line("reported ctx=31"));
    // A stray reply on the new pipe would break it before this one.
    OcrReply served;
    ocr(served, "mode=sync;ctx=32;texts=new pipe", 8);
    EXPECT_EQ(texts_of(served), std::vector<std::string>{"new pipe"});
    EXPECT_FALSE(engine_->disconnected_within(std::chrono::milliseconds(0)));
}

TEST_F(HostAIEngineTest, ASecondTaskPipeReplacesTheFirst) {
    start();
    auto second = connect<mojom::AIEngineServer>();
    EXPECT_TRUE(engine_->disconnected_within());
    Reply<int32_t> reply;
    proxy(second)->aiengine_init(reply.callback());
    ASSERT_TRUE(reply.wait().has_value());
    EXPECT_EQ(journal_.lines_starting("ai_engine_init").size(), 1u);
}

TEST_F(HostAIEngineTest, ManyThreadedRequestsAreEachAnsweredOnce) {
    start();
    constexpr int kRequests = 300;
    std::vector<OcrReply> replies(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        const char* mode = i % 3 == 0 ? "sync" : i % 3 == 1 ? "early" : "thread";
        ocr(replies[i], std::string("mode=") + mode + ";texts=" + std::to_string(i), i);
    }
    for (int i = 0; i < kRequests; ++i) {
        auto [cookie, result] = reply_of(replies[i]);
        EXPECT_EQ(cookie, i);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->texts, std::vector<std::string>{std::to_string(i)});
    }
    EXPECT_EQ(shut_down(), 0);
}

// ---- what a hostile peer sends on the task pipe -----------------------------

// The bytes of one aiengine_init request, as a remote writes them.
std::vector<uint8_t> init_request_bytes() {
    mojo::MessagePipe pipe;
    std::vector<uint8_t> bytes;
    {
        mojo::Remote<mojom::AIEngineServer> remote(
            mojo::PendingRemote<mojom::AIEngineServer>(std::move(pipe.handle0), 0), mojo::core::GetIOTaskRunner());
        remote->aiengine_init(base::BindOnce([](int32_t) {}));
        std::vector<mojo::ScopedHandle> handles;
        EXPECT_EQ(mojo::ReadMessageRaw(pipe.handle1.get(), &bytes, &handles, MOJO_READ_MESSAGE_FLAG_NONE),
                  MOJO_RESULT_OK);
    }
    return bytes;
}

// Sends one whole message as a single fragment on a raw pipe end and waits
// for the reply: the far end is then bound and watching.
void request_and_wait_for_reply(int fd, const std::vector<uint8_t>& message) {
    mojo::core::FragmentHeader header{mojo::core::kFirstFragmentMagic, 0, message.size()};
    iovec iov[2] = {{&header, sizeof(header)}, {const_cast<uint8_t*>(message.data()), message.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ASSERT_EQ(sendmsg(fd, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(header) + message.size()));
    pollfd readable{fd, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(qmd_test::kHangGuard).count())), 1);
    std::vector<char> reply(64 * 1024);
    ASSERT_GT(recv(fd, reply.data(), reply.size(), 0), 0);
}

struct DatagramCase {
    const char* name;
    size_t payload_bytes;  // 0: the empty datagram that reads as an end of stream
    size_t descriptors;    // beyond what a message may carry: truncated
};

void PrintTo(const DatagramCase& c, std::ostream* os) {
    *os << c.name;
}

class HostAIEngineDatagramTest : public HostAIEngineTest, public ::testing::WithParamInterface<DatagramCase> {};

// The engine host outlives each task pipe, so whatever a datagram left open
// would add up pipe after pipe.
TEST_P(HostAIEngineDatagramTest, DescriptorsItCarriesAreClosed) {
    start();
    EXPECT_EQ(init(), 0);
    const size_t before = qmd_test::open_descriptors(host_.process().Pid());
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        base::ScopedFD ours(ends[0]);
        ASSERT_TRUE(host_.send_task_pipe(mojo::ScopedMessagePipeHandle(
            mojo::MessagePipeHandle(mojo::core::AddReceivedDescriptor(base::ScopedFD(ends[1]))))));
        request_and_wait_for_reply(ours.get(), init_request_bytes());
        std::vector<base::ScopedFD> carried;
        for (size_t i = 0; i < GetParam().descriptors; ++i)
            carried.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        std::vector<char> payload(GetParam().payload_bytes, 'x');
        iovec iov{payload.data(), payload.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        std::vector<char> control(mojo::core::DescriptorControlSize(carried.size()));
        mojo::core::AttachDescriptors(&msg, control.data(), carried);  // new[] storage is aligned
        ASSERT_EQ(sendmsg(ours.get(), &msg, MSG_NOSIGNAL), static_cast<ssize_t>(payload.size()));
        // The host gives the pipe up: the datagram is no message of ours.
        pollfd hangup{ours.get(), POLLRDHUP, 0};
        ASSERT_EQ(poll(&hangup, 1, static_cast<int>(std::chrono::milliseconds(qmd_test::kHangGuard).count())), 1);
    }
    // Served after the datagrams were read: nothing of them is in flight.
    engine_ = connect<mojom::AIEngineServer>();
    init();
    // The local log opens its file for a moment now and then: wait for the
    // count to settle rather than read it once.
    const int pid = host_.process().Pid();
    EXPECT_TRUE(wait_until([&] { return qmd_test::open_descriptors(pid) <= before; }))
        << qmd_test::open_descriptors(pid) << " open, " << before << " before";
}

INSTANTIATE_TEST_SUITE_P(Datagrams, HostAIEngineDatagramTest,
                         ::testing::Values(DatagramCase{"Empty", 0, 64}, DatagramCase{"EmptyTruncated", 0, 100},
                                           DatagramCase{"ShortTruncated", 16, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
