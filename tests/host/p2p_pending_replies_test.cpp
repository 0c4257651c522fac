// The P2P server's table of waiting replies, with the test playing the
// kernel: every waiting reply is answered exactly once.
#include "solution/serverimpl/p2p_server_impl.h"

#include <optional>

#include <boost/thread/lock_guard.hpp>
#include <gtest/gtest.h>

namespace {

namespace mojom = com::pluginsystem::plugin::mojom;
using com::pluginsystem::plugin::P2pCallbackEntry;
using com::pluginsystem::plugin::P2pServerImpl;
namespace internal = com::pluginsystem::plugin::internal;

// What a create reply delivered.
struct Created {
    // Starts at zero, so the tests can tell a reply that never came from one that came twice.
    int calls = 0;
    mojom::ErrorCodeEnum error = mojom::ErrorCodeEnum::Api_Succeed;
    int64_t cookie = 0;
    // Starts at -1 because an unanswered request is reported with handle 0. A 0 here therefore
    // means the callback really ran.
    int64_t handle = -1;
};

// Plants an entry as if a create request were already waiting on the kernel. The callback keeps
// the raw `created` pointer, so the test has to get the entry answered before its local `Created`
// goes out of scope.
void wait_for_create(int64_t host_cookie, int64_t request_cookie, Created* created) {
    P2pCallbackEntry entry;
    entry.create_task_callback = base::BindOnce(
        [](Created* out, mojom::P2pResultPtr result, int64_t handle) {
            ++out->calls;
            out->error = result->error_code;
            out->cookie = result->cookie;
            out->handle = handle;
        },
        created);
    entry.cookie = request_cookie;
    entry.server = reinterpret_cast<P2pServerImpl*>(0x1);  // only tested for presence
    boost::lock_guard<boost::recursive_mutex> lock(internal::p2p_callback_mutex());
    // Assigning through the index replaces an entry already stored under the same cookie. The
    // tests share this one table, so each uses a cookie of its own: 501, 502 and 503.
    internal::p2p_callback_map()[host_cookie] = std::move(entry);
}

// The kernel hands the host cookie back as pointer-sized user data, so 501 travels as the pointer
// value 501 and is never dereferenced.
_AsyncResult result_for(int64_t host_cookie, int32_t error = 0) {
    return _AsyncResult{reinterpret_cast<void*>(host_cookie), error, 4};
}

TEST(P2pPendingRepliesTest, KernelCallbackOfTheWrongKindAnswersTheRequestNotRunning) {
    Created created;
    wait_for_create(501, 77, &created);
    auto result = result_for(501);
    P2pServerImpl::callback_p2p_task_operation(&result);
    EXPECT_EQ(created.calls, 1);
    EXPECT_EQ(created.error, mojom::ErrorCodeEnum::Api_Error_Not_Running);
    EXPECT_EQ(created.cookie, 77);
    EXPECT_EQ(created.handle, 0);
    // The entry is gone: the right callback arriving late finds nothing.
    P2pServerImpl::callback_p2p_crate_task(&result, 9);
    EXPECT_EQ(created.calls, 1);
}

TEST(P2pPendingRepliesTest, MatchingCallbackAnswersOnceWithTheKernelsValues) {
    Created created;
    wait_for_create(502, 78, &created);
    // The kernel's -3 has to come out as `Api_Error_Handle`, while the handle 4242 still passes
    // through next to the error.
    auto result = result_for(502, -3);
    P2pServerImpl::callback_p2p_crate_task(&result, 4242);
    P2pServerImpl::callback_p2p_crate_task(&result, 4242);
    EXPECT_EQ(created.calls, 1);
    EXPECT_EQ(created.error, mojom::ErrorCodeEnum::Api_Error_Handle);
    EXPECT_EQ(created.cookie, 78);
    EXPECT_EQ(created.handle, 4242);
}

// A null result carries no cookie to look up, and 999 is not in the table. The last callback shows
// that entry 503 survived both, and it also empties the table before `created` is destroyed.
TEST(P2pPendingRepliesTest, NullResultOrUnknownCookieLeavesTheTableAlone) {
    Created created;
    wait_for_create(503, 79, &created);
    P2pServerImpl::callback_p2p_crate_task(nullptr, 1);
    P2pServerImpl::callback_p2p_get_taskinfo(nullptr, nullptr, 0);
    auto stranger = result_for(999);
    P2pServerImpl::callback_p2p_task_operation(&stranger);
    EXPECT_EQ(created.calls, 0);
    auto result = result_for(503);
    P2pServerImpl::callback_p2p_crate_task(&result, 1);
    EXPECT_EQ(created.calls, 1);
}

TEST(P2pPendingRepliesTest, TasksInformationWithoutRecordsIsStillAnAnswer) {
    // The optionals stay empty unless the callback runs, so a delivered zero differs from no
    // reply.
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
            // Static because the lambda returns its address, which must stay valid through the
            // call.
            static const _AsyncResult result{nullptr, 0, 0};
            return &result;
        }(),
        nullptr, 3, 1);
    // The null record pointer decides the answer: the 3 and 1 passed beside it still give a count
    // of 0 and an empty list.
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

// 0 and -4 belong to the enum and keep their meaning. -5 lies just below its range and 1 just
// above zero, so both become unknown, as does 1000.
INSTANTIATE_TEST_SUITE_P(Codes, P2pErrorCodeTest,
                         ::testing::Values(CodeCase{0, mojom::ErrorCodeEnum::Api_Succeed},
                                           CodeCase{-4, mojom::ErrorCodeEnum::Api_Error_Not_Running},
                                           CodeCase{-5, mojom::ErrorCodeEnum::Api_Error_UnKnown},
                                           CodeCase{1, mojom::ErrorCodeEnum::Api_Error_UnKnown},
                                           CodeCase{1000, mojom::ErrorCodeEnum::Api_Error_UnKnown}));

}  // namespace
