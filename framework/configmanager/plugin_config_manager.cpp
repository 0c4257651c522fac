/*
 * Keeps two sets of plugin records, built-in ones from a read-only database and downloaded ones
 * from a user database, and answers lookups from the one that fits. A timer pulls new
 * configuration; its delete list and offers change the user records, an offer going either
 * straight into them or through the update agent, whose callbacks lead to the record being saved.
 * Database writes for records are posted to the database loop. The record maps, the databases with
 * the timer, and the running request each have their own mutex. Initialization comes first;
 * teardown ends callbacks before it closes the databases.
 */
#include "framework/configmanager/plugin_config_manager.h"

#include <algorithm>
#include <cinttypes>
#include <exception>
#include <iterator>
#include <memory>
#include <set>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/bind/bind.hpp>
#include <boost/optional.hpp>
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
#include "framework/pluginmanager/plugin_factory.h"
#include "framework/weburl/web_url_manager.h"
#include "service_settings.h"

namespace com::pluginsystem::plugin {

namespace {

using boost::property_tree::ptree;
using Lock = ::base::AutoLock;

constexpr const char* kSource = "framework/configmanager/plugin_config_manager";
constexpr const char* kOwner = "PluginConfigManager";

// The key provider holds the manager weakly: the databases live inside the
// manager, and a strong reference would keep it alive if their closing
// job were dropped with the loops at shutdown.
const char* database_key(const boost::weak_ptr<PluginConfigManager>& weak, int& length) {
    // Set first, so that an expired manager yields a null key together with length 0.
    length = 0;
    const boost::shared_ptr<PluginConfigManager> manager = weak.lock();
    return manager ? manager->get_db_key(length) : nullptr;
}

// The form two spellings of one directory share: absolute, links resolved
// as far as the path exists, no trailing separator; empty when it cannot
// be resolved.
std::string comparable_directory(const std::string& path) {
    std::string real;
    if (!base::get_real_path(path, real)) return std::string();
    return real;
}

// The version starts at 0, so a record from which get_plugin_ver sets nothing compares as older
// than any positive offered version.
int read_ver(const ptree& record) {
    int ver = 0;
    get_plugin_ver(record, &ver);
    return ver;
}

std::string entry_path_of(const ptree& record) {
    std::string path;
    get_plugin_file_path_and_md5(record, &path, nullptr, nullptr);
    return path;
}

}  // namespace

PluginConfigManager::PluginConfigManager() = default;
PluginConfigManager::~PluginConfigManager() = default;

// shared_from_this throws when no shared pointer holds the manager. That ends in the catch below
// and comes back as an empty pointer, which initialize tests for.
boost::shared_ptr<PluginConfigCacheImpl> PluginConfigManager::make_database(bool read_only) {
    try {
        const boost::weak_ptr<PluginConfigManager> weak(shared_from_this());
        return boost::shared_ptr<PluginConfigCacheImpl>(
            new PluginConfigCacheImpl(boost::bind(&database_key, weak, boost::placeholders::_1), read_only));
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::make_database exception[%s]", e.what());
        return boost::shared_ptr<PluginConfigCacheImpl>();
    }
}

// Loads the built-in records first and then, with updates enabled, sets up the user database, the
// refresh timer and the agent. A failure of the built-in database is returned only when updates
// are off or the user database is unavailable; with a working user database the result is success.
int PluginConfigManager::initialize(const std::string& param, UpdatedCallback updated) {
    if (updated.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    // Cleared so that a manager that went through uninitialize takes agent callbacks and notifies
    // its client again.
    closing_ = false;
    {
        Lock lock(config_mutex_);
        updated_ = updated;
    }
    const ptree tree = base::convert_string_to_ptree(param);
    // These two values are the defaults in case the parameter text does not set them.
    std::string module_dir = "resources";
    bool updates = true;
    read_init_setting(tree, kOwner, "module_dir_name", module_dir);
    read_init_setting(tree, kOwner, "enable_plugin_update", updates);
    updates_enabled_ = updates;
    {
        Lock lock(db_mutex_);
        module_dir_name_ = module_dir;
        db_key_ = settings::kPluginDatabaseKey;
        // Allows one moving aside of a damaged user database per initialize.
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
        state_.attach(libraries, self);
    }
    const boost::shared_ptr<base::FilePathManager> paths = base::get_file_path_manager();
    if (!paths) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    {
        Lock lock(db_mutex_);
        // The install folder may be one the client cannot write.
        if (!default_db_) default_db_ = make_database(true);
        if (!default_db_) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Null_Pointer;
        }
    }
    int result = open_default_config_db(paths->get_resource_path());
    if (result != PluginSDK_Succeed) base::assert_fail(kSource, __LINE__);
    // With updates off there is no user database, no timer and no agent start: lookups rest on the
    // built-in records alone.
    if (!updates) return result;

    {
        Lock lock(db_mutex_);
        if (!user_db_) user_db_ = make_database(false);
        if (!user_db_) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Null_Pointer;
        }
        const boost::shared_ptr<base::messageloop::MessageLoopManager> loops =
            base::messageloop::message_loop_manager();
        boost::shared_ptr<boost::asio::io_context> logic = loops ? loops->get_logic_ios() : nullptr;
        if (logic && !refresh_timer_) {
            // The timer is built on a reference to this io_context, so the loop is kept here for
            // as long as the timer exists.
            timer_loop_ = logic;
            refresh_timer_.reset(new base::AsyncTimer(*logic));
        }
        if (!refresh_timer_) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Null_Pointer;
        }
    }
    // The cache path has to end with a separator already: "/c/" and "resources" give
    // "/c/resources". The directory is created under that name, and the separator the database
    // code needs is added afterwards.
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
    // A failed agent start is asserted but does not fail initialize, as the records already loaded
    // can still be served.
    if (quillon_global_init(agent_libraries()) != PluginSDK_Succeed) base::assert_fail(kSource, __LINE__);
    // A built-in database that failed to open does not stop hosting then.
    return user_result;
}

