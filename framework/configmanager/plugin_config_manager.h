// Owner of the plugin configuration: the built-in records shipped in the
// resource directory, the user records kept under the cache directory, the
// choice between them, the refresh cycle and the update agent.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "framework/configmanager/plugin_record_origin.h"

namespace com::pluginsystem::base {
class AsyncTimer;
namespace qmd {
class LibraryManager;
}
}  // namespace com::pluginsystem::base

namespace com::pluginsystem::plugin {

class PluginConfigCacheImpl;
class PluginConfigProcessor;

class PluginConfigManager : private boost::noncopyable, public boost::enable_shared_from_this<PluginConfigManager> {
public:
    using UpdatedCallback = boost::function<int()>;
    using Records = std::map<int, boost::property_tree::ptree>;

    PluginConfigManager();
    ~PluginConfigManager();

    int initialize(const std::string& param, UpdatedCallback updated);
    void uninitialize();

    // 0 and the record plugin hosting must use, with where it came from
    // (|origin| may be null); 6 not found, |record| unchanged.
    int get_plugin_config(int plugin_id, boost::property_tree::ptree& record, PluginRecordOrigin* origin = nullptr);
    // The entry file path; |out| is written only on success.
    int get_offline_bundle_path(int plugin_id, std::string& out);
    // Hands the client's paths and user agent to the update agent.
    int update_common_param();

    // The key text of both databases; writes its length.
    const char* get_db_key(int& length);

    int start_refresh_timer(int seconds);
    int stop_refresh_timer();
    void on_refresh_timer();
    int refresh_plugin_config();
    // Completion of a pull (the HTTP stack's); drops the request in flight.
    void on_refresh_config_return(int64_t request_id, int result, const std::string& body);

    // The update agent's ending steps for one entity (0: success), on the
    // agent's threads.
    void on_update_check_end(uintptr_t entity, int error);
    void on_update_download_end(uintptr_t entity, int error);
    void on_update_install_end(uintptr_t entity, int error);

    int open_default_config_db(const std::string& dir);
    int open_config_db(const std::string& dir);
    void process_query_plugin_default_config_complete(const std::vector<boost::property_tree::ptree>& records);
    void process_query_plugin_config_complete(const std::vector<boost::property_tree::ptree>& records);
    int check_reset_plugin_version(boost::property_tree::ptree& record);
    int close_config_db_thread();

    bool updates_enabled() const { return updates_enabled_; }
    std::string module_dir_name();
    // Copies, for inspection.
    Records get_default_records();
    Records get_user_records();
    boost::shared_ptr<PluginConfigCacheImpl> get_user_database();
    boost::shared_ptr<PluginConfigCacheImpl> get_default_database();
    bool has_refresh_timer();

private:
    boost::shared_ptr<PluginConfigCacheImpl> make_database();
    boost::shared_ptr<base::qmd::LibraryManager> agent_libraries();
    // The filter and first-one-stays insertion shared by both loads.
    void insert_records(const std::vector<boost::property_tree::ptree>& records, Records& into);

    // Guards both database objects, the refresh timer and its loop.
    boost::recursive_mutex db_mutex_;
    boost::shared_ptr<PluginConfigCacheImpl> user_db_;
    boost::shared_ptr<PluginConfigCacheImpl> default_db_;
    Records default_records_;

    // Guards the request in flight and the sequence number.
    boost::recursive_mutex refresh_mutex_;
    boost::shared_ptr<PluginConfigProcessor> request_;
    boost::shared_ptr<boost::asio::io_context> timer_loop_;
    boost::shared_ptr<base::AsyncTimer> refresh_timer_;
    int64_t refresh_sequence_ = -1;

    // Guards the user records (and the built-in ones, which lookups read
    // while uninitialize clears them).
    boost::recursive_mutex config_mutex_;
    Records user_records_;
    UpdatedCallback updated_;

    // Guards the pending records and the config-only ids.
    boost::recursive_mutex pending_mutex_;
    Records pending_records_;
    std::set<int> config_only_ids_;

    std::string db_key_;
    std::string module_dir_name_ = "resources";

    // Guards the update entities.
    boost::recursive_mutex entity_mutex_;
    std::map<uintptr_t, int> update_entities_;

    // Kept from initialize for the agent's clean-up: the core's accessors
    // are already empty when uninitialize runs. Guarded by entity_mutex_.
    boost::shared_ptr<base::qmd::LibraryManager> agent_libraries_;

    std::atomic<bool> updates_enabled_{true};
    // A damaged user database is moved aside once per initialisation.
    bool moved_damaged_ = false;
};

}  // namespace com::pluginsystem::plugin
