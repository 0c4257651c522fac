// The configuration manager's update road: a pull's delete and update
// lists, and the update cycle through the update agent.
#include <algorithm>
#include <cinttypes>
#include <exception>
#include <iterator>
#include <set>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/optional.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/file_path_manager.h"
#include "base/internal_log.h"
#include "base/message_loop_manager.h"
#include "base/platform_api_linux.h"
#include "base/util.h"
#include "framework/app_logic_center.h"
#include "framework/configmanager/plugin_config_cache_impl.h"
#include "framework/configmanager/plugin_config_manager.h"
#include "framework/configmanager/plugin_config_processor.h"
#include "framework/configmanager/quillon_api.h"
#include "framework/plugin_util.h"
#include "framework/weburl/web_url_manager.h"

namespace com::pluginsystem::plugin {

namespace {

using boost::property_tree::ptree;
using Lock = boost::lock_guard<boost::recursive_mutex>;

constexpr const char* kSource = "framework/configmanager/plugin_config_manager";

// The form two spellings of one directory share: absolute, links resolved
// as far as the path exists, no trailing separator; empty when it cannot
// be resolved.
std::string comparable_directory(const std::string& path) {
    std::string real;
    if (!base::get_real_path(path, real)) return std::string();
    return real;
}

// The result code is ignored, so if get_plugin_ver writes nothing the record counts as version 0
// and an offer of version 1 is newer.
int read_ver(const ptree& record) {
    int ver = 0;
    get_plugin_ver(record, &ver);
    return ver;
}

// An empty result means no entry path could be read; callers treat that as nothing to inspect on
// disk.
std::string entry_path_of(const ptree& record) {
    std::string path;
    get_plugin_file_path_and_md5(record, &path, nullptr, nullptr);
    return path;
}

}  // namespace

// The return value tells only whether the request id matched. With the sequence at 7, a reply for
// 6 is refused here and leaves request_ alone. The mutex is released after the comparison, because
// applying the lists takes other mutexes and runs the updated callback, and is taken again just to
// drop the request.
int PluginConfigManager::on_refresh_config_return(int64_t request_id, int error, const ptree& reply) {
    {
        Lock lock(refresh_mutex_);
        if (request_id != refresh_sequence_) return PluginSDK_Error_Param;
    }
    if (error == PluginSDK_Succeed) {
        internal_log(PluginSDKLog_Error, "on_refresh_config_return %s", base::convert_ptree_to_string(reply).c_str());
        PullLists lists;
        std::string why;
        // A reply that does not parse is dropped whole: neither list is applied, yet the request
        // is still released below.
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
    request_.reset();
    return PluginSDK_Succeed;
}

// Deletes come first, so an id in both lists has lost its user record before the offers are
// compared. With user version 5 and an offer of version 5, the offer would otherwise be skipped as
// not newer; now it competes with the built-in record alone. Both result codes are ignored, so the
// callback runs even when the update list was refused.
int PluginConfigManager::apply_refresh_config(PullLists& lists) {
    process_delete_plugin_config(lists);
    process_update_plugin_config(lists.offers);
    notify_updated();
    return PluginSDK_Succeed;
}

// The callback is copied under the mutex and called after it is released, so it can look up
// records, or wait for a thread that does, without blocking on config_mutex_. Once closing_ is set
// it is no longer called.
void PluginConfigManager::notify_updated() {
    UpdatedCallback updated;
    {
        Lock lock(config_mutex_);
        updated = updated_;
    }
    if (updated && !closing_) updated();
}

// The job is queued, not run here, so callers can post while the database is busy. With no
// database loop the job is dropped, and the caller gets no sign of it beyond the assertion.
void PluginConfigManager::post_to_database_loop(const boost::function<void()>& job) {
    const boost::shared_ptr<base::messageloop::MessageLoopManager> loops = base::messageloop::message_loop_manager();
    const boost::shared_ptr<boost::asio::io_context> loop = loops ? loops->get_database_ios() : nullptr;
    if (!loop) {
        base::assert_fail(kSource, __LINE__);
        return;
    }
    boost::asio::post(*loop, job);
}

// ---- The delete list ----

int PluginConfigManager::process_delete_plugin_config(const PullLists& lists) {
    // Ids that could not be read are only reported; they do not stop the valid ones.
    for (const std::string& text : lists.invalid_delete_ids)
        internal_log(PluginSDKLog_Error, "PluginConfigManager::process_delete_plugin_config plugin id[%s] invalid",
                     text.c_str());
    std::vector<int> kept;
    std::vector<ptree> records;
    {
        // Records are copied out because their directories are removed later without the mutex.
        // Ids with no user record and repeats are passed over: for 4, 4, 9 with only 4 on record,
        // kept is just 4.
        Lock lock(config_mutex_);
        for (const int id : lists.delete_ids) {
            const auto found = user_records_.find(id);
            if (found == user_records_.end() || std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
            kept.push_back(id);
            records.push_back(found->second);
        }
    }
    // shared_from_this keeps the manager alive until the job runs. The job is posted even when
    // kept is empty, since it also gives save_updated_configs a chance to run.
    post_to_database_loop(
        boost::bind(&PluginConfigManager::on_delete_plugin_config_db_thread, shared_from_this(), kept));
    for (size_t i = 0; i < kept.size(); ++i) {
        // The path registry is reached with no manager mutex held.
        delete_plugin_file(records[i]);
        // The record goes whether or not its directory could be removed. The mutex is taken afresh
        // for each id, so lookups are not held up by slow file deletion.
        Lock lock(config_mutex_);
        user_records_.erase(kept[i]);
    }
    return PluginSDK_Succeed;
}

// Collects the places that must survive, then refuses a target that equals one of them or contains
// one. With a cache at /data/cache, removing /data is refused because the cache lies below it,
// while /data/cache/p7 passes if no listed place is there or deeper.
bool PluginConfigManager::is_removable_plugin_directory(const std::string& directory) {
    const boost::shared_ptr<base::FilePathManager> paths = base::get_file_path_manager();
    if (!paths) return false;
    std::vector<std::string> kept;
    // A root that is not set is left out here. One that is set but cannot be resolved is kept as
    // an empty string, and that makes the final test refuse all removals: what cannot be located
    // cannot be compared.
    for (const std::string& root :
         {paths->get_main_app_path(), paths->get_temp_path(), paths->get_app_cache_path(), paths->get_resource_path()})
        if (!root.empty()) kept.push_back(comparable_directory(root));
    kept.push_back(comparable_directory(base::platform::get_current_library_path()));
    kept.push_back(comparable_directory(base::platform::get_res_file_path()));
    const std::string user_dir = paths->get_app_cache_path();
    if (!user_dir.empty()) kept.push_back(comparable_directory(user_dir + module_dir_name()));

    // Both sides go through comparable_directory, so a link or another spelling of a kept place
    // still matches it.
    const std::string target = comparable_directory(directory);
    if (target.empty()) return false;
    return std::none_of(kept.begin(), kept.end(), [&](const std::string& place) {
        return place.empty() || place == target || base::is_below_directory(place, target);
    });
}

// Takes the directory from the record's ext_info: the dest of the first file whose entry is a
// non-zero number. With entry "0" at A and entry "1" at B, B is removed and A is not touched.
// Other files in the list are not deleted one by one.
int PluginConfigManager::delete_plugin_file(const ptree& record) {
    const std::string text = record.get<std::string>("ext_info", "");
    if (text.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    std::string dest;
    try {
        ptree ext;
        base::read_json_text(text, ext);
        // A missing file_list, a file without dest reached before the entry, or an entry that is
        // not a number throws, and nothing is deleted.
        for (const ptree::value_type& file : ext.get_child("file_list")) {
            const std::string place = file.second.get<std::string>("dest");
            const std::string entry = file.second.get<std::string>("entry", "");
            if (!place.empty() && !entry.empty() && boost::lexical_cast<int>(entry) != 0) {
                dest = place;
                break;
            }
        }
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::delete_plugin_file parse ext_info[%s] exception[%s]",
                     text.c_str(), e.what());
        return PluginSDK_Error_Param;
    }
    // A list with no entry file names no directory to remove, which counts as success.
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
    // Compared in lower case, so "MainApp:" is refused as well.
    if (boost::algorithm::to_lower_copy(dest) == "mainapp:" || !is_confined_symbolic_directory(dest)) {
        code = PluginSDK_Error_Param;
    } else {
        // The removal check works on the resolved path rather than the symbolic text, because that
        // same path is what delete_dir receives.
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

// Runs on the database loop. db_mutex_ is confined to the block so that it is released before
// save_updated_configs, which takes the entity, pending and config mutexes. An empty id list skips
// the database and goes straight to that call.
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
    // These point into offers, which must stay unchanged until update_plugin_config has returned.
    std::vector<const UpdateOffer*> accepted;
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
        // The architecture rules an offer out only when both sides are known; an empty value on
        // either side lets it through.
        if (!arch.empty() && !offer.cpu_type.empty() && arch != offer.cpu_type) {
            internal_log(PluginSDKLog_Error,
                         "PluginConfigManager::process_update_plugin_config current_arch[%s] not cpu_type[%s]",
                         arch.c_str(), offer.cpu_type.c_str());
            continue;
        }
        if (!offer.number_error.empty()) {
            fault = offer.number_error;
            break;
        }
        // Copies, so that versions and paths are read from the records after config_mutex_ has
        // been released.
        boost::optional<ptree> user;
        boost::optional<ptree> builtin;
        {
            Lock lock(config_mutex_);
            const auto user_found = user_records_.find(offer.id);
            if (user_found != user_records_.end()) user = user_found->second;
            const auto builtin_found = default_records_.find(offer.id);
            if (builtin_found != default_records_.end()) builtin = builtin_found->second;
        }
        // The offer must be strictly newer than both records. With user version 3 and built-in
        // version 5, an offer of 5 is skipped and 6 goes on.
        if ((user && read_ver(*user) >= offer.version) || (builtin && read_ver(*builtin) >= offer.version)) {
            internal_log(PluginSDKLog_Error,
                         "PluginConfigManager::process_update_plugin_config plugin_id[%d] version[%d] not newer, "
                         "skipped",
                         offer.id, offer.version);
            continue;
        }
        const std::string installed = user ? entry_path_of(*user) : builtin ? entry_path_of(*builtin) : std::string();
        // The key has to be present even if its value is empty: empty means no version
        // restrictions, while a missing key condemns the whole list.
        if (!offer.has_exclusive_ver) {
            fault = "extinfo lacks exclusive_ver";
            break;
        }
        // This value gates both checks: when exclusive_ver is empty, up_plugin_ver is not looked
        // at either.
        if (!offer.exclusive_ver.empty()) {
            // Both start enabled: a refusal is the flag, not the code (an
            // offer for a plugin not installed yet has no path to look at).
            bool app_enabled = true;
            bool plugin_enabled = true;
            is_current_app_ver_enable(offer.ext, &app_enabled);
            is_current_plugin_ver_enable(offer.ext, installed, &plugin_enabled);
            if (!app_enabled || !plugin_enabled) continue;
        }
        accepted.push_back(&offer);
    }
    if (!fault.empty()) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::process_update_plugin_config parse exception[%s]",
                     fault.c_str());
        return PluginSDK_Error_Param;
    }
    // Config-only changes are written by the second call at once if no package is with the agent.
    // Otherwise it returns without writing, and the end of the last entity brings the write.
    update_plugin_config(accepted);
    save_updated_configs();
    return PluginSDK_Succeed;
}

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

// up_plugin_ver is the opposite, a list of installed versions that may be upgraded. With
// "2.0|2.1", an installed 2.1 keeps the flag set and 2.2 clears it. An empty list admits all
// versions. An empty entry path returns before the flag is written, so the caller must initialise
// it.
int PluginConfigManager::is_current_plugin_ver_enable(const ptree& ext, const std::string& entry_path, bool* enabled) {
    if (entry_path.empty()) return PluginSDK_Error_Param;
    *enabled = true;
    std::string allowed;
    try {
        allowed = ext.get<std::string>("up_plugin_ver");
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "PluginConfigManager::is_current_plugin_ver_enable exception[%s]", e.what());
        return PluginSDK_Error_Param;
    }
    if (allowed.empty()) return PluginSDK_Succeed;
    const std::string installed = base::platform::get_file_version(entry_path);
    // An unreadable file version leaves the flag true; it is cleared only once there is a version
    // to compare.
    if (installed.empty()) return PluginSDK_Error_Param;
    *enabled = false;
    for (const std::string& version : base::split_string(allowed, '|'))
        if (!version.empty() && base::compare_version(version, installed) == 0) *enabled = true;
    return PluginSDK_Succeed;
}