// Leaves the manager running on built-in records. The flag goes first so that new work no longer
// turns to the agent; with the timer gone, start_refresh_timer returns PluginSDK_Error_State and
// the pull cycle cannot resume before the next initialize.
void PluginConfigManager::switch_updates_off() {
    updates_enabled_ = false;
    {
        Lock lock(db_mutex_);
        if (user_db_) user_db_->uninitialize();
        user_db_.reset();
        // Stopped and destroyed before the loop it was built on is released.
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
    // The built-in file is the client's: never moved, created or written, whatever it holds.
    if (PluginConfigCacheImpl::is_linked(dir)) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::open_default_config_db[%s] is a link, refused",
                     dir.c_str());
        return PluginSDK_Error_Database;
    }
    // An absent file is success with no built-in records, while a file that is there but cannot be
    // opened or read is an error.
    if (!base::is_path_exist(dir + kPluginDatabaseFileName)) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::open_default_config_db[%s] no built-in records",
                     dir.c_str());
        return PluginSDK_Succeed;
    }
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

// Opens the user database, with one recovery attempt for a damaged file, then loads its records
// and arms the first pull. db_mutex_ is held from the test of user_db_ to the end of the query, so
// that teardown on another thread cannot drop the database in between.
int PluginConfigManager::open_config_db(const std::string& dir) {
    std::vector<ptree> records;
    int code = PluginSDK_Succeed;
    {
        Lock lock(db_mutex_);
        if (!user_db_) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Not_Init;
        }
        bool damaged = false;
        code = open_user_database(dir, &damaged);
        // Both tests count, as damage can come with code 3 as well as with 16. A refused link
        // arrives here too: the move renames the link and not its target, and the second open then
        // makes a new file. Because moved_damaged_ is set, a further failure is returned and not
        // retried.
        if ((damaged || code == kPluginDatabaseCorrupt) && !moved_damaged_) {
            // Left in place, a damaged file (or one that is not ours) would
            // keep updates off on every start.
            moved_damaged_ = true;
            internal_log(PluginSDKLog_Error, "PluginConfigManager::open_config_db[%s] damaged, recreated", dir.c_str());
            if (PluginConfigCacheImpl::move_aside_damaged(dir) == PluginSDK_Succeed)
                code = open_user_database(dir, &damaged);
        }
        if (code != PluginSDK_Succeed) {
            base::assert_fail(kSource, __LINE__);
            return code;
        }
        code = user_db_->query_items(&records);
    }
    // The record rules reach the core's accessors: no manager mutex is held.
    process_query_plugin_config_complete(records);
    // Armed only after a complete read. On a failed one the caller switches updates off and clears
    // whatever was loaded.
    if (code == PluginSDK_Succeed) {
        stop_refresh_timer();
        start_refresh_timer(settings::kConfigRefreshFirstSeconds);
    }
    return code;
}

// SQLite would follow a link and make or write the file where it leads,
// outside the cache: a link there is not ours.
int PluginConfigManager::open_user_database(const std::string& dir, bool* damaged) {
    if (PluginConfigCacheImpl::is_linked(dir)) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::open_config_db[%s] is a link, refused", dir.c_str());
        *damaged = true;
        return PluginSDK_Error_Database;
    }
    return user_db_->open(dir.c_str(), db_key_, damaged);
}

// Runs the record rules on a list and collects what passes. A record for another architecture or
// without an id is skipped and the rest go on. The version check works on a copy, so the caller's
// list stays unchanged, and emplace keeps the first record should an id repeat.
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
    // Taken only now, because insert_records applies rules that reach the core's accessors and no
    // manager mutex may be held there.
    Lock lock(config_mutex_);
    // An id already in the map keeps its record. uninitialize clears both maps, so an initialize
    // after it starts from empty ones.
    for (auto& entry : loaded) default_records_.emplace(entry.first, std::move(entry.second));
}

void PluginConfigManager::process_query_plugin_config_complete(const std::vector<ptree>& records) {
    internal_log(PluginSDKLog_Error, "process_query_plugin_config_complete %d", static_cast<int>(records.size()));
    Records loaded;
    insert_records(records, loaded);
    Lock lock(config_mutex_);
    // As with the built-in records, an entry that is already present is not replaced by the one
    // just loaded.
    for (auto& entry : loaded) user_records_.emplace(entry.first, std::move(entry.second));
    if (user_records_.empty()) internal_log(PluginSDKLog_Error, "process_query_plugin_config_complete no plugin");
}

// Sets the version of the in-memory record to 0 when its entry file is missing, so that the plugin
// can be offered again. With version 5 recorded and the file gone, an offer of version 5 passes
// the "not newer" test, which 5 >= 5 would have stopped. A record without a path keeps its
// version; insert_records does not look at the returned code.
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

// Chooses between the user and the built-in record of one plugin and tells which it was when
// |origin| is given. When neither exists, |record| and |origin| stay untouched and
// PluginSDK_Error_Param is returned.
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
        // Without a built-in record the user one is returned whatever the state of its file.
        // Otherwise it has to be strictly newer, present on disk and of the right architecture:
        // built-in 3 against user 4 with its file gives the user record, but user 3, or user 4
        // with the file gone, gives the built-in one.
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

// Takes the path from whichever record get_plugin_config prefers. |out| is written on success
// alone, so a caller's earlier value survives a failure.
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
    // With updates off the agent was not started by initialize, so there is nobody to tell and
    // that counts as success.
    if (!updates_enabled_) return PluginSDK_Succeed;
    const boost::shared_ptr<base::FilePathManager> paths = base::get_file_path_manager();
    if (!paths) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    std::string user_agent;
    std::string cookies;
    // Without a URL manager the user agent stays empty, and the key is still sent.
    if (base::get_web_url_manager()) base::get_user_agent_header(user_agent, cookies);
    ptree tree;
    tree.put("main_app_path", paths->get_main_app_path());
    tree.put("app_cache_path", paths->get_app_cache_path());
    tree.put("system_temp_path", paths->get_temp_path());
    tree.put("user_agent", user_agent);
    // Kept in a local because the call below receives a pointer into it. The null handle goes with
    // an option that concerns no single entity.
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

// The pointer leads into db_key_ itself, so it is good only while the manager lives and the key is
// not assigned anew.
const char* PluginConfigManager::get_db_key(int& length) {
    length = static_cast<int>(db_key_.size());
    return db_key_.c_str();
}

