// The AI-engine server's table of requests waiting for the engine's report,
// with the test playing the server and the engine: a report reaches the
// request of its context, also when it comes before the request is stored.
#include "solution/serverimpl/ocr_reports.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace mojom = com::pluginsystem::plugin::mojom;
using com::pluginsystem::plugin::OcrCallbackInfo;
using com::pluginsystem::plugin::OcrReports;

OcrCallbackInfo request(int64_t cookie) {
    OcrCallbackInfo info;
    info.cookie = cookie;
    info.callback = base::BindOnce([](int64_t, mojom::OcrResultPtr) {});
    return info;
}

// An answer as cookie and first text ("" for a report without a result).
using Reply = std::pair<int64_t, std::string>;

std::vector<Reply> replies(const OcrReports::Settled& settled) {
    std::vector<Reply> out;
    for (const auto& answer : settled.answers) {
        out.emplace_back(answer.request.cookie,
                         answer.result && !answer.result->texts.empty() ? answer.result->texts[0] : "");
    }
    return out;
}

class OcrReportsTest : public ::testing::Test {
protected:
    // One accepted call with no report while in flight: the engine wrote
    // `context`.
    OcrReports::Settled accepted_call(int context, int64_t cookie) {
        table_.begin_call();
        OcrCallbackInfo info = request(cookie);
        return table_.end_call(true, context, info);
    }
    // A report of the engine: the cookie of the request it reached, 0 for
    // none.
    int64_t report(int context, const std::string& text = "") {
        OcrCallbackInfo taken;
        const bool found = table_.report(context, &taken, [this, text] {
            ++parked_;
            auto result = mojom::OcrResult::New();
            result->texts = {text};
            return result;
        });
        return found ? taken.cookie : 0;
    }

    OcrReports table_;
    int parked_ = 0;
};

TEST_F(OcrReportsTest, AReportFindsTheRequestStoredUnderItsContextOnce) {
    EXPECT_TRUE(replies(accepted_call(5, 11)).empty());
    EXPECT_EQ(report(5), 11);
    EXPECT_EQ(report(5), 0);
    EXPECT_EQ(parked_, 0);
}

TEST_F(OcrReportsTest, AReportBeforeItsRequestIsStoredAnswersItWhenTheCallReturns) {
    table_.begin_call();
    EXPECT_EQ(report(5, "early"), 0);
    OcrCallbackInfo info = request(12);
    const OcrReports::Settled settled = table_.end_call(true, 5, info);
    EXPECT_EQ(replies(settled), (std::vector<Reply>{{12, "early"}}));
    EXPECT_EQ(settled.answers[0].context, 5);
    EXPECT_FALSE(settled.displaced.callback);
    // Answered, so not stored.
    EXPECT_EQ(report(5), 0);
}

TEST_F(OcrReportsTest, AReportWithoutACallInFlightOrRequestIsDropped) {
    EXPECT_EQ(report(7, "stray"), 0);
    EXPECT_EQ(parked_, 0);
    EXPECT_TRUE(replies(accepted_call(7, 13)).empty());
    EXPECT_EQ(report(7), 13);
}

TEST_F(OcrReportsTest, ReportsParkedUnderOneContextKeepTheirArrivalOrder) {
    table_.begin_call();
    table_.begin_call();
    report(5, "first");
    report(5, "second");
    OcrCallbackInfo first = request(14);
    OcrCallbackInfo second = request(15);
    EXPECT_EQ(replies(table_.end_call(true, 5, first)), (std::vector<Reply>{{14, "first"}}));
    EXPECT_EQ(replies(table_.end_call(true, 5, second)), (std::vector<Reply>{{15, "second"}}));
}

TEST_F(OcrReportsTest, AParkedReportNobodyClaimsIsDroppedOnceNoCallIsInFlight) {
    table_.begin_call();
    table_.begin_call();
    report(9, "stray");
    OcrCallbackInfo other = request(16);
    EXPECT_TRUE(replies(table_.end_call(true, 3, other)).empty());
    OcrCallbackInfo refused = request(17);
    EXPECT_TRUE(replies(table_.end_call(false, 0, refused)).empty());
    // The stray report is gone: a later request under its context waits.
    EXPECT_TRUE(replies(accepted_call(9, 18)).empty());
    EXPECT_EQ(report(9), 18);
    EXPECT_EQ(report(3), 16);
}

TEST_F(OcrReportsTest, AReusedContextHandsBackTheRequestStillWaitingUnderIt) {
    EXPECT_FALSE(accepted_call(4, 21).displaced.callback);
    const OcrReports::Settled settled = accepted_call(4, 22);
    EXPECT_TRUE(settled.displaced.callback);
    EXPECT_EQ(settled.displaced.cookie, 21);
    EXPECT_EQ(report(4), 22);
}

TEST_F(OcrReportsTest, ARefusedRequestStaysTheCallersAndIsNotStored) {
    table_.begin_call();
    OcrCallbackInfo info = request(31);
    const OcrReports::Settled settled = table_.end_call(false, 6, info);
    EXPECT_TRUE(settled.answers.empty());
    EXPECT_TRUE(info.callback);
    EXPECT_EQ(report(6), 0);
}

}  // namespace
