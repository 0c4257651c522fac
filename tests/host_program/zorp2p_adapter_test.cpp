// The P2P kernel adapter against the stand-in kernel, without the host:
// ordering of its jobs, its refusals and what the kernel receives.
#include <future>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "base/library_manager.h"
#include "base/md5_util.h"
#include "base/text_util.h"
#include "base/message_loop_manager.h"
#include "sdk/zorp2p_util_manager.h"
#include "test_doubles/zorp2p/zorp2p_double.h"
#include "tests/support/hang_guard.h"
#include "tests/support/journal.h"
#include "tests/support/library_manager_double.h"

namespace {

using com::pluginsystem::sdk::Zorp2pUtilManager;
using qmd_test::kHangGuard;

// What one kernel callback delivered.
struct Answer {
    // Starts at 1, so a 0 seen later was delivered by the callback. The count starts at -1 for the
    // same reason, as 0 is a real answer.
    int error = 1;
    unsigned long handle = 0;
    int count = -1;
    // Set last in each callback. Waiting on it makes the fields written before it visible to the
    // test's thread, whichever thread ran the callback.
    std::promise<void> done;
    int calls = 0;
};

// The user data is the address of the test's Answer, so that object must live until the callback
// has run.
void on_create(const _AsyncResult* result, unsigned long handle) {
    auto* answer = static_cast<Answer*>(result->user_data);
    answer->error = result->error_code;
    answer->handle = handle;
    // Only the first call fulfils the promise, because setting it twice would throw. Further calls
    // are still counted, so a test can detect a double answer.
    if (answer->calls++ == 0) answer->done.set_value();
}

void on_operation(const _AsyncResult* result) {
    auto* answer = static_cast<Answer*>(result->user_data);
    answer->error = result->error_code;
    if (answer->calls++ == 0) answer->done.set_value();
}

// The record array is ignored; only the error and the count are kept.
void on_tasks_info(const _AsyncResult* result, const _st_TaskInfo*, int count) {
    auto* answer = static_cast<Answer*>(result->user_data);
    answer->error = result->error_code;
    answer->count = count;
    if (answer->calls++ == 0) answer->done.set_value();
}

// A promise gives out its future only once, so call this once for each Answer. On a timeout the
// assertion leaves this helper, not the test that called it.
void wait(Answer& answer) {
    ASSERT_EQ(answer.done.get_future().wait_for(kHangGuard), std::future_status::ready);
}

class Zorp2pAdapterTest : public ::testing::Test {
protected:
    void start(const std::string& library, const std::string& app_cache_path) {
        // The loops come first because the adapter runs its kernel calls as jobs on them. The
        // library manager must be installed before the adapter is used, as the kernel is found
        // through it.
        com::pluginsystem::base::messageloop::initialize();
        // The adapter finds its kernel through the process's library manager.
        libraries_ = boost::make_shared<com::pluginsystem::base::qmd::LibraryManager>();
        libraries_->register_library(Library_Id_Zorp2p, library);
        qmd_test::install_library_manager(libraries_);
        adapter_ = boost::make_shared<Zorp2pUtilManager>();
        adapter_->initialize(app_cache_path);
    }

    void TearDown() override {
        // The pointers are checked because a test may end before start() has created them. The
        // adapter is shut down while the loops still exist.
        if (adapter_) adapter_->uninitialize();
        // Stops the loop before the kernel goes: no job may call into it.
        com::pluginsystem::base::messageloop::uninitialize();
        if (libraries_) libraries_->uninitialize();
        qmd_test::install_library_manager(nullptr);
    }

    // Waits until every job posted so far has run.
    void drain() {
        // Posts a marker behind the jobs already waiting on the logic loop. As that loop runs its
        // jobs in the order they were posted, the marker's turn means the earlier ones are done.
        // Calls without an answer can only be waited for this way.
        std::promise<void> ran;
        auto loops = com::pluginsystem::base::messageloop::message_loop_manager();
        boost::asio::post(*loops->get_logic_ios(), [&ran] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(kHangGuard), std::future_status::ready);
    }

    unsigned int speed_limit() {
        std::promise<unsigned int> limit;
        // Taking the future after the call is fine: a value set in the meantime is kept in the
        // promise.
        adapter_->zorp2p_get_speed_limit(base::BindOnce([&limit](unsigned int value) { limit.set_value(value); }));
        auto future = limit.get_future();
        // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
        // form.
        EXPECT_EQ(future.wait_for(kHangGuard), std::future_status::ready);
        return future.get();
    }