// Armed and stopped under db_mutex_, so that a tick running while
// uninitialize drops the timer cannot arm it again afterwards.
int PluginConfigManager::start_refresh_timer(int seconds) {
    Lock lock(db_mutex_);
    if (!refresh_timer_) return PluginSDK_Error_State;
    // The product is an int, so |seconds| must not exceed 2147483. The bound shared pointer keeps
    // the manager alive while the timer holds this handler, which is one reason teardown has to
    // stop and drop the timer.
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

// The first tick comes after the delay set in open_config_db; each later one is armed here with
// the regular interval.
void PluginConfigManager::on_refresh_timer() {
    refresh_plugin_config();
    // Whatever became of this pull, the cycle goes on.
    if (has_refresh_timer()) start_refresh_timer(settings::kConfigRefreshIntervalSeconds);
}

// Allows one pull at a time: request_ stays set until the reply has been handled or teardown
// clears it, and a call in between fails. The processor carries the sequence number and hands it
// back with the reply, so that on_refresh_config_return can tell this pull from an earlier one.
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
    // refresh_mutex_ is still held, so a reply arriving on another thread waits until request_ and
    // the number are both in place.
    const int code = request_->start();
    if (code != PluginSDK_Succeed) {
        base::assert_fail(kSource, __LINE__);
        // Cleared so that the next tick can try again and is not refused as a second pull.
        request_.reset();
        return code;
    }
    return PluginSDK_Succeed;
}

// Waits on db_mutex_ for a database job that is using the user database. Jobs that run afterwards
// find user_db_ empty and return PluginSDK_Error_Not_Init, and a second call of this method finds
// nothing left to close.
int PluginConfigManager::close_config_db_thread() {
    Lock lock(db_mutex_);
    if (user_db_) user_db_->uninitialize();
    if (default_db_) default_db_->uninitialize();
    user_db_.reset();
    default_db_.reset();
    return PluginSDK_Succeed;
}

// Takes things down from the outside in: callbacks, timer and request, records, the agent's
// entities, the agent itself, and the databases last. The order matters, since agent callbacks and
// queued writes still use what the later steps remove.
void PluginConfigManager::uninitialize() {
    // From here the agent's callbacks are ignored; the caller keeps this
    // manager alive until the agent's clean-up below has returned.
    closing_ = true;
    state_.detach_client();
    stop_refresh_timer();

    {
        Lock lock(refresh_mutex_);
        if (request_) request_->cancel();
        request_.reset();
        // Numbers handed out count upward from here, so a late reply does not match -1 and is
        // dropped by on_refresh_config_return.
        refresh_sequence_ = -1;
    }
    {
        Lock lock(config_mutex_);
        user_records_.clear();
        default_records_.clear();
        // Dropping the callback also releases whatever it was bound to. notify_updated copies it
        // under the same mutex, so it gets either the whole callback or an empty one.
        updated_.clear();
    }
    // Taken before drop_libraries, because the entity calls and the global clean-up below still
    // need the libraries.
    const AgentLibraries libraries = agent_libraries();
    // What is pending goes with updates off too; entities exist only with them on.
    const PluginUpdateState::Entities entities = state_.end_updates();
    if (updates_enabled_) {
        for (const auto& entity : entities) {
            void* handle = reinterpret_cast<void*>(entity.first);
            // Each entity is withdrawn from the agent before its handle is cleaned up, and all of
            // them before the agent's global clean-up.
            quillon_remove_entity(handle, libraries);
            quillon_plugin_cleanup(handle, libraries);
        }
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
    state_.drop_libraries();
    // Closed on the database loop, behind the writes queued there: the loops
    // stop right after this teardown and drop what they still hold, so a
    // write of installed records posted just before would be lost, and a
    // dropped close would keep both databases open and, through their key
    // provider, this manager alive. From a handler of that loop itself (a
    // client's uninit from event 0) it runs in place. With no loop, or one
    // stopped meanwhile by a racing uninit, it is closed here.
    if (!base::messageloop::post_to_loop_and_wait(base::messageloop::Loop::kDatabase,
                                                  [self = shared_from_this()] { self->close_config_db_thread(); }))
        close_config_db_thread();
}

AgentClient* PluginConfigManager::agent_client() {
    return state_.client();
}

AgentLibraries PluginConfigManager::agent_libraries() {
    return state_.libraries();
}

std::string PluginConfigManager::module_dir_name() {
    Lock lock(db_mutex_);
    return module_dir_name_;
}

// Returns a copy made under the mutex, so a caller can walk it while a pull changes the map. Later
// changes do not show in it.
PluginConfigManager::Records PluginConfigManager::get_default_records() {
    Lock lock(config_mutex_);
    return default_records_;
}

PluginConfigManager::Records PluginConfigManager::get_user_records() {
    Lock lock(config_mutex_);
    return user_records_;
}

// The shared pointer keeps the object itself alive after teardown, but by then it has been
// uninitialized; a caller should not hold on to it for long.
boost::shared_ptr<PluginConfigCacheImpl> PluginConfigManager::get_user_database() {
    Lock lock(db_mutex_);
    return user_db_;
}

boost::shared_ptr<PluginConfigCacheImpl> PluginConfigManager::get_default_database() {
    Lock lock(db_mutex_);
    return default_db_;
}

// Only a snapshot: the timer may be gone a moment later, which is why start_refresh_timer tests
// for it again under the lock.
bool PluginConfigManager::has_refresh_timer() {
    Lock lock(db_mutex_);
    return static_cast<bool>(refresh_timer_);
}

// Applies the reply to the current pull. The mutex is released while the lists are worked through,
// as that takes other mutexes and calls the client. request_ stays set meanwhile, so a tick in
// that time cannot start a second pull.
int PluginConfigManager::on_refresh_config_return(int64_t request_id, int error, const ptree& reply) {
    {
        Lock lock(refresh_mutex_);
        // Returns before the reset at the end, so an outdated reply does not throw away the
        // request that is running now.
        if (request_id != refresh_sequence_) return PluginSDK_Error_Param;
    }
    if (error == PluginSDK_Succeed) {
        internal_log(PluginSDKLog_Error, "on_refresh_config_return %s", base::convert_ptree_to_string(reply).c_str());
        PullLists lists;
        std::string why;
        // Nothing is applied unless the whole reply parses, so a broken one changes neither
        // records nor files.
        if (parse_pull_reply(reply, base::platform::get_plugin_config_key(), &lists, &why) != PluginSDK_Succeed) {
            internal_log(PluginSDKLog_Error,
                         "PluginConfigProcessor::on_refresh_config_return exception[%s] data[%s] cookie[%" PRId64 "]",
                         why.c_str(), "", request_id);
        } else {
            internal_log(PluginSDKLog_Error, "on_refresh_config_return delete list %s",
                         base::convert_ptree_to_string(lists.delete_list).c_str());
            internal_log(PluginSDKLog_Error, "on_refresh_config_return add list %s",
                         base::convert_ptree_to_string(lists.update_list).c_str());
            apply_refresh_config(lists);
        }
    } else {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::on_refresh_config_return error[%d] cookie[%" PRId64 "]",
                     error, request_id);
    }
    Lock lock(refresh_mutex_);
    // Reached after an error or an unreadable reply as well; otherwise refresh_plugin_config would
    // refuse each later pull.
    request_.reset();
    return PluginSDK_Succeed;
}

