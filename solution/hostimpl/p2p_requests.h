// The requests the P2P host waits for the host program to answer, by the
// cookie that travels with each. A request is taken out once: by its reply,
// or with the other requests of its host when that host is lost, which
// answers them as not running. Process-wide, for every P2P host: the
// cookies count up for the process and never restart, so that a reply
// meant for an earlier host never finds a later host's request.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "plugin_system/p2p_manager.h"

namespace com::pluginsystem::plugin {

// One waiting request: exactly one of the three callbacks is set.
struct P2pRequest {
    P2pControlTaskCallback control_callback = nullptr;
    P2pCreateTaskCallback create_callback = nullptr;
    P2pTasksInfoCallback tasks_info_callback = nullptr;
    void* user_data = nullptr;
    // The host that made it.
    uint64_t host_serial = 0;
};

class P2pRequests {
public:
    P2pRequests() = default;
    P2pRequests(const P2pRequests&) = delete;
    P2pRequests& operator=(const P2pRequests&) = delete;

    // Stores `request` under the next cookie (1, 2, 3 and so on) and returns
    // that cookie.
    int64_t add(const P2pRequest& request);
    // The request of `cookie`, taken out; false when none waits under it.
    bool take(int64_t cookie, P2pRequest* request);
    // Takes out every request the host `serial` made, in cookie order.
    std::vector<P2pRequest> take_host(uint64_t serial);

private:
    std::mutex mutex_;
    std::map<int64_t, P2pRequest> pending_;
    int64_t last_cookie_ = 0;
};

// Answers each request once with Api_Error_Not_Running; among tasks-info
// requests each user data once. What a callback throws is logged under
// `host`.
void answer_not_running(const std::vector<P2pRequest>& requests, const char* host);

}  // namespace com::pluginsystem::plugin
