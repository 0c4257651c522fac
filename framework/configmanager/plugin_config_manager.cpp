#include "framework/configmanager/plugin_config_manager.h"

#include <chrono>
#include <exception>
#include <future>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/optional.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/weak_ptr.hpp>

#include "base/assert_line.h"
#include "base/async_timer.h"
#include "base/file_path_manager.h"
#include "base/internal_log.h"
#include "base/message_loop_manager.h"
#include "base/platform_api_linux.h"
#include "base/text_util.h"
#include "base/util.h"
#include "base/util_request_header.h"
#include "framework/app_logic_center.h"
#include "framework/configmanager/plugin_config_cache_impl.h"
#include "framework/configmanager/plugin_config_processor.h"
#include "framework/configmanager/quillon_api.h"
#include "framework/init_setting.h"
#include "framework/plugin_util.h"
#include "service_settings.h"

namespace com::pluginsystem::plugin {

namespace {

using boost::property_tree::ptree;
using Lock = boost::lock_guard<boost::recursive_mutex>;

constexpr const char* kSource = "framework/configmanager/plugin_config_manager";
constexpr const char* kOwner = "PluginConfigManager";

// The key provider holds the manager weakly: the databases live inside the
// manager, and a strong reference would keep it alive if their closing
// job were dropped with the loops at shutdown.
const char* database_key(const boost::weak_ptr<PluginConfigManager>& weak, int& length) {
    length = 0;
    const boost::shared_ptr<PluginConfigManager> manager = weak.lock();
    return manager ? manager->get_db_key(length) : nullptr;
}

}  // namespace

PluginConfigManager::PluginConfigManager() = default;
PluginConfigManager::~PluginConfigManager() = default;

boost::shared_ptr<PluginConfigCacheImpl> PluginConfigManager::make_database() {
    try {
        const boost::weak_ptr<PluginConfigManager> weak(shared_from_this());
        return boost::shared_ptr<PluginConfigCacheImpl>(
            new PluginConfigCacheImpl(boost::bind(&database_key, weak, boost::placeholders::_1)));
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::make_database exception[%s]", e.what());
        return boost::shared_ptr<PluginConfigCacheImpl>();
    }
}

int PluginConfigManager::initialize(const std::string& param, UpdatedCallback updated) {
    if (updated.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    closing_ = false;
    {
        Lock lock(config_mutex_);
        updated_ = updated;
    }
    const ptree tree = base::convert_string_to_ptree(param);
    std::string module_dir = "resources";
    bool updates = true;
    read_init_setting(tree, kOwner, "module_dir_name", module_dir);
    read_init_setting(tree, kOwner, "enable_plugin_update", updates);
    updates_enabled_ = updates;
    {
        Lock lock(db_mutex_);
        module_dir_name_ = module_dir;
        db_key_ = settings::kPluginDatabaseKey;
        moved_damaged_ = false;
    }

    {
        // The core's accessors are never called with a manager mutex held:
        // initialize itself runs under the core holder's mutex.
        AgentLibraries libraries = base::get_library_manager();
        boost::weak_ptr<PluginConfigManager> self;
        try {
            self = shared_from_this();
        } catch (const std::exception&) {
            // Not held by a shared pointer: the agent's callbacks find no manager.
        }
        Lock lock(entity_mutex_);
        agent_libraries_ = libraries;
        if (agent_client_)
            agent_client_->attach(self);
        else
            agent_client_ = AgentClient::create(self);
    }
    const boost::shared_ptr<base::FilePathManager> paths = base::get_file_path_manager();
    if (!paths) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    {
        Lock lock(db_mutex_);
        if (!default_db_) default_db_ = make_database();
        if (!default_db_) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Null_Pointer;
        }
    }
    int result = open_default_config_db(paths->get_resource_path());
    if (result != PluginSDK_Succeed) base::assert_fail(kSource, __LINE__);
    if (!updates) return result;

    {
        Lock lock(db_mutex_);
        if (!user_db_) user_db_ = make_database();
        if (!user_db_) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Null_Pointer;
        }
        const boost::shared_ptr<base::messageloop::MessageLoopManager> loops =
            base::messageloop::message_loop_manager();
        boost::shared_ptr<boost::asio::io_context> logic = loops ? loops->get_logic_ios() : nullptr;
        if (logic && !refresh_timer_) {
            timer_loop_ = logic;
            refresh_timer_.reset(new base::AsyncTimer(*logic));
        }
        if (!refresh_timer_) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Null_Pointer;
        }
    }
    std::string user_dir = paths->get_app_cache_path() + module_dir;
    base::create_dir(user_dir);
    user_dir.push_back(base::platform::get_local_path_seperator());

    const int user_result = open_config_db(user_dir);
    if (user_result != PluginSDK_Succeed) {
        // The cache is the library's own: what keeps its database away
        // (a lock, no room, no right to write) is no fault of the client's.
        // The built-in records still serve; updates wait for the next start.
        base::assert_fail(kSource, __LINE__);
        internal_log(PluginSDKLog_Error,
                     "PluginConfigManager::initialize user database[%s] unavailable[%d], updates off until the next "
                     "start",
                     user_dir.c_str(), user_result);
        switch_updates_off();
        return result;
    }
    if (quillon_global_init(agent_libraries()) != PluginSDK_Succeed) base::assert_fail(kSource, __LINE__);
    // A built-in database that failed to open does not stop hosting then.
    return user_result;
}