int PluginConfigManager::apply_refresh_config(PullLists& lists) {
    // Deletions go first. An id in both lists has lost its user record by the time its offer is
    // looked at, so the offered version is compared with the built-in record alone.
    process_delete_plugin_config(lists);
    process_update_plugin_config(lists.offers);
    notify_updated();
    return PluginSDK_Succeed;
}

// The callback is copied under the mutex and called without it, so a client may call back into the
// manager from it.
void PluginConfigManager::notify_updated() {
    UpdatedCallback updated;
    {
        Lock lock(config_mutex_);
        updated = updated_;
    }
    if (updated && !closing_) updated();
}

void PluginConfigManager::post_to_database_loop(const boost::function<void()>& job) {
    if (!base::messageloop::post_to_database_loop(job)) base::assert_fail(kSource, __LINE__);
}

// ---- The delete list ----

int PluginConfigManager::process_delete_plugin_config(const PullLists& lists) {
    for (const std::string& text : lists.invalid_delete_ids)
        internal_log(PluginSDKLog_Error, "PluginConfigManager::process_delete_plugin_config plugin id[%s] invalid",
                     text.c_str());
    std::vector<int> kept;
    std::vector<ptree> records;
    {
        // The records are copied here so that the file removal further down can run with no mutex
        // held.
        Lock lock(config_mutex_);
        for (const int id : lists.delete_ids) {
            const auto found = user_records_.find(id);
            // Ids without a user record and repeated ids are left out: from 7, 7, 9 with only 7
            // stored, just one 7 remains.
            if (found == user_records_.end() || std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
            kept.push_back(id);
            records.push_back(found->second);
        }
    }
    // Posted even when nothing is left to delete, because the job also calls save_updated_configs.
    // bind copies the ids, so the job does not depend on this method's locals.
    post_to_database_loop(
        boost::bind(&PluginConfigManager::on_delete_plugin_config_db_thread, shared_from_this(), kept));
    for (size_t i = 0; i < kept.size(); ++i) {
        // The path registry is reached with no manager mutex held.
        delete_plugin_file(records[i]);
        Lock lock(config_mutex_);
        // The record goes whether or not delete_plugin_file removed anything, as its code is not
        // used.
        user_records_.erase(kept[i]);
    }
    return PluginSDK_Succeed;
}

// Says whether a whole directory may be deleted. It compares resolved paths, so a link or a
// different spelling does not hide that a directory is one of the protected places. Without the
// path manager those places are unknown and the answer is no.
bool PluginConfigManager::is_removable_plugin_directory(const std::string& directory) {
    const boost::shared_ptr<base::FilePathManager> paths = base::get_file_path_manager();
    if (!paths) return false;
    std::vector<std::string> kept;
    for (const std::string& root :
         {paths->get_main_app_path(), paths->get_temp_path(), paths->get_app_cache_path(), paths->get_resource_path()})
        if (!root.empty()) kept.push_back(comparable_directory(root));
    kept.push_back(comparable_directory(base::platform::get_current_library_path()));
    kept.push_back(comparable_directory(base::platform::get_res_file_path()));
    const std::string user_dir = paths->get_app_cache_path();
    if (!user_dir.empty()) kept.push_back(comparable_directory(user_dir + module_dir_name()));

    const std::string target = comparable_directory(directory);
    if (target.empty()) return false;
    // A target is refused when it equals a protected place or contains one, and also when a place
    // cannot be resolved. With the cache at "/c" and the modules in "/c/resources",
    // "/c/resources/p1" may go, but "/c/resources", "/c" and "/" may not.
    return std::none_of(kept.begin(), kept.end(), [&](const std::string& place) {
        return place.empty() || place == target || base::is_below_directory(place, target);
    });
}

// Removes the directory named by the first file element that has a place and counts as an entry.
// The record's list is checked first, then the symbolic text of the place, and last the real path
// it leads to; a failure at one of these steps leaves the disk untouched.
int PluginConfigManager::delete_plugin_file(const ptree& record) {
    const std::string text = record.get<std::string>("ext_info", "");
    if (text.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    std::string dest;
    try {
        // The visitor returns true to go on and false to stop at the entry. A missing "dest" on an
        // element visited up to then makes get throw, which ends in the catch below with nothing
        // deleted.
        visit_plugin_files(record, [&](const PluginFileElement& file) {
            // Every element names its place: a list that does not is not ours to act on.
            file.element.get<std::string>("dest");
            if (file.dest.empty() || file.entry() == 0) return true;
            dest = file.dest;
            return false;
        });
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::delete_plugin_file parse ext_info[%s] exception[%s]",
                     text.c_str(), e.what());
        return PluginSDK_Error_Param;
    }
    // A list without an entry element names no directory to remove, which counts as success.
    if (dest.empty()) return PluginSDK_Succeed;
    const boost::shared_ptr<base::FilePathManager> paths = base::get_file_path_manager();
    if (!paths) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    // Only a plugin's own directory goes, within its own root: never the
    // client's directory, a root, the library's own folder or its
    // resources, nor what holds one.
    std::string real;
    int code = PluginSDK_Succeed;
    if (boost::algorithm::to_lower_copy(dest) == "mainapp:" || !is_confined_symbolic_directory(dest)) {
        code = PluginSDK_Error_Param;
    } else {
        // The earlier test judged the symbolic text alone; this conversion yields the real
        // directory, which is then compared with the protected ones.
        code = paths->convert_confined_symbol_path(dest, real);
        if (code != PluginSDK_Succeed)
            base::assert_fail(kSource, __LINE__);
        else if (!is_removable_plugin_directory(real))
            code = PluginSDK_Error_Param;
    }
    if (code != PluginSDK_Succeed) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::delete_plugin_file refused dest[%s]", dest.c_str());
        return code;
    }
    base::delete_dir(real);
    return PluginSDK_Succeed;
}

