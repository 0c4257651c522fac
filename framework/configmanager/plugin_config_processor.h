// The configuration pull. The HTTP stack that carries it is not part of
// this build: start refuses, so the refresh cycle's failure path runs.
#pragma once

#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree.hpp>

namespace com::pluginsystem::plugin {

class PluginConfigProcessor : private boost::noncopyable {
public:
    // (request id, error, the parsed reply: empty unless the error is 0)
    using Completion = boost::function<void(int64_t, int, const boost::property_tree::ptree&)>;

    PluginConfigProcessor(int64_t request_id, Completion completion);
    ~PluginConfigProcessor();

    // 4: no HTTP stack; no completion follows.
    int start();
    void cancel();

private:
    int64_t request_id_;
    Completion completion_;
};

}  // namespace com::pluginsystem::plugin