void PluginConfigManager::switch_updates_off() {
    updates_enabled_ = false;
    {
        Lock lock(db_mutex_);
        if (user_db_) user_db_->uninitialize();
        user_db_.reset();
        if (refresh_timer_) refresh_timer_->stop();
        refresh_timer_.reset();
        timer_loop_.reset();
    }
    // Whatever a failed read left behind is not looked at.
    Lock lock(config_mutex_);
    user_records_.clear();
}

int PluginConfigManager::open_default_config_db(const std::string& dir) {
    boost::shared_ptr<PluginConfigCacheImpl> database = get_default_database();
    if (!database) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    // The built-in file is the client's: never moved or recreated, whatever it holds.
    int code = database->open(dir.c_str(), db_key_);
    if (code != PluginSDK_Succeed) {
        base::assert_fail(kSource, __LINE__);
        return code;
    }
    std::vector<ptree> records;
    code = database->query_items(&records);
    if (code != PluginSDK_Succeed) {
        base::assert_fail(kSource, __LINE__);
        return code;
    }
    process_query_plugin_default_config_complete(records);
    return PluginSDK_Succeed;
}

int PluginConfigManager::open_config_db(const std::string& dir) {
    std::vector<ptree> records;
    int code = PluginSDK_Succeed;
    {
        Lock lock(db_mutex_);
        if (!user_db_) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Not_Init;
        }
        // SQLite would follow a link and make or write the file where it
        // leads, outside the cache: a link there is not ours.
        auto open_user = [&](bool* damaged) {
            if (PluginConfigCacheImpl::is_linked(dir)) {
                internal_log(PluginSDKLog_Error, "PluginConfigManager::open_config_db[%s] is a link, refused",
                             dir.c_str());
                *damaged = true;
                return static_cast<int>(PluginSDK_Error_Database);
            }
            return user_db_->open(dir.c_str(), db_key_, damaged);
        };
        bool damaged = false;
        code = open_user(&damaged);
        if ((damaged || code == kPluginDatabaseCorrupt) && !moved_damaged_) {
            // Left in place, a damaged file (or one that is not ours) would
            // keep updates off on every start.
            moved_damaged_ = true;
            internal_log(PluginSDKLog_Error, "PluginConfigManager::open_config_db[%s] damaged, recreated", dir.c_str());
            if (PluginConfigCacheImpl::move_aside_damaged(dir) == PluginSDK_Succeed) code = open_user(&damaged);
        }
        if (code != PluginSDK_Succeed) {
            base::assert_fail(kSource, __LINE__);
            return code;
        }
        code = user_db_->query_items(&records);
    }
    // The record rules reach the core's accessors: no manager mutex is held.
    process_query_plugin_config_complete(records);
    if (code == PluginSDK_Succeed) {
        stop_refresh_timer();
        start_refresh_timer(settings::kConfigRefreshFirstSeconds);
    }
    return code;
}