// Runs as a job on the database loop. A failed delete is logged and returned, and the settled
// records are still saved afterwards; a missing database ends the job before that.
int PluginConfigManager::on_delete_plugin_config_db_thread(const std::vector<int>& ids) {
    int code = PluginSDK_Succeed;
    if (!ids.empty()) {
        Lock lock(db_mutex_);
        if (!user_db_) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Not_Init;
        }
        code = user_db_->delete_items(ids);
        if (code != PluginSDK_Succeed)
            internal_log(PluginSDKLog_Error, "PluginConfigManager::on_delete_plugin_config_db_thread error=%d", code);
    }
    // Called after db_mutex_ has been released, and also for an empty id list.
    save_updated_configs();
    return code;
}

// ---- The update list ----

int PluginConfigManager::process_update_plugin_config(std::vector<UpdateOffer>& offers) {
    const boost::shared_ptr<WebUrlManager> web = base::get_web_url_manager();
    if (!web) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    const std::string arch = web->get_cpu_arch();
    // These point into |offers|, so the vector must not change until update_plugin_config has
    // returned.
    std::vector<const UpdateOffer*> accepted;
    std::vector<int> unknown;
    size_t over_cap = 0;
    // Two kinds of rejection run through the loop. A continue drops one offer and keeps the rest;
    // a break with |fault| set refuses the whole list, including offers accepted earlier, because
    // the method returns before update_plugin_config.
    std::string fault;
    for (const UpdateOffer& offer : offers) {
        if (!offer.has_keys) {
            fault = "an update entry lacks id, version or extinfo";
            break;
        }
        if (offer.empty_values) {
            internal_log(PluginSDKLog_Error,
                         "PluginConfigManager::process_update_plugin_config plugin_id[%s] version[%s] extinfo[%s] "
                         "empty",
                         offer.id_text.c_str(), offer.version_text.c_str(), offer.extinfo_text.c_str());
            continue;
        }
        if (!offer.ext_error.empty()) {
            fault = offer.ext_error;
            break;
        }
        if (offer.plugin_id_empty) {
            internal_log(PluginSDKLog_Error,
                         "PluginConfigManager::process_update_plugin_config extinfo plugin_id empty");
            continue;
        }
        // Tested only when the numbers could be parsed, since the id means nothing otherwise.
        if (offer.number_error.empty() && !is_known_plugin(offer.id)) {
            unknown.push_back(offer.id);
            continue;
        }
        // An empty architecture on either side counts as a match.
        if (!arch.empty() && !offer.cpu_type.empty() && arch != offer.cpu_type) {
            internal_log(PluginSDKLog_Error,
                         "PluginConfigManager::process_update_plugin_config current_arch[%s] not cpu_type[%s]",
                         arch.c_str(), offer.cpu_type.c_str());
            continue;
        }
        // Comes after the architecture test, so an offer for another processor with a bad number
        // is skipped and does not refuse the whole list.
        if (!offer.number_error.empty()) {
            fault = offer.number_error;
            break;
        }
        boost::optional<ptree> user;
        boost::optional<ptree> builtin;
        {
            Lock lock(config_mutex_);
            const auto user_found = user_records_.find(offer.id);
            if (user_found != user_records_.end()) user = user_found->second;
            const auto builtin_found = default_records_.find(offer.id);
            if (builtin_found != default_records_.end()) builtin = builtin_found->second;
        }
        // Either record is enough to stop an offer: with user 4 and built-in 6, an offer of 5 is
        // skipped and one of 7 goes on. An equal version is not newer.
        if ((user && read_ver(*user) >= offer.version) || (builtin && read_ver(*builtin) >= offer.version)) {
            internal_log(PluginSDKLog_Error,
                         "PluginConfigManager::process_update_plugin_config plugin_id[%d] version[%d] not newer, "
                         "skipped",
                         offer.id, offer.version);
            continue;
        }
        // Prefers the user record's file, as its version is what up_plugin_ver is tested against
        // below.
        const std::string installed = user ? entry_path_of(*user) : builtin ? entry_path_of(*builtin) : std::string();
        // Required only of offers that got this far; one that is not newer is skipped without this
        // test.
        if (!offer.has_exclusive_ver) {
            fault = "extinfo lacks exclusive_ver";
            break;
        }
        // An empty exclusive_ver passes over both tests, the one for up_plugin_ver included.
        if (!offer.exclusive_ver.empty()) {
            // Both start enabled: a refusal is the flag, not the code (an
            // offer for a plugin not installed yet has no path to look at).
            bool app_enabled = true;
            bool plugin_enabled = true;
            is_current_app_ver_enable(offer.ext, &app_enabled);
            is_current_plugin_ver_enable(offer.ext, installed, &plugin_enabled);
            if (!app_enabled || !plugin_enabled) continue;
        }
        // Counted after the filters, so skipped offers do not use up the cap. The loop goes on,
        // and a fault in a later entry still refuses the list.
        if (accepted.size() == kMaxOffersPerPull) {
            ++over_cap;
            continue;
        }
        accepted.push_back(&offer);
    }
    if (!unknown.empty()) {
        // One line for all of them, with the first few ids.
        std::string ids;
        for (size_t i = 0; i < unknown.size() && i < kMaxOffersPerPull; ++i)
            ids += (i ? "," : "") + std::to_string(unknown[i]);
        if (unknown.size() > kMaxOffersPerPull) ids += ",...";
        internal_log(PluginSDKLog_Error,
                     "PluginConfigManager::process_update_plugin_config %zu offers for plugins neither hosted nor "
                     "configured skipped, ids[%s]",
                     unknown.size(), ids.c_str());
    }
    if (!fault.empty()) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::process_update_plugin_config parse exception[%s]",
                     fault.c_str());
        return PluginSDK_Error_Param;
    }
    if (over_cap)
        internal_log(PluginSDKLog_Error,
                     "PluginConfigManager::process_update_plugin_config %zu offers over the %zu of one pull skipped",
                     over_cap, kMaxOffersPerPull);
    // An empty list makes this return an error that is not used; save_updated_configs still runs,
    // in case earlier work has settled meanwhile.
    update_plugin_config(accepted);
    save_updated_configs();
    return PluginSDK_Succeed;
}