    _st_P2P_CreateInfo create_info(const char* directives) {
        // The fixed values can be found again in the kernel's journal: 42 as value, true as
        // flag_1=1 and false as flag_2=0.
        return _st_P2P_CreateInfo{"http://a/b", "b.bin", "/tmp/dl", directives, 42, true, false};
    }

    qmd_test::Journal journal_{zorp2p_double::kJournalVariable};
    boost::shared_ptr<com::pluginsystem::base::qmd::LibraryManager> libraries_;
    boost::shared_ptr<Zorp2pUtilManager> adapter_;
};

TEST_F(Zorp2pAdapterTest, FirstJobInitialisesTheKernelWithTheCachePathBeforeRunning) {
    start(QMD_ZORP2P_DOUBLE, "/cache/dir");
    Answer answer;
    auto info = create_info("thread");
    // Nothing has initialised the kernel yet, so this first request has to do it before its own
    // call.
    adapter_->zorp2p_create_p2sp_task(&info, on_create, &answer);
    wait(answer);
    EXPECT_EQ(answer.error, 0);
    EXPECT_GE(answer.handle, zorp2p_double::kFirstTaskHandle);
    auto lines = journal_.lines();
    // Exactly two lines, in this order: the initialisation with the cache path as its config, then
    // the task.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "zorp2p_init_ex kind=10 reserved=0 config=/cache/dir");
    // The user value is the address of answer, which shows that the caller's pointer reaches the
    // kernel unchanged.
    EXPECT_EQ(lines[1],
              "create_download_task text_1=http://a/b text_2=b.bin text_3=/tmp/dl text_4=thread value=42 "
              "flag_1=1 flag_2=0 user=" +
                  std::to_string(reinterpret_cast<intptr_t>(&answer)));
}

TEST_F(Zorp2pAdapterTest, KernelMarkedInitialisedNeedsNoInitialisationCall) {
    start(QMD_ZORP2P_DOUBLE, "");
    // Stands in for a successful initialisation. The journal below must then hold the two calls
    // alone, with no zorp2p_init_ex before them.
    adapter_->set_kernel_init_success(true);
    adapter_->zorp2p_set_task_param(7, 3, "on");
    adapter_->zorp2p_set_try_speedup(true);
    // Neither call has an answer to wait for.
    drain();
    EXPECT_EQ(journal_.lines(),
              (std::vector<std::string>{"set_task_param handle=7 key=3 value=on", "SetTrySpeedup enable=1"}));
}

TEST_F(Zorp2pAdapterTest, NullTextsReachTheKernelEmpty) {
    start(QMD_ZORP2P_DOUBLE, "");
    adapter_->set_kernel_init_success(true);
    Answer answer;
    // The address and the folder are null while the other two texts are set, so the journal shows
    // that each null becomes an empty text without shifting its neighbours.
    _st_P2P_CreateInfo info{nullptr, "name", nullptr, "sync", 0, false, true};
    adapter_->zorp2p_create_p2sp_task(&info, on_create, &answer);
    adapter_->zorp2p_set_param(4, nullptr);
    // This covers the create request only; the parameter call has no answer and needs the drain
    // that follows.
    wait(answer);
    drain();
    EXPECT_EQ(journal_.lines_starting("create_download_task text_1= text_2=name text_3= text_4=sync").size(), 1u);
    EXPECT_EQ(journal_.lines_starting("SetParamInfo").at(0), "SetParamInfo key=4 value=");
}

// A request the kernel will never answer is answered as not running.
struct RefusalCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    bool partial_library;
    const char* app_cache_path;
};

class Zorp2pAdapterRefusalTest : public Zorp2pAdapterTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Zorp2pAdapterRefusalTest, EveryTaskRequestIsAnsweredNotRunning) {
    start(GetParam().partial_library ? QMD_ZORP2P_DOUBLE_PARTIAL : QMD_ZORP2P_DOUBLE, GetParam().app_cache_path);
    // Each kind of request gets its own Answer, because each must be answered through its own
    // callback.
    Answer created, controlled, informed;
    auto info = create_info("thread");
    adapter_->zorp2p_create_p2sp_task(&info, on_create, &created);
    adapter_->zorp2p_control_task(101, eTask_Pause, on_operation, &controlled);
    adapter_->zorp2p_get_tasks_info(101, 1, on_tasks_info, &informed);
    wait(created);
    wait(controlled);
    wait(informed);
    // The waits end at the first answer. Letting the remaining jobs run gives a second answer the
    // chance to show up in calls.
    drain();
    for (Answer* answer : {&created, &controlled, &informed}) {
        EXPECT_EQ(answer->error, Zorp2pUtilManager::kNotRunningError);
        EXPECT_EQ(answer->calls, 1);
    }
    EXPECT_EQ(created.handle, 0u);
    EXPECT_EQ(informed.count, 0);
    // The refusal comes from the adapter: the requests did not get as far as the kernel.
    EXPECT_TRUE(journal_.lines_starting("create_download_task").empty());
    EXPECT_TRUE(journal_.lines_starting("control_task").empty());
}