void PluginConfigManager::insert_records(const std::vector<ptree>& records, Records& into) {
    for (const ptree& record : records) {
        if (!is_plugin_arc_match(record)) continue;
        int id = 0;
        if (get_plugin_id(record, &id) != PluginSDK_Succeed) continue;
        ptree copy = record;
        check_reset_plugin_version(copy);
        into.emplace(id, std::move(copy));
    }
}

void PluginConfigManager::process_query_plugin_default_config_complete(const std::vector<ptree>& records) {
    internal_log(PluginSDKLog_Error, "process_query_plugin_default_config_complete %d",
                 static_cast<int>(records.size()));
    Records loaded;
    insert_records(records, loaded);
    Lock lock(config_mutex_);
    for (auto& entry : loaded) default_records_.emplace(entry.first, std::move(entry.second));
}

void PluginConfigManager::process_query_plugin_config_complete(const std::vector<ptree>& records) {
    internal_log(PluginSDKLog_Error, "process_query_plugin_config_complete %d", static_cast<int>(records.size()));
    Records loaded;
    insert_records(records, loaded);
    Lock lock(config_mutex_);
    for (auto& entry : loaded) user_records_.emplace(entry.first, std::move(entry.second));
    if (user_records_.empty()) internal_log(PluginSDKLog_Error, "process_query_plugin_config_complete no plugin");
}