// Known means that a factory is registered for the id or that either record map holds it. The
// registry is asked before config_mutex_ is taken.
bool PluginConfigManager::is_known_plugin(int plugin_id) {
    if (PluginFactoryRegistry::has(plugin_id)) return true;
    Lock lock(config_mutex_);
    return default_records_.count(plugin_id) != 0 || user_records_.count(plugin_id) != 0;
}

// Clears the flag when the running application is on the offer's list of excluded versions:
// "1.2|1.3" refuses application 1.3 and lets 1.4 through. Without a URL manager or with the key
// missing an error is returned and the flag stays true, which the caller treats as permission.
int PluginConfigManager::is_current_app_ver_enable(const ptree& ext, bool* enabled) {
    *enabled = true;
    try {
        const std::string excluded = ext.get<std::string>("exclusive_ver");
        if (excluded.empty()) return PluginSDK_Succeed;
        const boost::shared_ptr<WebUrlManager> web = base::get_web_url_manager();
        if (!web) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Not_Init;
        }
        const std::string app = web->get_app_version();
        for (const std::string& version : base::split_string(excluded, '|'))
            if (!version.empty() && base::compare_version(app, version) == 0) *enabled = false;
        return PluginSDK_Succeed;
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::is_current_app_ver_enable exception[%s]", e.what());
        return PluginSDK_Error_Param;
    }
}

// Works the other way round from the application test: up_plugin_ver lists the installed versions
// an offer may replace. "2.0|2.1" lets an installed 2.1 be updated and refuses 2.5. The installed
// version is read from the entry file and not from the record.
int PluginConfigManager::is_current_plugin_ver_enable(const ptree& ext, const std::string& entry_path, bool* enabled) {
    // Returns before writing the flag, so the caller has to give it a starting value.
    if (entry_path.empty()) return PluginSDK_Error_Param;
    *enabled = true;
    std::string allowed;
    try {
        allowed = ext.get<std::string>("up_plugin_ver");
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::is_current_plugin_ver_enable exception[%s]", e.what());
        return PluginSDK_Error_Param;
    }
    // An empty list puts no condition on the installed version.
    if (allowed.empty()) return PluginSDK_Succeed;
    const std::string installed = base::platform::get_file_version(entry_path);
    // An unreadable file version leaves the flag true; it turns false only once there is a version
    // to compare.
    if (installed.empty()) return PluginSDK_Error_Param;
    *enabled = false;
    for (const std::string& version : base::split_string(allowed, '|'))
        if (!version.empty() && base::compare_version(version, installed) == 0) *enabled = true;
    return PluginSDK_Succeed;
}

// Sends each accepted offer one of three ways: only its configuration is new and the record is
// replaced at once; updates are off and the record is just kept as pending; or an agent entity is
// created to fetch the package.
int PluginConfigManager::update_plugin_config(const std::vector<const UpdateOffer*>& accepted) {
    if (accepted.empty()) return PluginSDK_Error_Param;
    // An entity outlives its list: its pending record stays for its end,
    // and while any is with the agent, so do the config-only ids its cycle
    // has yet to write.
    state_.drop_settled();
    for (const UpdateOffer* offer : accepted) {
        // A missing key ends the list with an error, though offers handled before it keep their
        // effect. The other defects below skip just their own offer.
        if (!offer->missing_key.empty()) {
            internal_log(PluginSDKLog_Error, "PluginConfigManager::update_plugin_config key[%s] missing",
                         offer->missing_key.c_str());
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Param;
        }
        if (!offer->empty_key.empty()) {
            base::assert_fail(kSource, __LINE__);
            continue;
        }
        if (!offer->record_error.empty()) {
            internal_log(PluginSDKLog_Error, "PluginConfigManager::update_plugin_config exception[%s]",
                         offer->record_error.c_str());
            continue;
        }
        bool valid = true;
        is_plugin_local_path_valid(offer->file_list, &valid);
        if (!valid) {
            base::assert_fail(kSource, __LINE__);
            continue;
        }
        const ptree& record = offer->record;
        int id = 0;
        base::parse_decimal(record.get<std::string>("id"), &id);
        if (state_.has_entity_for(id)) {
            // Its pending record is the earlier offer's, which its entity's
            // end writes or drops; a later pull offers this one again.
            internal_log(PluginSDKLog_Error,
                         "PluginConfigManager::update_plugin_config plugin[%d] still with the update agent, skipped",
                         id);
            continue;
        }
        bool only = false;
        // The code is not needed: a failed comparison, such as for a plugin without a user record,
        // leaves |only| false and the full update follows.
        is_only_update_config(id, offer->package_md5, offer->package_size, offer->file_list, &only);
        if (only) {
            {
                Lock lock(config_mutex_);
                // Lookups see the new record at once. The database gets it later, when the id
                // noted below is collected by save_plugin_config or save_updated_configs.
                user_records_[id] = record;
            }
            state_.add_config_only(id);
            continue;
        }
        if (!updates_enabled_) {
            state_.set_pending(id, record);
            continue;
        }
        if (stage_update_entity(id, record.get<std::string>("down_url"), offer->package_md5,
                                offer->entry.get<std::string>("type"), offer->psign, offer->file_list,
                                &record) != PluginSDK_Succeed) {
            base::assert_fail(kSource, __LINE__);
            // No pending record may remain without an entity behind it, or the end of the cycle
            // could save a version that was not installed.
            state_.erase_pending(id);
        }
    }
    return PluginSDK_Succeed;
}

// The verdict is in |valid|; the returned code is success either way. Entries without a place are
// passed over, and the first one that does not resolve settles the answer.
int PluginConfigManager::is_plugin_local_path_valid(const ptree& file_list, bool* valid) {
    *valid = true;
    // Every place must resolve below its (registered) symbol.
    for (const ptree::value_type& file : file_list) {
        const std::string dest = file.second.get<std::string>("dest", "");
        if (dest.empty()) continue;
        std::string real;
        if (resolve_plugin_file_path(dest, file.second.get<std::string>("name", ""), &real) != PluginSDK_Succeed) {
            *valid = false;
            return PluginSDK_Succeed;
        }
    }
    return PluginSDK_Succeed;
}

