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

#include "framework/configmanager/plugin_record_origin.h"
#include "framework/configmanager/plugin_update_list.h"
#include "framework/configmanager/plugin_update_state.h"
#include "platform/base/lock.h"
#include "platform/base/thread_annotations.h"

namespace com::pluginsystem::base {
class AsyncTimer;
namespace qmd {
class LibraryManager;
}
}  // namespace com::pluginsystem::base

namespace com::pluginsystem::plugin {

class AgentClient;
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
    // Completion of a pull, on the transfer loop: 6 for a stale request id;
    // otherwise the lists are applied (error 0) and the request in flight
    // dropped.
    int on_refresh_config_return(int64_t request_id, int error, const boost::property_tree::ptree& reply);
    int apply_refresh_config(PullLists& lists);

    // The delete list: user records, their files (database loop: rows).
    int process_delete_plugin_config(const PullLists& lists);
    int delete_plugin_file(const boost::property_tree::ptree& record);
    int on_delete_plugin_config_db_thread(const std::vector<int>& ids);

    // The update list: the rules in order, then staging. Offers for a plugin
    // that this library neither hosts nor holds a record of are passed over,
    // and at most kMaxOffersPerPull of one list are staged: a pull never
    // hands the agent more than a few packages.
    static constexpr size_t kMaxOffersPerPull = 16;
    int process_update_plugin_config(std::vector<UpdateOffer>& offers);
    bool is_known_plugin(int plugin_id);
    int is_current_app_ver_enable(const boost::property_tree::ptree& ext, bool* enabled);
    int is_current_plugin_ver_enable(const boost::property_tree::ptree& ext, const std::string& entry_path,
                                     bool* enabled);
    int update_plugin_config(const std::vector<const UpdateOffer*>& accepted);
    int is_plugin_local_path_valid(const boost::property_tree::ptree& file_list, bool* valid);
    int is_only_update_config(int plugin_id, const std::string& package_md5, int64_t package_size,
                              const boost::property_tree::ptree& file_list, bool* only);

    // The update cycle: one agent entity per new package.
    int get_plugin_update_config(const std::string& url, const std::string& md5, const std::string& type,
                                 const std::string& sign, const boost::property_tree::ptree& file_list,
                                 std::string* description);
    int add_update_entity(int plugin_id, const std::string& url, const std::string& md5, const std::string& type,
                          const std::string& sign, const boost::property_tree::ptree& file_list);
    // The update agent's ending steps for one entity (0: success), on the
    // agent's threads; ignored once uninitialize has begun.
    void on_update_check_end(uintptr_t entity, int error);
    void on_update_download_end(uintptr_t entity, int error);
    void on_update_install_end(uintptr_t entity, int error);
    int on_update_entity_failed(uintptr_t entity);
    int save_plugin_config(int plugin_id);
    int save_updated_configs();
    int save_plugin_config_db_thread(const std::vector<boost::property_tree::ptree>& records);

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
    int64_t refresh_sequence();
    Records get_pending_records();
    std::set<int> get_config_only_ids();
    std::map<uintptr_t, int> get_update_entities();
    // The user data the agent gets for this manager's entities.
    AgentClient* agent_client();

private:
    // read_only: the built-in database, only ever read.
    boost::shared_ptr<PluginConfigCacheImpl> make_database(bool read_only);
    // Without its user database the manager runs on the built-in records
    // alone: no user records, no timer, no pull.
    void switch_updates_off();
    boost::shared_ptr<base::qmd::LibraryManager> agent_libraries();
    // The filter and first-one-stays insertion shared by both loads.
    void insert_records(const std::vector<boost::property_tree::ptree>& records, Records& into);
    // The configuration-updated callback, called with no mutex held.
    void notify_updated();
    // PluginUpdateState::forget, cleaning the entity up when it was known.
    bool forget_entity(uintptr_t entity, int* plugin_id, bool drop_pending = false);
    void post_to_database_loop(const boost::function<void()>& job);
    // add_update_entity, staging |pending| (when given) as the id's pending
    // record between recording the handle and handing it to the agent.
    int stage_update_entity(int plugin_id, const std::string& url, const std::string& md5, const std::string& type,
                            const std::string& sign, const boost::property_tree::ptree& file_list,
                            const boost::property_tree::ptree* pending);
    // Whether the directory may be removed for a delete list.
    bool is_removable_plugin_directory(const std::string& directory);
    // Opens the user database in |dir|, refusing a link there.
    int open_user_database(const std::string& dir, bool* damaged) REQUIRES(db_mutex_);

    // None of these three is taken while another is held; the update state's
    // locks come before config_mutex_ (its callbacks take it).
    ::base::Lock db_mutex_;
    boost::shared_ptr<PluginConfigCacheImpl> user_db_ GUARDED_BY(db_mutex_);
    boost::shared_ptr<PluginConfigCacheImpl> default_db_ GUARDED_BY(db_mutex_);
    boost::shared_ptr<boost::asio::io_context> timer_loop_ GUARDED_BY(db_mutex_);
    boost::shared_ptr<base::AsyncTimer> refresh_timer_ GUARDED_BY(db_mutex_);
    std::string module_dir_name_ GUARDED_BY(db_mutex_) = "resources";
    // A damaged user database is moved aside once per initialisation.
    bool moved_damaged_ GUARDED_BY(db_mutex_) = false;

    ::base::Lock refresh_mutex_;
    boost::shared_ptr<PluginConfigProcessor> request_ GUARDED_BY(refresh_mutex_);
    int64_t refresh_sequence_ GUARDED_BY(refresh_mutex_) = -1;

    // The built-in records too: lookups read them while uninitialize
    // clears them.
    ::base::Lock config_mutex_;
    Records user_records_ GUARDED_BY(config_mutex_);
    Records default_records_ GUARDED_BY(config_mutex_);
    UpdatedCallback updated_ GUARDED_BY(config_mutex_);

    // Set by initialize before the databases open, read by their key
    // provider while db_mutex_ is held.
    std::string db_key_;

    PluginUpdateState state_;

    std::atomic<bool> updates_enabled_{true};
    // Set when uninitialize begins: the agent's late callbacks are ignored.
    std::atomic<bool> closing_{false};
};

}  // namespace com::pluginsystem::plugin