int PluginConfigManager::check_reset_plugin_version(ptree& record) {
    std::string path;
    get_plugin_file_path_and_md5(record, &path, nullptr, nullptr);
    if (path.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    int ver = 0;
    get_plugin_ver(record, &ver);
    if (base::is_path_exist(path)) {
        internal_log(PluginSDKLog_Error, "check_reset_plugin_version plugin file exist, ver:%d, path: %s", ver,
                     path.c_str());
    } else {
        internal_log(PluginSDKLog_Error, "check_reset_plugin_version plugin file not exist, ver:%d, path: %s", ver,
                     path.c_str());
        record.put("ver", 0);
    }
    return PluginSDK_Succeed;
}

int PluginConfigManager::get_plugin_config(int plugin_id, ptree& record, PluginRecordOrigin* origin) {
    // Copies taken under the mutex; the rules run without it, as they reach
    // the core's accessors.
    boost::optional<ptree> user;
    boost::optional<ptree> builtin;
    {
        Lock lock(config_mutex_);
        const auto user_found = user_records_.find(plugin_id);
        if (user_found != user_records_.end()) user = user_found->second;
        const auto builtin_found = default_records_.find(plugin_id);
        if (builtin_found != default_records_.end()) builtin = builtin_found->second;
    }
    if (user) {
        std::string path;
        const bool file_exists = get_plugin_file_path_and_md5(*user, &path, nullptr, nullptr) == PluginSDK_Succeed &&
                                 base::is_path_exist(path);
        const bool arc_match = is_plugin_arc_match(*user);
        if (!arc_match) internal_log(PluginSDKLog_Error, "PluginConfigManager::get_plugin_config arc not match");
        int user_ver = 0;
        get_plugin_ver(*user, &user_ver);
        int builtin_ver = 0;
        if (builtin) get_plugin_ver(*builtin, &builtin_ver);
        if (!builtin || (builtin_ver < user_ver && file_exists && arc_match)) {
            record = *user;
            if (origin) *origin = PluginRecordOrigin::User;
            return PluginSDK_Succeed;
        }
    }
    if (builtin) {
        record = *builtin;
        if (origin) *origin = PluginRecordOrigin::Builtin;
        return PluginSDK_Succeed;
    }
    internal_log(PluginSDKLog_Error, "PluginConfigManager::get_plugin_config plugin id[%d] not found", plugin_id);
    return PluginSDK_Error_Param;
}

int PluginConfigManager::get_offline_bundle_path(int plugin_id, std::string& out) {
    ptree record;
    int code = get_plugin_config(plugin_id, record);
    if (code != PluginSDK_Succeed) return code;
    std::string path;
    code = get_plugin_file_path_and_md5(record, &path, nullptr, nullptr);
    if (code != PluginSDK_Succeed) return code;
    out = path;
    return PluginSDK_Succeed;
}

int PluginConfigManager::update_common_param() {
    if (!updates_enabled_) return PluginSDK_Succeed;
    const boost::shared_ptr<base::FilePathManager> paths = base::get_file_path_manager();
    if (!paths) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    std::string user_agent;
    std::string cookies;
    if (base::get_web_url_manager()) base::get_user_agent_header(user_agent, cookies);
    ptree tree;
    tree.put("main_app_path", paths->get_main_app_path());
    tree.put("app_cache_path", paths->get_app_cache_path());
    tree.put("system_temp_path", paths->get_temp_path());
    tree.put("user_agent", user_agent);
    const std::wstring text = base::string_to_wstring(base::convert_ptree_to_string(tree));
    const int code =
        quillon_setopt(nullptr, static_cast<int>(quillon::Quillon_Opt_Common_Param), text.c_str(), agent_libraries());
    if (code != PluginSDK_Succeed) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::update_common_param quillon_setopt fail[%d]", code);
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    return PluginSDK_Succeed;
}

const char* PluginConfigManager::get_db_key(int& length) {
    length = static_cast<int>(db_key_.size());
    return db_key_.c_str();
}

// Armed and stopped under db_mutex_, so that a tick running while
// uninitialize drops the timer cannot arm it again afterwards.
int PluginConfigManager::start_refresh_timer(int seconds) {
    Lock lock(db_mutex_);
    if (!refresh_timer_) return PluginSDK_Error_State;
    refresh_timer_->start(seconds * 1000, false,
                          boost::bind(&PluginConfigManager::on_refresh_timer, shared_from_this()));
    return PluginSDK_Succeed;
}

int PluginConfigManager::stop_refresh_timer() {
    Lock lock(db_mutex_);
    if (!refresh_timer_) return PluginSDK_Error_State;
    refresh_timer_->stop();
    return PluginSDK_Succeed;
}

void PluginConfigManager::on_refresh_timer() {
    refresh_plugin_config();
    // Whatever became of this pull, the cycle goes on.
    if (has_refresh_timer()) start_refresh_timer(settings::kConfigRefreshIntervalSeconds);
}

int PluginConfigManager::refresh_plugin_config() {
    Lock lock(refresh_mutex_);
    if (request_) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    ++refresh_sequence_;
    try {
        request_.reset(new PluginConfigProcessor(
            refresh_sequence_, boost::bind(&PluginConfigManager::on_refresh_config_return, shared_from_this(),
                                           boost::placeholders::_1, boost::placeholders::_2, boost::placeholders::_3)));
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::refresh_plugin_config exception[%s]", e.what());
        request_.reset();
    }
    if (!request_) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Null_Pointer;
    }
    const int code = request_->start();
    if (code != PluginSDK_Succeed) {
        base::assert_fail(kSource, __LINE__);
        request_.reset();
        return code;
    }
    return PluginSDK_Succeed;
}

int PluginConfigManager::close_config_db_thread() {
    Lock lock(db_mutex_);
    if (user_db_) user_db_->uninitialize();
    if (default_db_) default_db_->uninitialize();
    user_db_.reset();
    default_db_.reset();
    return PluginSDK_Succeed;
}

void PluginConfigManager::wait_for_database_close(boost::asio::io_context& loop, std::future<void>& closed) {
    // A loop stopped meanwhile (a racing uninit on another thread) never
    // gets there, and a dropped close breaks its promise; closing again
    // after a close is harmless.
    while (closed.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready && !loop.stopped()) {}
    close_config_db_thread();
}