// Decides whether the installed files already are the offered package, so that no download is
// needed. Checksum, size and file list have to agree and the entry file has to exist; a mismatch
// returns success with |only| false. An empty offered checksum returns before |only| is written,
// so the caller initializes it.
int PluginConfigManager::is_only_update_config(int plugin_id, const std::string& package_md5, int64_t package_size,
                                               const ptree& file_list, bool* only) {
    if (package_md5.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    *only = false;
    boost::optional<ptree> user;
    {
        Lock lock(config_mutex_);
        const auto found = user_records_.find(plugin_id);
        if (found != user_records_.end()) user = found->second;
    }
    if (!user) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    try {
        const std::string md5 = user->get<std::string>("md5", "");
        // Compared without regard to case, so "AB12" and "ab12" are the same checksum.
        if (md5.empty() || !boost::algorithm::iequals(md5, package_md5)) return PluginSDK_Succeed;
        int64_t size = 0;
        // A missing or non-numeric size fails to parse and counts as different, which leads to a
        // full update.
        if (!base::parse_decimal(user->get<std::string>("size", ""), &size) || size != package_size)
            return PluginSDK_Succeed;
        const std::string text = user->get<std::string>("ext_info", "");
        if (text.empty()) return PluginSDK_Succeed;
        ptree ext;
        base::read_json_text(text, ext);
        // Both lists are compared as lower-case text, so letter case does not matter but order
        // does: the same files listed in another order count as a change.
        const std::string installed =
            boost::algorithm::to_lower_copy(base::convert_ptree_to_string(ext.get_child("file_list")));
        const std::string offered = boost::algorithm::to_lower_copy(base::convert_ptree_to_string(file_list));
        if (installed.empty() || installed != offered) return PluginSDK_Succeed;
        const std::string path = entry_path_of(*user);
        // The record may match while the file has been deleted; the package then has to be fetched
        // again.
        if (path.empty() || !base::is_path_exist(path)) return PluginSDK_Succeed;
        *only = true;
        return PluginSDK_Succeed;
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::is_only_update_config parse exception[%s]", e.what());
        return PluginSDK_Error_Param;
    }
}

// ---- The update cycle ----

int PluginConfigManager::get_plugin_update_config(const std::string& url, const std::string& md5,
                                                  const std::string& type, const std::string& sign,
                                                  const ptree& file_list, std::string* description) {
    try {
        ptree files;
        for (const ptree::value_type& file : file_list) {
            ptree entry = file.second;
            // get_child throws when a key is absent, so one incomplete file refuses the whole
            // description before the agent sees any of it.
            for (const char* key : {"name", "type", "md5", "dest", "operation"}) entry.get_child(key);
            // The agent reads its places with doubled backslashes.
            std::string dest = entry.get<std::string>("dest");
            std::string doubled;
            // A place such as "a\b\c" becomes "a\\b\\c". The change is made on a copy, so the
            // record that will be stored keeps single backslashes.
            for (const char c : dest) {
                doubled += c;
                if (c == '\\') doubled += '\\';
            }
            entry.put("dest", doubled);
            files.push_back({"", entry});
        }
        ptree tree;
        tree.put("package_url", url);
        tree.put("package_md5", md5);
        tree.put("package_sign", sign);
        tree.put("package_type", type);
        tree.add_child("file_list", files);
        *description = base::convert_ptree_to_string(tree);
        return PluginSDK_Succeed;
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::get_plugin_update_config parse exception[%s]", e.what());
        return PluginSDK_Error_Param;
    }
}

int PluginConfigManager::add_update_entity(int plugin_id, const std::string& url, const std::string& md5,
                                           const std::string& type, const std::string& sign, const ptree& file_list) {
    // No record is staged here, so if the agent turns the entity down, a pending record already
    // held for this plugin is left alone.
    return stage_update_entity(plugin_id, url, md5, type, sign, file_list, nullptr);
}

// Creates one agent entity and hands it a package: the description is built, the entity registered
// in state_, the client, description and callbacks set, and the package added last. Failed setters
// are asserted and the sequence goes on; only a missing description or handle or a refused add
// ends it with an error.
int PluginConfigManager::stage_update_entity(int plugin_id, const std::string& url, const std::string& md5,
                                             const std::string& type, const std::string& sign, const ptree& file_list,
                                             const ptree* pending) {
    std::string description;
    // Done before a handle exists, so this failure leaves nothing to clean up.
    if (get_plugin_update_config(url, md5, type, sign, file_list, &description) != PluginSDK_Succeed ||
        description.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    const std::wstring wide = base::string_to_wstring(description);
    const AgentLibraries libraries = agent_libraries();
    void* handle = quillon_plugin_init(libraries);
    if (!handle) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    // The handle's address as an integer is the key under which state_ knows the entity, and
    // forget_entity turns it back into the handle.
    const uintptr_t entity = reinterpret_cast<uintptr_t>(handle);
    // Known before the agent can answer for it, and |pending| staged with it
    // (so that no end-of-cycle check writes it early) and before the agent
    // sees the package (so that an install ending inside quillon_add_entity
    // finds it).
    state_.add_entity(entity, plugin_id, pending);
    if (quillon_setclient(handle, agent_client(), libraries) != PluginSDK_Succeed) base::assert_fail(kSource, __LINE__);
    using namespace quillon;
    // The check, download and install ends lead to real handlers; the other options share one
    // callback that ignores them.
    const std::pair<int, QuillonCallback> callbacks[] = {
        {Quillon_Opt_Callback_20020, &quillon_ignored_callback},
        {Quillon_Opt_Callback_20030, &quillon_ignored_callback},
        {Quillon_Opt_Check_End, &quillon_check_end_callback},
        {Quillon_Opt_Callback_20050, &quillon_ignored_callback},
        {Quillon_Opt_Callback_20060, &quillon_ignored_callback},
        {Quillon_Opt_Download_End, &quillon_download_end_callback},
        {Quillon_Opt_Callback_20080, &quillon_ignored_callback},
        {Quillon_Opt_Callback_20090, &quillon_ignored_callback},
        {Quillon_Opt_Install_End, &quillon_install_end_callback},
    };
    if (quillon_setopt(handle, Quillon_Opt_Entity_Description, wide.c_str(), libraries) != PluginSDK_Succeed)
        base::assert_fail(kSource, __LINE__);
    for (const auto& [option, callback] : callbacks)
        if (quillon_setopt(handle, option, reinterpret_cast<const void*>(callback), libraries) != PluginSDK_Succeed)
            base::assert_fail(kSource, __LINE__);
    if (quillon_add_entity(handle, libraries) != PluginSDK_Succeed) {
        int id = 0;
        // Also cleans up the handle. The pending record is dropped only if this call staged it.
        forget_entity(entity, &id, pending != nullptr);
        return PluginSDK_Error_Failed;
    }
    return PluginSDK_Succeed;
}

// Removes the entity from state_ and then cleans up its handle. For an entity state_ no longer
// knows it returns false without touching the handle, so a second end reported for the same entity
// does not clean it up twice.
bool PluginConfigManager::forget_entity(uintptr_t entity, int* plugin_id, bool drop_pending) {
    AgentLibraries libraries;
    if (!state_.forget(entity, plugin_id, drop_pending, &libraries)) return false;
    quillon_plugin_cleanup(reinterpret_cast<void*>(entity), libraries);
    return true;
}

// Only an error ends the entity at this stage. After a successful check it stays registered,
// waiting for its download and installation.
void PluginConfigManager::on_update_check_end(uintptr_t entity, int error) {
    if (closing_) return;
    internal_log(error ? PluginSDKLog_Error : PluginSDKLog_Info, "PluginConfigManager::on_update_check_end error[%d]",
                 error);
    if (error) on_update_entity_failed(entity);
}

// Handled like the end of the check: success changes nothing, since the record must not be saved
// before the installation has ended.
void PluginConfigManager::on_update_download_end(uintptr_t entity, int error) {
    if (closing_) return;
    internal_log(error ? PluginSDKLog_Error : PluginSDKLog_Info,
                 "PluginConfigManager::on_update_download_end error[%d]", error);
    if (error) on_update_entity_failed(entity);
}

void PluginConfigManager::on_update_install_end(uintptr_t entity, int error) {
    if (closing_) return;
    internal_log(error ? PluginSDKLog_Error : PluginSDKLog_Info, "PluginConfigManager::on_update_install_end error[%d]",
                 error);
    if (error) {
        on_update_entity_failed(entity);
        return;
    }
    int id = 0;
    // The record is saved only if this call is the one that removed the entity, so a repeated
    // report does not save it again.
    if (forget_entity(entity, &id) && id > 0) save_plugin_config(id);
    // This may have been the last entity others were waiting on, so the rest of the cycle is
    // checked as well.
    save_updated_configs();
}

int PluginConfigManager::on_update_entity_failed(uintptr_t entity) {
    if (entity == 0) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    int id = 0;
    // Drops the pending record along with the entity, so the user record in use before the failed
    // update stays in force.
    forget_entity(entity, &id, true);
    save_updated_configs();
    return PluginSDK_Succeed;
}

// Saves what is waiting for one plugin without waiting for the rest of the cycle. Memory is
// updated first and the database write is posted after it; PluginSDK_Error_Failed means that
// nothing was waiting for this id.
int PluginConfigManager::save_plugin_config(int plugin_id) {
    std::vector<ptree> collected;
    const bool any = state_.with_pending_of(plugin_id, [&](const ptree* pending, bool config_only) {
        // config_mutex_ is taken inside the callback that state_ runs. The methods here do not
        // call state_ while holding config_mutex_, and that order should be kept to avoid a
        // deadlock.
        Lock config(config_mutex_);
        if (pending) {
            user_records_[plugin_id] = *pending;
            collected.push_back(*pending);
        }
        if (config_only) {
            // A config-only record was put into the map when its offer was handled, so it is read
            // from there; if it was deleted since, there is nothing to write.
            const auto user = user_records_.find(plugin_id);
            if (user != user_records_.end()) collected.push_back(user->second);
        }
    });
    if (!any) return PluginSDK_Error_Failed;
    if (!collected.empty())
        post_to_database_loop(
            boost::bind(&PluginConfigManager::save_plugin_config_db_thread, shared_from_this(), collected));
    return PluginSDK_Succeed;
}

// Called wherever a cycle may have ended: after an offer list, after an entity's end and after
// database jobs. take_settled decides whether anything is ready, so a call that comes too early
// does no harm and returns PluginSDK_Error_Failed.
int PluginConfigManager::save_updated_configs() {
    std::vector<ptree> collected;
    const bool any =
        state_.take_settled(updates_enabled_, [&](const Records& pending, const std::set<int>& config_only) {
            Lock config(config_mutex_);
            for (const auto& [id, record] : pending) {
                // Pending records replace the user records only now, so until this point lookups
                // keep answering with the version in use before.
                user_records_[id] = record;
                collected.push_back(record);
            }
            for (const int id : config_only) {
                // Looked up and not assumed, because a delete list may have removed the record
                // while its id was still waiting.
                const auto user = user_records_.find(id);
                if (user != user_records_.end()) collected.push_back(user->second);
            }
            return !collected.empty();
        });
    if (!any) return PluginSDK_Error_Failed;
    // bind copies the records into the job, so later changes to the map do not reach this write.
    if (!collected.empty())
        post_to_database_loop(
            boost::bind(&PluginConfigManager::save_plugin_config_db_thread, shared_from_this(), collected));
    return PluginSDK_Succeed;
}

// Runs on the database loop and writes all its records in one go. A failed write is only returned;
// the map in memory was updated before the job was posted.
int PluginConfigManager::save_plugin_config_db_thread(const std::vector<ptree>& records) {
    int code = PluginSDK_Succeed;
    {
        Lock lock(db_mutex_);
        if (!user_db_) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Not_Init;
        }
        code = user_db_->AddItems(records);
    }
    // Runs with db_mutex_ released, like the notification after it, so neither the client's
    // callback nor work started from it meets a held database lock. Records that settled meanwhile
    // are posted as a further job.
    save_updated_configs();
    notify_updated();
    return code;
}

int64_t PluginConfigManager::refresh_sequence() {
    Lock lock(refresh_mutex_);
    return refresh_sequence_;
}

PluginConfigManager::Records PluginConfigManager::get_pending_records() {
    return state_.pending_records();
}

std::set<int> PluginConfigManager::get_config_only_ids() {
    return state_.config_only_ids();
}

// Maps each agent handle, as an integer, to the id of the plugin it updates; the result is a copy.
std::map<uintptr_t, int> PluginConfigManager::get_update_entities() {
    return state_.entities();
}

}  // namespace com::pluginsystem::plugin
