#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include <boost/thread/mutex.hpp>

#include "mojom/plugin.mojom.h"
#include "sdk/zorp2p_kernel_define.h"

namespace com::pluginsystem::plugin {

class P2pServerImpl;

// The result of a request the kernel will not answer.
mojom::P2pResultPtr p2p_not_running(int64_t cookie);

// One waiting reply: exactly one of the three callbacks is set.
struct P2pCallbackEntry {
    mojom::p2pServer::zorp2p_create_p2sp_taskCallback create_task_callback;
    mojom::p2pServer::zorp2p_control_taskCallback task_operation_callback;
    mojom::p2pServer::zorp2p_get_tasks_infoCallback task_info_callback;
    int64_t cookie = 0;
    P2pServerImpl* server = nullptr;

    // Runs whichever reply is still set, as Api_Error_Not_Running.
    void answer_not_running();
};

// The P2P server's replies that wait for the kernel, keyed by the host
// cookie that travels as the user data of the kernel call. Process-wide:
// the kernel answers on threads of its own, where no server is at hand. No
// reply runs under the table's lock.
class P2pPendingReplies {
public:
    P2pPendingReplies() = default;
    P2pPendingReplies(const P2pPendingReplies&) = delete;
    P2pPendingReplies& operator=(const P2pPendingReplies&) = delete;

    // Advances a server's cookie counter under the table's lock, so that
    // the server hands out 1, 2, 3 and so on.
    int64_t next_cookie(int64_t& counter);
    // Stores `entry` under the next cookie of `counter` and returns that
    // cookie. An entry already under it (an earlier server's) is replaced,
    // its reply unrun.
    int64_t add(int64_t& counter, P2pCallbackEntry entry);
    // The kernel's answer: the entry under the result's host cookie is taken
    // out and handed to `reply`; whatever reply it leaves set is then
    // answered as not running. False, with nothing run, for a null result or
    // a cookie that is not waiting.
    bool take(const _AsyncResult* result, const std::function<void(P2pCallbackEntry&)>& reply);
    // Takes out every entry `server` stored and answers each as not running.
    void answer_not_running(const P2pServerImpl* server);

private:
    boost::mutex mutex_;
    std::map<int64_t, P2pCallbackEntry> entries_;
};

}  // namespace com::pluginsystem::plugin
