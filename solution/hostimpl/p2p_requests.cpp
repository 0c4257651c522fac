/*
 * Holds the requests in a map sorted by cookie, with one mutex around every access. Removal hands
 * out a copy, so callbacks run without that mutex and may add new requests. A lost host's requests
 * are first collected with take_host and then passed to answer_not_running, which works on its
 * list alone.
 */
#include "solution/hostimpl/p2p_requests.h"

#include <set>

#include "mojom/plugin.mojom.h"
#include "solution/hostimpl/client_call.h"

namespace com::pluginsystem::plugin {

int64_t P2pRequests::add(const P2pRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t cookie = ++last_cookie_;
    pending_[cookie] = request;
    return cookie;
}

bool P2pRequests::take(int64_t cookie, P2pRequest* request) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = pending_.find(cookie);
    if (found == pending_.end()) return false;
    *request = found->second;
    // Finding and erasing under one lock lets only one of two racing callers get the request.
    pending_.erase(found);
    return true;
}

std::vector<P2pRequest> P2pRequests::take_host(uint64_t serial) {
    std::vector<P2pRequest> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.host_serial == serial) {
            taken.push_back(it->second);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void answer_not_running(const std::vector<P2pRequest>& requests, const char* host) {
    // If two tasks-info requests share one user data pointer, the first is answered and the second
    // skipped, because its insert reports a duplicate. Create and control requests are not
    // filtered.
    std::set<void*> answered_tasks_info;
    for (const P2pRequest& request : requests) {
        _AsyncResult result{request.user_data, static_cast<int32_t>(mojom::ErrorCodeEnum::Api_Error_Not_Running), 0};
        if (request.create_callback) {
            call_client(host, "create callback", [&] { request.create_callback(&result, 0); });
        } else if (request.control_callback) {
            call_client(host, "control callback", [&] { request.control_callback(&result); });
        } else if (request.tasks_info_callback && answered_tasks_info.insert(request.user_data).second) {
            call_client(host, "tasks info callback", [&] { request.tasks_info_callback(&result, nullptr, 0); });
        }
    }
}

}  // namespace com::pluginsystem::plugin
