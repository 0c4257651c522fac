// The P2P host's table of waiting requests: each request is answered once,
// by its reply or, when its host is lost, as not running.
#include "solution/hostimpl/p2p_requests.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "mojom/plugin.mojom.h"

namespace {

namespace mojom = com::pluginsystem::plugin::mojom;
using com::pluginsystem::plugin::answer_not_running;
using com::pluginsystem::plugin::P2pRequest;
using com::pluginsystem::plugin::P2pRequests;

constexpr const char* kHost = "P2pRequestsTest";
// The callbacks receive the error as a plain int32_t, so the enum value is cast once here for the
// comparisons below.
constexpr int32_t kNotRunning = static_cast<int32_t>(mojom::ErrorCodeEnum::Api_Error_Not_Running);

// What the callbacks were given; the request's user data points here.
struct Answered {
    // The starting values differ from what a not-running answer delivers (handle 0, 0 records, a
    // null array), so a callback that never ran, or left a value out, cannot pass for a correct
    // answer.
    int calls = 0;
    int32_t error = 1;
    unsigned long handle = 1;  // create callbacks
    int records = -1;          // tasks-information callbacks
    bool records_null = false;
};

// Shared first step of the callbacks: it finds the Answered through user_data, counts the call and
// keeps the error. The pointer is used unchecked, so a request needs a non-null user_data that is
// still alive when it is answered.
Answered* of(const _AsyncResult* result) {
    auto* answered = static_cast<Answered*>(result->user_data);
    ++answered->calls;
    answered->error = result->error_code;
    return answered;
}

void on_create(const _AsyncResult* result, unsigned long handle) {
    of(result)->handle = handle;
}

void on_control(const _AsyncResult* result) {
    of(result);
}

// The null array is recorded apart from the count, since a count of 0 alone would not show which
// pointer came with it.
void on_tasks_info(const _AsyncResult* result, const _st_TaskInfo* infos, int count) {
    Answered* answered = of(result);
    answered->records = count;
    answered->records_null = infos == nullptr;
}

// Counts the call before throwing, so a test can still see that the callback ran.
void throwing_control(const _AsyncResult* result) {
    of(result);
    throw std::runtime_error("client fault");
}

enum class Kind { kCreate, kControl, kTasksInfo };

// Sets one callback and leaves the others as P2pRequest initialises them; nothing else set here
// tells the kind. The default host serves the tests in which the host does not matter.
P2pRequest request_of(Kind kind, Answered* answered, uint64_t host = 1) {
    P2pRequest request;
    switch (kind) {
        case Kind::kCreate:
            request.create_callback = &on_create;
            break;
        case Kind::kControl:
            request.control_callback = &on_control;
            break;
        case Kind::kTasksInfo:
            request.tasks_info_callback = &on_tasks_info;
            break;
    }
    request.user_data = answered;
    request.host_serial = host;
    return request;
}

TEST(P2pRequestsTest, CookiesCountUpAndATakenOneIsNeverHandedOutAgain) {
    P2pRequests table;
    Answered first, second, third;
    EXPECT_EQ(table.add(request_of(Kind::kCreate, &first)), 1);
    EXPECT_EQ(table.add(request_of(Kind::kControl, &second)), 2);
    P2pRequest taken;
    ASSERT_TRUE(table.take(2, &taken));
    EXPECT_EQ(taken.control_callback, &on_control);
    EXPECT_EQ(taken.user_data, &second);
    // A reply meant for the taken request, late or repeated, finds nothing.
    EXPECT_FALSE(table.take(2, &taken));
    // Cookie 2 is free by now, yet the next one is 3: a reused 2 would let a late reply reach the
    // wrong request.
    EXPECT_EQ(table.add(request_of(Kind::kTasksInfo, &third)), 3);
    ASSERT_TRUE(table.take(1, &taken));
    EXPECT_EQ(taken.create_callback, &on_create);
    ASSERT_TRUE(table.take(3, &taken));
    // Empty again, the table still counts on.
    EXPECT_EQ(table.add(request_of(Kind::kCreate, &first)), 4);
}

TEST(P2pRequestsTest, UnknownCookiesFindNothing) {
    P2pRequests table;
    Answered answered;
    const int64_t cookie = table.add(request_of(Kind::kCreate, &answered));
    P2pRequest taken;
    taken.user_data = &answered;
    // The table holds cookie 1 only, so these are 0, -1, 2 and the largest value: both sides of
    // the valid one and the far end.
    for (const int64_t stranger : {int64_t{0}, int64_t{-1}, cookie + 1, INT64_MAX}) {
        EXPECT_FALSE(table.take(stranger, &taken)) << stranger;
    }
    // The failed lookups removed nothing.
    EXPECT_TRUE(table.take(cookie, &taken));
}

TEST(P2pRequestsTest, ALostHostsRequestsAreTakenInCookieOrderAndNoOthers) {
    P2pRequests table;
    Answered a, b, c, d;
    // Cookies 1, 3 and 4 belong to host 7 and cookie 2 to host 8, so taking host 7 has to step
    // over an entry in the middle.
    const int64_t lost_first = table.add(request_of(Kind::kCreate, &a, 7));
    const int64_t kept = table.add(request_of(Kind::kControl, &b, 8));
    table.add(request_of(Kind::kTasksInfo, &c, 7));
    table.add(request_of(Kind::kControl, &d, 7));

    const std::vector<P2pRequest> taken = table.take_host(7);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].user_data, &a);
    EXPECT_EQ(taken[1].user_data, &c);
    EXPECT_EQ(taken[2].user_data, &d);
    // Taking a host's requests also removes them, so a second loss report has nothing left to
    // answer.
    EXPECT_TRUE(table.take_host(7).empty());

    P2pRequest request;
    // Nor can a late reply find one of them by its cookie.
    EXPECT_FALSE(table.take(lost_first, &request));
    ASSERT_TRUE(table.take(kept, &request));
    EXPECT_EQ(request.user_data, &b);
}

