#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "mojom/plugin.mojom.h"

namespace com::pluginsystem::plugin {

class AIEngineServerImpl;

// One request waiting for the engine's report of its context.
struct OcrCallbackInfo {
    AIEngineServerImpl* server = nullptr;  // identifies the taker; never dereferenced
    int64_t cookie = 0;
    mojom::AIEngineServer::aiengine_ocrCallback callback;
};

// The AI-engine server's requests that wait for the engine's report, by the
// context the engine wrote when it accepted them. Process-wide: the engine
// reports on threads of its own. No reply runs under the table's lock.
//
// A report can come before its request is stored: inside "ai_engine_ocr" or
// from an engine thread before the call returns. A report whose context is
// stored answers that request at once; one whose context is not (yet) stored
// is parked while a call is in flight, in arrival order. When the call
// returns, a report parked under its own context is its answer; a request
// still stored under that context is answered empty (the engine has reused
// a context still waiting). Reports under other contexts go to the requests
// stored under theirs; what nobody claims is dropped once no call is left in
// flight.
class OcrReports {
public:
    // A reply to send: the request, its result (null: answered empty) and
    // the context it came under.
    struct Answer {
        OcrCallbackInfo request;
        mojom::OcrResultPtr result;
        int context = 0;
    };
    // What the end of a call settled.
    struct Settled {
        std::vector<Answer> answers;
        // A request that was still waiting under the reused context; it is
        // answered empty rather than dropped (a dropped reply closes the pipe).
        OcrCallbackInfo displaced;
    };

    OcrReports() = default;
    OcrReports(const OcrReports&) = delete;
    OcrReports& operator=(const OcrReports&) = delete;

    // Before the engine is called: reports that meanwhile find no request
    // are parked.
    void begin_call();
    // After the engine returned. An accepted `request` is taken: answered by
    // the earliest report parked under `context`, or stored under it. A
    // refused one stays the caller's.
    Settled end_call(bool accepted, int context, OcrCallbackInfo& request);
    // The engine's report under `context`: true with the request waiting
    // under it moved to `request`. Otherwise the result `park` makes waits
    // for its request while a call is in flight, or is dropped.
    bool report(int context, OcrCallbackInfo* request, const std::function<mojom::OcrResultPtr()>& park);

private:
    boost::mutex mutex_;
    std::map<int, OcrCallbackInfo> waiting_;
    int calls_in_flight_ = 0;
    std::multimap<int, mojom::OcrResultPtr> parked_;
};

}  // namespace com::pluginsystem::plugin