void PluginConfigManager::uninitialize() {
    // From here the agent's callbacks are ignored; the caller keeps this
    // manager alive until the agent's clean-up below has returned.
    closing_ = true;
    {
        Lock lock(entity_mutex_);
        if (agent_client_) agent_client_->detach();
    }
    stop_refresh_timer();

    const boost::shared_ptr<base::messageloop::MessageLoopManager> loops = base::messageloop::message_loop_manager();
    const boost::shared_ptr<boost::asio::io_context> database_loop = loops ? loops->get_database_ios() : nullptr;
    // The close is waited for at the end: the loops stop right after this
    // teardown and drop what they still hold, so a write of installed
    // records posted just before would be lost, and a dropped close would
    // keep both databases open and, through their key provider, this
    // manager alive. From a handler of that loop itself (a client's uninit
    // from event 0) nothing queued behind it could run first.
    std::future<void> closed;
    if (database_loop && !database_loop->get_executor().running_in_this_thread()) {
        auto promise = std::make_shared<std::promise<void>>();
        closed = promise->get_future();
        boost::asio::post(*database_loop, [self = shared_from_this(), promise] {
            self->close_config_db_thread();
            promise->set_value();
        });
    } else {
        // No loop to carry it, or on it: closed here rather than left open.
        close_config_db_thread();
    }

    {
        Lock lock(refresh_mutex_);
        if (request_) request_->cancel();
        request_.reset();
        refresh_sequence_ = -1;
    }
    {
        Lock lock(config_mutex_);
        user_records_.clear();
        default_records_.clear();
        updated_.clear();
    }
    const AgentLibraries libraries = agent_libraries();
    if (updates_enabled_) {
        std::map<uintptr_t, int> entities;
        {
            Lock lock(entity_mutex_);
            entities.swap(update_entities_);
        }
        for (const auto& entity : entities) {
            void* handle = reinterpret_cast<void*>(entity.first);
            quillon_remove_entity(handle, libraries);
            quillon_plugin_cleanup(handle, libraries);
        }
    }
    {
        Lock lock(pending_mutex_);
        pending_records_.clear();
        config_only_ids_.clear();
    }
    {
        // A tick may have armed it again since step one.
        Lock lock(db_mutex_);
        if (refresh_timer_) refresh_timer_->stop();
        refresh_timer_.reset();
        // A handler still pending on the loop may hold this manager: keeping
        // the loop here would keep both for good.
        timer_loop_.reset();
    }
    quillon_global_cleanup(libraries);
    {
        Lock lock(entity_mutex_);
        agent_libraries_.reset();
    }
    if (closed.valid()) wait_for_database_close(*database_loop, closed);
}

AgentClient* PluginConfigManager::agent_client() {
    Lock lock(entity_mutex_);
    return agent_client_;
}

AgentLibraries PluginConfigManager::agent_libraries() {
    Lock lock(entity_mutex_);
    return agent_libraries_;
}

std::string PluginConfigManager::module_dir_name() {
    Lock lock(db_mutex_);
    return module_dir_name_;
}

PluginConfigManager::Records PluginConfigManager::get_default_records() {
    Lock lock(config_mutex_);
    return default_records_;
}

PluginConfigManager::Records PluginConfigManager::get_user_records() {
    Lock lock(config_mutex_);
    return user_records_;
}

boost::shared_ptr<PluginConfigCacheImpl> PluginConfigManager::get_user_database() {
    Lock lock(db_mutex_);
    return user_db_;
}

boost::shared_ptr<PluginConfigCacheImpl> PluginConfigManager::get_default_database() {
    Lock lock(db_mutex_);
    return default_db_;
}

bool PluginConfigManager::has_refresh_timer() {
    Lock lock(db_mutex_);
    return static_cast<bool>(refresh_timer_);
}

}  // namespace com::pluginsystem::plugin