// Sorts each accepted offer into one of three routes: a config-only change takes effect in memory
// at once, a new package goes to the agent with its record pending, and with updates switched off
// the record is just made pending. Nothing is written to the database here; save_updated_configs
// does that afterwards.
int PluginConfigManager::update_plugin_config(const std::vector<const UpdateOffer*>& accepted) {
    if (accepted.empty()) return PluginSDK_Error_Param;
    {
        // An entity outlives its list: its pending record stays for its end,
        // and while any is with the agent, so do the config-only ids its
        // cycle has yet to write.
        Lock entities(entity_mutex_);
        // If plugin 4 is with the agent and records for 4 and 7 are pending, 7 is dropped and 4
        // stays, and the config-only ids are kept too. The entity mutex stays held across the
        // clean-up, so the set cannot go out of date meanwhile.
        std::set<int> in_flight;
        for (const auto& item : update_entities_) in_flight.insert(item.second);
        Lock lock(pending_mutex_);
        for (auto it = pending_records_.begin(); it != pending_records_.end();)
            it = in_flight.count(it->first) ? std::next(it) : pending_records_.erase(it);
        if (in_flight.empty()) config_only_ids_.clear();
    }
    for (const UpdateOffer* offer : accepted) {
        // A missing key ends the batch, though offers handled earlier in the loop remain staged.
        // An empty key or a record error costs just the one offer.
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
        parse_decimal(record.get<std::string>("id"), &id);
        if (has_update_entity(id)) {
            // Its pending record is the earlier offer's, which its entity's
            // end writes or drops; a later pull offers this one again.
            internal_log(PluginSDKLog_Error,
                         "PluginConfigManager::update_plugin_config plugin[%d] still with the update agent, skipped",
                         id);
            continue;
        }
        bool only = false;
        // The code is ignored because the flag stays false on failure: when in doubt, the full
        // package is fetched.
        is_only_update_config(id, offer->package_md5, offer->package_size, offer->file_list, &only);
        if (only) {
            {
                // The installed files already match, so the new record can be used right away; the
                // id is noted so that its row is written later. The inner block releases
                // config_mutex_ before pending_mutex_ is taken, since the save methods take them
                // in the order pending, then config, and nesting them the other way round could
                // deadlock.
                Lock lock(config_mutex_);
                user_records_[id] = record;
            }
            Lock lock(pending_mutex_);
            config_only_ids_.insert(id);
            continue;
        }
        // No entity is created on this route. save_updated_configs skips its entity check when
        // updates are off, so it can write the record without waiting for an install.
        if (!updates_enabled_) {
            Lock lock(pending_mutex_);
            pending_records_[id] = record;
            continue;
        }
        if (stage_update_entity(id, record.get<std::string>("down_url"), offer->package_md5,
                                offer->entry.get<std::string>("type"), offer->psign, offer->file_list,
                                &record) != PluginSDK_Succeed) {
            // Staging may have failed before the record was made pending or after forget_entity
            // dropped it; erasing an absent id does nothing.
            base::assert_fail(kSource, __LINE__);
            Lock lock(pending_mutex_);
            pending_records_.erase(id);
        }
    }
    return PluginSDK_Succeed;
}

