// Turns the client's request for a plugin service into a plugin host. This
// build has no plugin hosting yet: it reads its settings, keeps the
// configuration lookup and answers every request with a failure code.
#pragma once

#include <cstdint>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "framework/configmanager/plugin_record_origin.h"

namespace com::pluginsystem::plugin {

class PluginHostManager : private boost::noncopyable, public boost::enable_shared_from_this<PluginHostManager> {
public:
    // The record and whether it is built-in or from the user database.
    using ConfigLookup =
        boost::function<int(int plugin_id, boost::property_tree::ptree& record, PluginRecordOrigin* origin)>;

    PluginHostManager();
    ~PluginHostManager();

    // 6 for an empty text or lookup, or without "crash_report_url" (the
    // lookup is then not kept).
    int initialize(const std::string& param, ConfigLookup lookup);
    void uninitialize();

    // 6 bad id or out pointer, 4 without a lookup, otherwise 1000: no
    // plugin can be hosted by this build.
    int get_plugin_service(int plugin_id, uint64_t* out);
    // 4 without a lookup; 0 otherwise (there are no entries to re-evaluate).
    int update_plugin_state();

private:
    boost::recursive_mutex mutex_;
    ConfigLookup lookup_;
    std::string crash_report_url_;
    bool enable_remote_process_ = true;
    bool enable_elevate_ = false;
    int max_crash_count_to_disable_report_ = 3;
    bool enable_close_remote_process_ = true;
    int max_crash_count_to_close_remote_process_ = 5;
    int enable_p2p_download_callback_radio_ = 0;
};

}  // namespace com::pluginsystem::plugin