// The two causes differ in where they strike: in one the library is complete but its
// initialisation fails, in the other the library lacks a function the adapter needs.
INSTANTIATE_TEST_SUITE_P(Causes, Zorp2pAdapterRefusalTest,
                         ::testing::Values(RefusalCase{"KernelInitFails", false, "/cache-fail"},
                                           RefusalCase{"FunctionMissing", true, "/cache"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Zorp2pAdapterTest, FailedInitialisationIsRetriedByTheNextRequest) {
    start(QMD_ZORP2P_DOUBLE, "/cache-fail");
    adapter_->zorp2p_set_try_speedup(true);
    adapter_->zorp2p_set_try_speedup(false);
    drain();
    // Two requests, two attempts: a failure is not remembered, so a later request can still
    // succeed. Neither request itself is passed on, as the next check shows.
    EXPECT_EQ(journal_.lines_starting("zorp2p_init_ex").size(), 2u);
    EXPECT_TRUE(journal_.lines_starting("SetTrySpeedup").empty());
    EXPECT_EQ(adapter_->zorp2p_unit(), PluginSDK_Error_Plugin_Unavailable);
    // An empty text, not null, so callers can use the result as a string without a check.
    EXPECT_STREQ(adapter_->zorp2p_get_sdk_version(), "");
}

TEST_F(Zorp2pAdapterTest, SynchronousCallsAnswerWithTheKernelsValues) {
    start(QMD_ZORP2P_DOUBLE, "");
    adapter_->zorp2p_init("unit=17");
    drain();
    EXPECT_EQ(adapter_->zorp2p_unit(), 17);
    EXPECT_STREQ(adapter_->zorp2p_get_sdk_version(), zorp2p_double::kVersion);
}

// The job holds exactly one task handle; the kernel is never told of more.
struct CountCase {
    // The count the caller claims, which may be larger than the single handle passed with it, zero
    // or negative.
    int asked;
    const char* journalled;
};

class Zorp2pAdapterCountTest : public Zorp2pAdapterTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(Zorp2pAdapterCountTest, KernelReadsAtMostTheOneHeldHandle) {
    start(QMD_ZORP2P_DOUBLE, "");
    adapter_->set_kernel_init_success(true);
    Answer answer;
    adapter_->zorp2p_get_tasks_info(555, GetParam().asked, on_tasks_info, &answer);
    wait(answer);
    // The kernel would read as many handles as the count says, so the count is held between 0 and
    // 1: asked for 5 it gets 1, asked for -3 it gets 0 and no handle.
    EXPECT_EQ(journal_.lines_starting("get_download_tasks_info").at(0),
              std::string("get_download_tasks_info ") + GetParam().journalled +
                  " user=" + std::to_string(reinterpret_cast<intptr_t>(&answer)));
}

INSTANTIATE_TEST_SUITE_P(Counts, Zorp2pAdapterCountTest,
                         ::testing::Values(CountCase{1, "handles=555 count=1"}, CountCase{5, "handles=555 count=1"},
                                           CountCase{0, "handles= count=0"}, CountCase{-3, "handles= count=0"}));

TEST_F(Zorp2pAdapterTest, SpeedLimitTravelsAsDecimalKeySevenAndQueriesAnswerInOrder) {
    start(QMD_ZORP2P_DOUBLE, "");
    adapter_->set_kernel_init_success(true);
    // The largest 32-bit unsigned value; if it went through a signed type on its way to text, the
    // journal would show -1 instead.
    adapter_->zorp2p_set_speed_limit(4294967295u);
    // The query is posted after the change, so it must already see the new limit.
    EXPECT_EQ(speed_limit(), 4294967295u);
    adapter_->zorp2p_set_speed_limit(1024);
    // Filled by the callbacks and read only after the third one has set the promise, so the two
    // threads do not touch it at the same time.
    std::vector<unsigned int> answers;
    std::promise<void> third;
    for (int i = 0; i < 3; ++i) {
        adapter_->zorp2p_get_speed_limit(base::BindOnce([&answers, &third](unsigned int value) {
            answers.push_back(value);
            if (answers.size() == 3) third.set_value();
        }));
    }
    ASSERT_EQ(third.get_future().wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(answers, (std::vector<unsigned int>{1024, 1024, 1024}));
    EXPECT_EQ(journal_.lines_starting("SetParamInfo"),
              (std::vector<std::string>{"SetParamInfo key=7 value=4294967295", "SetParamInfo key=7 value=1024"}));
    // One query from speed_limit() and three from the loop: each request asks the kernel itself,
    // none is merged with another.
    EXPECT_EQ(journal_.lines_starting("GetSpeedLimit").size(), 4u);
}

TEST_F(Zorp2pAdapterTest, SpeedLimitRefusedWhileUninitialisedAnswersZero) {
    start(QMD_ZORP2P_DOUBLE, "");
    // Nothing has marked the kernel as initialised here. The caller still gets an answer, 0, and
    // the kernel is not asked.
    EXPECT_EQ(speed_limit(), 0u);
    EXPECT_TRUE(journal_.lines_starting("GetSpeedLimit").empty());
}

TEST_F(Zorp2pAdapterTest, RapidUploadTextsReachTheKernelAsWideCopies) {
    start(QMD_ZORP2P_DOUBLE, "");
    adapter_->set_kernel_init_success(true);
    std::wstring first = L"/home/\u00e9t\u00e9.txt";
    _st_RapidUpload_Info info{first.c_str(), L"md5", -9};
    adapter_->zorp2p_add_rapid_upload_file(&info);
    // Overwrites the characters in place with the same length, so the pointer in info stays valid
    // but its text is gone. A job that kept only the pointer could pass on a row of x.
    first.assign(first.size(), L'x');  // the adapter must have copied it
    drain();
    EXPECT_EQ(
        journal_.lines(),
        (std::vector<std::string>{"add_rapid_upload_file text_1=/home/\xc3\xa9t\xc3\xa9.txt text_2=md5 value=-9"}));
}

TEST_F(Zorp2pAdapterTest, SignedParameterDigestsTheMaskedText) {
    start(QMD_ZORP2P_DOUBLE, "");
    // The mask is set before the parameter is asked for, because it goes into the digest.
    adapter_->set_p2p_param_mask(0x11);
    auto tree = com::pluginsystem::base::convert_string_to_ptree(adapter_->get_p2p_param(3, 500));
    // The time is taken from the answer instead of the clock, so the check does not depend on when
    // the test runs.
    const std::string time = tree.get<std::string>("tm", "");
    ASSERT_FALSE(time.empty());
    // The text to be signed is the first number, the second one twice and the time: 3, 500, 500
    // and tm without separators.
    std::string masked = "3500500" + time;
    // Masks byte by byte before the digest is taken: the character 3 is 0x33 and becomes 0x22, 5
    // is 0x35 and becomes 0x24.
    for (auto& byte : masked) byte = static_cast<char>(byte ^ 0x11);
    EXPECT_EQ(tree.get<std::string>("p2s_s", ""), "500");
    EXPECT_EQ(tree.get<std::string>("total_s", ""), "500");
    // The digest covers the masked bytes, while the fields beside it carry the plain values.
    EXPECT_EQ(tree.get<std::string>("rnd", ""), com::pluginsystem::base::md5(masked));
}

TEST_F(Zorp2pAdapterTest, WithoutMessageLoopsRequestsAreStillAnswered) {
    start(QMD_ZORP2P_DOUBLE, "");
    // Takes the loops away while the adapter is still in use, so its requests can no longer be run
    // as jobs.
    com::pluginsystem::base::messageloop::uninitialize();
    Answer answer;
    adapter_->zorp2p_control_task(101, eTask_Start, on_operation, &answer);
    // The answer must come without a job, or this wait would run into the hang guard.
    wait(answer);
    EXPECT_EQ(answer.error, Zorp2pUtilManager::kNotRunningError);
    EXPECT_EQ(speed_limit(), 0u);
    com::pluginsystem::base::messageloop::initialize();  // balances TearDown
}

}  // namespace