TEST(P2pRequestsTest, NotRunningAnswersEachRequestOnceByItsOwnKind) {
    Answered created, controlled, listed;
    answer_not_running({request_of(Kind::kCreate, &created), request_of(Kind::kControl, &controlled),
                        request_of(Kind::kTasksInfo, &listed)},
                       kHost);
    // Checked straight after the call: the callbacks have to run before answer_not_running
    // returns.
    EXPECT_EQ(created.calls, 1);
    EXPECT_EQ(created.error, kNotRunning);
    EXPECT_EQ(created.handle, 0u);
    EXPECT_EQ(controlled.calls, 1);
    EXPECT_EQ(controlled.error, kNotRunning);
    EXPECT_EQ(listed.calls, 1);
    EXPECT_EQ(listed.error, kNotRunning);
    EXPECT_EQ(listed.records, 0);
    EXPECT_TRUE(listed.records_null);
}

// Tasks-information requests of one user data get one answer between them.
TEST(P2pRequestsTest, TasksInformationIsAnsweredOncePerUserData) {
    // The two requests of poll are not neighbours, so comparing each with the one before would not
    // be enough. Five requests make four calls: one for poll, one for other_poll and two for
    // controlled.
    Answered poll, other_poll, controlled;
    answer_not_running({request_of(Kind::kTasksInfo, &poll), request_of(Kind::kControl, &controlled),
                        request_of(Kind::kTasksInfo, &poll), request_of(Kind::kTasksInfo, &other_poll),
                        request_of(Kind::kControl, &controlled)},
                       kHost);
    EXPECT_EQ(poll.calls, 1);
    EXPECT_EQ(other_poll.calls, 1);
    // Other kinds are answered per request.
    EXPECT_EQ(controlled.calls, 2);
}

TEST(P2pRequestsTest, AThrowingCallbackDoesNotKeepTheOthersUnanswered) {
    Answered thrower, after;
    // The throwing request goes first in the list, so its exception comes before the create
    // request has been answered.
    P2pRequest throwing = request_of(Kind::kControl, &thrower);
    throwing.control_callback = &throwing_control;
    EXPECT_NO_THROW(answer_not_running({throwing, request_of(Kind::kCreate, &after)}, kHost));
    // One call also shows that a callback that threw is not tried again.
    EXPECT_EQ(thrower.calls, 1);
    EXPECT_EQ(after.calls, 1);
    EXPECT_EQ(after.error, kNotRunning);
}

}  // namespace