// The verdict is in the flag; the code is PluginSDK_Succeed either way. A file without dest is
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

// True only if the checksum (ignoring case), the size, the file list and the presence of the entry
// file all agree with the user record. A mismatch returns success with the flag still false, which
// sends the offer down the package route.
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
    // Only user records count: a plugin known solely from the built-in set gets false and needs
    // its package.
    if (!user) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    try {
        const std::string md5 = user->get<std::string>("md5", "");
        if (md5.empty() || !boost::algorithm::iequals(md5, package_md5)) return PluginSDK_Succeed;
        int64_t size = 0;
        // A stored size that does not parse counts as different.
        if (!parse_decimal(user->get<std::string>("size", ""), &size) || size != package_size) return PluginSDK_Succeed;
        const std::string text = user->get<std::string>("ext_info", "");
        if (text.empty()) return PluginSDK_Succeed;
        ptree ext;
        base::read_json_text(text, ext);
        // The lists are compared as serialised text in lower case, so the order of files and keys
        // matters: the same files listed in another order lead to a full update.
        const std::string installed =
            boost::algorithm::to_lower_copy(base::convert_ptree_to_string(ext.get_child("file_list")));
        const std::string offered = boost::algorithm::to_lower_copy(base::convert_ptree_to_string(file_list));
        if (installed.empty() || installed != offered) return PluginSDK_Succeed;
        // Matching data is not enough: if the entry file has gone from disk, the package has to be
        // installed again.
        const std::string path = entry_path_of(*user);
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
            // The children are fetched only for the exception a missing key raises, which rejects
            // the package before the agent sees an incomplete file entry.
            for (const char* key : {"name", "type", "md5", "dest", "operation"}) entry.get_child(key);
            // The agent reads its places with doubled backslashes.
            std::string dest = entry.get<std::string>("dest");
            std::string doubled;
            // For example, a\b becomes a\\b in the value itself, before JSON escaping is applied.
            for (const char c : dest) {
                doubled += c;
                if (c == '\\') doubled += '\\';
            }
            entry.put("dest", doubled);
            // Children with empty keys are what property_tree writes as a JSON array.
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

// Passes no pending record, so a failure in staging leaves alone whatever is already pending for
// this id.
int PluginConfigManager::add_update_entity(int plugin_id, const std::string& url, const std::string& md5,
                                           const std::string& type, const std::string& sign, const ptree& file_list) {
    return stage_update_entity(plugin_id, url, md5, type, sign, file_list, nullptr);
}

// The order is the contract: build the description, create the handle, record it, set the pending
// record, configure the handle, and add it last. Callbacks may arrive from quillon_add_entity
// onwards and look up both maps, so neither may be filled in after it.
int PluginConfigManager::stage_update_entity(int plugin_id, const std::string& url, const std::string& md5,
                                             const std::string& type, const std::string& sign, const ptree& file_list,
                                             const ptree* pending) {
    std::string description;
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
    // The handle's address serves as the entity key; forget_entity casts it back for the clean-up.
    const uintptr_t entity = reinterpret_cast<uintptr_t>(handle);
    {
        // Known before the agent can answer for it.
        Lock lock(entity_mutex_);
        update_entities_[entity] = plugin_id;
    }
    if (pending) {
        // Pending once the entity is known (so that no end-of-cycle check
        // writes it early) and before the agent sees the package (so that
        // an install ending inside quillon_add_entity finds it).
        Lock lock(pending_mutex_);
        pending_records_[plugin_id] = *pending;
    }
    // A failure to set the client, the description or a callback is asserted but does not stop the
    // staging; the result of quillon_add_entity decides.
    if (quillon_setclient(handle, agent_client(), libraries) != PluginSDK_Succeed) base::assert_fail(kSource, __LINE__);
    using namespace quillon;
    // Check, download and install ends reach the manager; the other options are given a callback
    // that ignores them.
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
    // A callback may have ended this entity already; forget_entity then finds nothing and the
    // handle is not cleaned up twice. The pending record is dropped only if this call supplied
    // one.
    if (quillon_add_entity(handle, libraries) != PluginSDK_Succeed) {
        int id = 0;
        forget_entity(entity, &id, pending != nullptr);
        return PluginSDK_Error_Failed;
    }
    return PluginSDK_Succeed;
}

// The map is keyed by handle, so finding a plugin means scanning the values.
bool PluginConfigManager::has_update_entity(int plugin_id) {
    Lock lock(entity_mutex_);
    for (const auto& item : update_entities_)
        if (item.second == plugin_id) return true;
    return false;
}

// Whoever erases the entry first does the clean-up; a second call for the same handle returns
// false and leaves plugin_id as it was. The libraries are copied under the mutex because the
// clean-up runs after its release, so other agent threads are not held up by it.
bool PluginConfigManager::forget_entity(uintptr_t entity, int* plugin_id, bool drop_pending) {
    AgentLibraries libraries;
    {
        Lock lock(entity_mutex_);
        const auto found = update_entities_.find(entity);
        if (found == update_entities_.end()) return false;
        *plugin_id = found->second;
        update_entities_.erase(found);
        // Dropped while entity_mutex_ is still held: save_updated_configs takes that mutex first,
        // so it cannot see the entity gone and still write the record of a package that failed.
        if (drop_pending) {
            Lock pending(pending_mutex_);
            pending_records_.erase(*plugin_id);
        }
        libraries = agent_libraries_;
    }
    quillon_plugin_cleanup(reinterpret_cast<void*>(entity), libraries);
    return true;
}

// Success is just logged, because the entity still has its download and install ahead; an error
// ends it here.
void PluginConfigManager::on_update_check_end(uintptr_t entity, int error) {
    if (closing_) return;
    internal_log(error ? PluginSDKLog_Error : PluginSDKLog_Info, "PluginConfigManager::on_update_check_end error[%d]",
                 error);
    if (error) on_update_entity_failed(entity);
}

// As with the check, the entity stays registered on success until its install ends.
void PluginConfigManager::on_update_download_end(uintptr_t entity, int error) {
    if (closing_) return;
    internal_log(error ? PluginSDKLog_Error : PluginSDKLog_Info,
                 "PluginConfigManager::on_update_download_end error[%d]", error);
    if (error) on_update_entity_failed(entity);
}

// The entity is forgotten before saving, or save_updated_configs would still count it as in
// flight. With plugins 4 and 7 staged, the end of 4 writes 4 alone, as 7 is outstanding; the end
// of 7 writes 7, then whatever is still collected, and clears both sets.
void PluginConfigManager::on_update_install_end(uintptr_t entity, int error) {
    if (closing_) return;
    internal_log(error ? PluginSDKLog_Error : PluginSDKLog_Info, "PluginConfigManager::on_update_install_end error[%d]",
                 error);
    if (error) {
        on_update_entity_failed(entity);
        return;
    }
    int id = 0;
    if (forget_entity(entity, &id) && id > 0) save_plugin_config(id);
    save_updated_configs();
}

// The pending record is dropped, so the plugin keeps the user record it had. Saving is still
// tried, because this may have been the last entity holding back other changes.
int PluginConfigManager::on_update_entity_failed(uintptr_t entity) {
    if (entity == 0) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    int id = 0;
    forget_entity(entity, &id, true);
    save_updated_configs();
    return PluginSDK_Succeed;
}

// Puts one plugin's pending record into use and queues its row without waiting for other entities.
// The pending and config-only sets are not cleared here; that is left to save_updated_configs.
int PluginConfigManager::save_plugin_config(int plugin_id) {
    std::vector<ptree> collected;
    {
        Lock pending(pending_mutex_);
        if (pending_records_.empty() && config_only_ids_.empty()) return PluginSDK_Error_Failed;
        Lock config(config_mutex_);
        const auto found = pending_records_.find(plugin_id);
        if (found != pending_records_.end()) {
            user_records_[plugin_id] = found->second;
            collected.push_back(found->second);
        }
        // Config-only ids carry no record of their own; the current one is read from
        // user_records_.
        if (config_only_ids_.count(plugin_id)) {
            const auto user = user_records_.find(plugin_id);
            if (user != user_records_.end()) collected.push_back(user->second);
        }
    }
    if (!collected.empty())
        post_to_database_loop(
            boost::bind(&PluginConfigManager::save_plugin_config_db_thread, shared_from_this(), collected));
    return PluginSDK_Succeed;
}

// Writes out everything pending, but only when no package is outstanding, and so it can be called
// after any step that might have been the last. The failure code here just means there was nothing
// to do yet. Mutexes are taken in the order entity, pending, config, which other methods must
// follow.
int PluginConfigManager::save_updated_configs() {
    std::vector<ptree> collected;
    {
        // Held while collecting: an entity staged between the check and the
        // collection would have its record written before its package.
        Lock entities(entity_mutex_);
        if (updates_enabled_ && !update_entities_.empty()) return PluginSDK_Error_Failed;
        Lock pending(pending_mutex_);
        if (pending_records_.empty() && config_only_ids_.empty()) return PluginSDK_Error_Failed;
        Lock config(config_mutex_);
        for (const auto& [id, record] : pending_records_) {
            user_records_[id] = record;
            collected.push_back(record);
        }
        // An id whose user record has been deleted meanwhile has nothing to write and is passed
        // over.
        for (const int id : config_only_ids_) {
            const auto user = user_records_.find(id);
            if (user != user_records_.end()) collected.push_back(user->second);
        }
        // Clearing the sets is what ends the cycle: the database job calls this method again and
        // then returns early unless something new was added. If nothing was collected the sets
        // stay as they are.
        if (!collected.empty()) {
            pending_records_.clear();
            config_only_ids_.clear();
        }
    }
    // Posted after the mutexes are released; the job works on its own copy of the records.
    if (!collected.empty())
        post_to_database_loop(
            boost::bind(&PluginConfigManager::save_plugin_config_db_thread, shared_from_this(), collected));
    return PluginSDK_Succeed;
}

// Runs on the database loop. The records are already in use in memory, so the updated callback is
// called even if AddItems fails, and the code reports the database result alone. db_mutex_ is
// released first because both calls take other mutexes.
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
    save_updated_configs();
    notify_updated();
    return code;
}

int64_t PluginConfigManager::refresh_sequence() {
    Lock lock(refresh_mutex_);
    return refresh_sequence_;
}

// Returns a copy, so the caller can walk it while agent threads change the original.
PluginConfigManager::Records PluginConfigManager::get_pending_records() {
    Lock lock(pending_mutex_);
    return pending_records_;
}

std::set<int> PluginConfigManager::get_config_only_ids() {
    Lock lock(pending_mutex_);
    return config_only_ids_;
}

// A snapshot: a handle in it may already have been cleaned up by the time it is read, so it must
// not be passed back to the agent.
std::map<uintptr_t, int> PluginConfigManager::get_update_entities() {
    Lock lock(entity_mutex_);
    return update_entities_;
}

}  // namespace com::pluginsystem::plugin
