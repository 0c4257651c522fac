// The P2P server's table of waiting replies, with the test playing the
// kernel: every waiting reply is answered exactly once.
#include "solution/serverimpl/p2p_pending_replies.h"

#include <optional>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "solution/serverimpl/p2p_server_impl.h"

namespace {

namespace mojom = com::pluginsystem::plugin::mojom;
using com::pluginsystem::plugin::P2pCallbackEntry;
using com::pluginsystem::plugin::P2pPendingReplies;
using com::pluginsystem::plugin::P2pServerImpl;

// What a reply delivered.
struct Answered {
    // Counts the runs of the reply, so a test can tell one answer from two even when both would
    // carry the same values.
    int calls = 0;
    mojom::ErrorCodeEnum error = mojom::ErrorCodeEnum::Api_Succeed;
    int64_t cookie = 0;
    // Starts at -1 because a not-running reply delivers 0: a 0 seen later proves that the reply
    // ran and set it. The same holds for count.
    int64_t handle = -1;  // create replies
    int32_t count = -1;   // tasks-information replies
};

// Shared by the three kinds of reply. It reads through the result pointer without a check, so a
// reply has to carry a result even when it reports an error.
void note(Answered* out, const mojom::P2pResultPtr& result) {
    ++out->calls;
    out->error = result->error_code;
    out->cookie = result->cookie;
}

// Fills only the create callback; which of the callbacks is set makes an entry one of its kind.
// The raw Answered pointer is bound as the callback's first argument, so the Answered must outlive
// the entry.
P2pCallbackEntry create_entry(int64_t request_cookie, Answered* answered, P2pServerImpl* server = nullptr) {
    P2pCallbackEntry entry;
    entry.create_task_callback = base::BindOnce(
        [](Answered* out, mojom::P2pResultPtr result, int64_t handle) {
            note(out, result);
            out->handle = handle;
        },
        answered);
    // This is the requester's own cookie, not the host cookie that add() returns. The kernel sees
    // the host cookie, the reply carries this one: request 77 is answered with 77 whatever number
    // the table gave it.
    entry.cookie = request_cookie;
    entry.server = server;
    return entry;
}

P2pCallbackEntry operation_entry(int64_t request_cookie, Answered* answered, P2pServerImpl* server) {
    P2pCallbackEntry entry;
    entry.task_operation_callback =
        base::BindOnce([](Answered* out, mojom::P2pResultPtr result) { note(out, result); }, answered);
    entry.cookie = request_cookie;
    entry.server = server;
    return entry;
}

// The reply's task list is ignored here; only the result and the count are recorded.
P2pCallbackEntry tasks_info_entry(int64_t request_cookie, Answered* answered, P2pServerImpl* server) {
    P2pCallbackEntry entry;
    entry.task_info_callback = base::BindOnce(
        [](Answered* out, mojom::P2pResultPtr result, std::vector<mojom::DownloadTaskInfoPtr>, int32_t count) {
            note(out, result);
            out->count = count;
        },
        answered);
    entry.cookie = request_cookie;
    entry.server = server;
    return entry;
}

// Packs the table's cookie into the pointer field the kernel hands back as user data. It is a
// number in a pointer's place and must not be dereferenced.
_AsyncResult result_for(int64_t host_cookie, int32_t error = 0) {
    return _AsyncResult{reinterpret_cast<void*>(host_cookie), error, 4};
}

// The replies the server's kernel callbacks give.
std::function<void(P2pCallbackEntry&)> create_reply(const _AsyncResult* result, unsigned long handle) {
    // Keeps the raw result pointer, so the result has to live until take() has returned. The
    // callback is moved out of the entry; if the entry is of another kind, an empty callback is
    // moved and the real one stays behind.
    return [result, handle](P2pCallbackEntry& entry) {
        P2pServerImpl::on_callback_p2p_crate_task(std::move(entry.create_task_callback), result, handle, entry.cookie);
    };
}

std::function<void(P2pCallbackEntry&)> operation_reply(const _AsyncResult* result) {
    return [result](P2pCallbackEntry& entry) {
        P2pServerImpl::on_callback_p2p_task_operation(std::move(entry.task_operation_callback), result, entry.cookie);
    };
}

class P2pPendingRepliesTest : public ::testing::Test {
protected:
    P2pPendingReplies table_;
    // Handed to the add() calls of a test, so its entries draw on one counter. A new fixture
    // starts again at 0.
    int64_t counter_ = 0;
};

TEST_F(P2pPendingRepliesTest, KernelCallbackOfTheWrongKindAnswersTheRequestNotRunning) {
    Answered created;
    const int64_t host_cookie = table_.add(counter_, create_entry(77, &created));
    // The kernel's error is 0 here, so the not-running code expected below cannot come from the
    // kernel's result.
    auto result = result_for(host_cookie);
    // The operation reply finds no callback of its kind in a create entry. The take still counts
    // as successful and uses the entry up, and the create callback gets its answer with handle 0.
    EXPECT_TRUE(table_.take(&result, operation_reply(&result)));
    EXPECT_EQ(created.calls, 1);
    EXPECT_EQ(created.error, mojom::ErrorCodeEnum::Api_Error_Not_Running);
    EXPECT_EQ(created.cookie, 77);
    EXPECT_EQ(created.handle, 0);
    // The entry is gone: the right callback arriving late finds nothing.
    EXPECT_FALSE(table_.take(&result, create_reply(&result, 9)));
    EXPECT_EQ(created.calls, 1);
}

TEST_F(P2pPendingRepliesTest, MatchingCallbackAnswersOnceWithTheKernelsValues) {
    Answered created;
    const int64_t host_cookie = table_.add(counter_, create_entry(78, &created));
    // A failure code of the kernel has to arrive translated: -3 becomes Api_Error_Handle, while
    // the handle 4242 passes unchanged beside it.
    auto result = result_for(host_cookie, -3);
    EXPECT_TRUE(table_.take(&result, create_reply(&result, 4242)));
    EXPECT_FALSE(table_.take(&result, create_reply(&result, 4242)));
    EXPECT_EQ(created.calls, 1);
    EXPECT_EQ(created.error, mojom::ErrorCodeEnum::Api_Error_Handle);
    EXPECT_EQ(created.cookie, 78);
    EXPECT_EQ(created.handle, 4242);
}

TEST_F(P2pPendingRepliesTest, NullResultOrUnknownCookieLeavesTheTableAlone) {
    Answered created;
    const int64_t host_cookie = table_.add(counter_, create_entry(79, &created));
    bool replied = false;
    // Only sets a flag, to show that a refused take() does not even call the function it was
    // given.
    auto reply = [&replied](P2pCallbackEntry&) { replied = true; };
    EXPECT_FALSE(table_.take(nullptr, reply));
    // The table holds a single entry, so a cookie 1000 higher belongs to nobody.
    auto stranger = result_for(host_cookie + 1000);
    EXPECT_FALSE(table_.take(&stranger, reply));
    EXPECT_FALSE(replied);
    EXPECT_EQ(created.calls, 0);
    // After both refusals the entry must still be there and answerable with its real cookie.
    auto result = result_for(host_cookie);
    EXPECT_TRUE(table_.take(&result, create_reply(&result, 1)));
    EXPECT_EQ(created.calls, 1);
}

// A stopping server answers what the kernel still owes it, and only that.
TEST_F(P2pPendingRepliesTest, AServersWaitingRepliesAreAnsweredNotRunningOnce) {
    // The pipe handles are empty because no message travels here. The test needs two server
    // objects only for their addresses, by which the table picks the entries to answer.
    auto stopping = boost::make_shared<P2pServerImpl>(mojo::ScopedMessagePipeHandle());
    auto other = boost::make_shared<P2pServerImpl>(mojo::ScopedMessagePipeHandle());
    Answered created, listed, operated;
    table_.add(counter_, create_entry(80, &created, stopping.get()));
    table_.add(counter_, tasks_info_entry(81, &listed, stopping.get()));
    const int64_t other_cookie = table_.add(counter_, operation_entry(82, &operated, other.get()));

    // Called twice on purpose: the second call must find nothing left, so the counts below stay at
    // 1.
    table_.answer_not_running(stopping.get());
    table_.answer_not_running(stopping.get());
    EXPECT_EQ(created.calls, 1);
    EXPECT_EQ(created.error, mojom::ErrorCodeEnum::Api_Error_Not_Running);
    EXPECT_EQ(created.cookie, 80);
    EXPECT_EQ(created.handle, 0);
    EXPECT_EQ(listed.calls, 1);
    EXPECT_EQ(listed.error, mojom::ErrorCodeEnum::Api_Error_Not_Running);
    EXPECT_EQ(listed.cookie, 81);
    EXPECT_EQ(listed.count, 0);
    EXPECT_EQ(operated.calls, 0);

    // The other server's reply still waits for the kernel.
    auto result = result_for(other_cookie);
    EXPECT_TRUE(table_.take(&result, operation_reply(&result)));
    EXPECT_EQ(operated.calls, 1);
    EXPECT_EQ(operated.error, mojom::ErrorCodeEnum::Api_Succeed);
    EXPECT_EQ(operated.cookie, 82);
}

TEST_F(P2pPendingRepliesTest, TasksInformationWithoutRecordsIsStillAnAnswer) {
    // Optionals keep "never answered" apart from an answer of zero, which is what is expected
    // here.
    std::optional<int32_t> count;
    std::optional<size_t> entries;
    P2pServerImpl::on_callback_p2p_get_taskinfo(
        base::BindOnce(
            [](std::optional<int32_t>* c, std::optional<size_t>* e, mojom::P2pResultPtr,
               std::vector<mojom::DownloadTaskInfoPtr> tasks, int32_t n) {
                *c = n;
                *e = tasks.size();
            },
            &count, &entries),
        [] {
            // Static because its address is returned and used after the lambda has ended.
            static const _AsyncResult result{nullptr, 0, 0};
            return &result;
        }(),
        nullptr, 3, 1);
    // The record pointer is null although a 3 is passed beside it. The reply must not repeat that
    // number: it gives a count of 0, in step with the empty list.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(entries, 0u);
}

struct CodeCase {
    int32_t kernel;
    mojom::ErrorCodeEnum mapped;
};

class P2pErrorCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(P2pErrorCodeTest, OnlyTheEnumsOwnValuesPassUnchanged) {
    EXPECT_EQ(P2pServerImpl::to_error_code(GetParam().kernel), GetParam().mapped);
}

// The cases sit at the edges: -4 is still a value of the enum, -5 is the first one below it, and
// positive codes such as 1 and 1000 have no counterpart, so they become Api_Error_UnKnown.
INSTANTIATE_TEST_SUITE_P(Codes, P2pErrorCodeTest,
                         ::testing::Values(CodeCase{0, mojom::ErrorCodeEnum::Api_Succeed},
                                           CodeCase{-4, mojom::ErrorCodeEnum::Api_Error_Not_Running},
                                           CodeCase{-5, mojom::ErrorCodeEnum::Api_Error_UnKnown},
                                           CodeCase{1, mojom::ErrorCodeEnum::Api_Error_UnKnown},
                                           CodeCase{1000, mojom::ErrorCodeEnum::Api_Error_UnKnown}));

}  // namespace
