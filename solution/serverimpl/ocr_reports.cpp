/*
 * Matches engine reports with OCR requests when either may come first. A caller brackets the
 * engine call with begin_call and end_call, while report may run on another thread at any moment;
 * one mutex guards both maps and the call count. Replies are only collected here, for the caller
 * to run after the lock is released.
 */
#include "solution/serverimpl/ocr_reports.h"

#include <utility>

#include <boost/thread/lock_guard.hpp>

namespace com::pluginsystem::plugin {

void OcrReports::begin_call() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    ++calls_in_flight_;
}

OcrReports::Settled OcrReports::end_call(bool accepted, int context, OcrCallbackInfo& request) {
    Settled settled;
    boost::lock_guard<boost::mutex> lock(mutex_);
    --calls_in_flight_;
    bool reported = false;
    if (accepted) {
        // The earliest parked under it: equal keys keep arrival order.
        auto own = parked_.lower_bound(context);
        // For example, a report under 7 that came during the call is parked; end_call(true, 7)
        // pairs it with this request, which is then never stored.
        if (own != parked_.end() && own->first == context) {
            auto previous = waiting_.find(context);
            if (previous != waiting_.end()) {
                settled.displaced = std::move(previous->second);
                waiting_.erase(previous);
            }
            settled.answers.push_back({std::move(request), std::move(own->second), context});
            parked_.erase(own);
            reported = true;
        }
    }
    for (auto parked = parked_.begin(); parked != parked_.end();) {
        auto waiting = waiting_.find(parked->first);
        if (waiting == waiting_.end()) {
            ++parked;
            continue;
        }
        settled.answers.push_back({std::move(waiting->second), std::move(parked->second), parked->first});
        waiting_.erase(waiting);
        parked = parked_.erase(parked);
    }
    // Once no call is in flight, a leftover report must go: kept, it would wrongly answer a later
    // request given the same context.
    if (calls_in_flight_ == 0) parked_.clear();
    if (accepted && !reported) {
        auto previous = waiting_.find(context);
        if (previous != waiting_.end()) {
            settled.displaced = std::move(previous->second);
            waiting_.erase(previous);
        }
        waiting_[context] = std::move(request);
    }
    return settled;
}

bool OcrReports::report(int context, OcrCallbackInfo* request, const std::function<mojom::OcrResultPtr()>& park) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    auto found = waiting_.find(context);
    if (found == waiting_.end()) {
        // Which request it answers is known once the call returns.
        if (calls_in_flight_ > 0) parked_.emplace(context, park ? park() : mojom::OcrResultPtr());
        return false;
    }
    *request = std::move(found->second);
    // Erased with the first report, so a second one under the same context cannot answer the
    // request twice.
    waiting_.erase(found);
    return true;
}

}  // namespace com::pluginsystem::plugin
