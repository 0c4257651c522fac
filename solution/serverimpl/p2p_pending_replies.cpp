/*
 * Holds P2P replies between the kernel call and the kernel's answer. add files an entry under a
 * host cookie, take removes it when that cookie comes back, and answer_not_running clears out what
 * one server left behind. Whichever removes an entry under the mutex first owns its reply, so the
 * two cannot both send it. Replies run after the lock is released, since a reply that entered the
 * table again would deadlock on the non-recursive mutex.
 */
#include "solution/serverimpl/p2p_pending_replies.h"

#include <utility>
#include <vector>

#include <boost/thread/lock_guard.hpp>

namespace com::pluginsystem::plugin {

mojom::P2pResultPtr p2p_not_running(int64_t cookie) {
    return mojom::P2pResult::New(cookie, mojom::ErrorCodeEnum::Api_Error_Not_Running, 0, std::string());
}

void P2pCallbackEntry::answer_not_running() {
    if (create_task_callback) std::move(create_task_callback).Run(p2p_not_running(cookie), 0);
    if (task_operation_callback) std::move(task_operation_callback).Run(p2p_not_running(cookie));
    if (task_info_callback) std::move(task_info_callback).Run(p2p_not_running(cookie), {}, 0);
}

int64_t P2pPendingReplies::next_cookie(int64_t& counter) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return ++counter;
}

int64_t P2pPendingReplies::add(int64_t& counter, P2pCallbackEntry entry) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    const int64_t host_cookie = ++counter;
    entries_[host_cookie] = std::move(entry);
    return host_cookie;
}

bool P2pPendingReplies::take(const _AsyncResult* result, const std::function<void(P2pCallbackEntry&)>& reply) {
    if (!result) return false;
    P2pCallbackEntry entry;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        auto found = entries_.find(reinterpret_cast<int64_t>(result->user_data));
        if (found == entries_.end()) return false;
        entry = std::move(found->second);
        entries_.erase(found);
    }
    if (reply) reply(entry);
    // Does nothing when reply consumed the callback, as a moved-from callback tests false;
    // otherwise the client still gets an answer.
    entry.answer_not_running();
    return true;
}

void P2pPendingReplies::answer_not_running(const P2pServerImpl* server) {
    std::vector<P2pCallbackEntry> waiting;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.server == server) {
                waiting.push_back(std::move(it->second));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& entry : waiting) entry.answer_not_running();
}

}  // namespace com::pluginsystem::plugin
