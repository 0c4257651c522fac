/*
 * Holds what the plugin updates under way share between threads: the agent's client and libraries,
 * the entities in flight with their plugin ids, the records pending per plugin, and the ids marked
 * config-only. entity_mutex_ guards the first three, pending_mutex_ the last two. Where both are
 * needed, entity_mutex_ is taken first; the reverse order could deadlock.
 */
#include "framework/configmanager/plugin_update_state.h"

#include <iterator>

namespace com::pluginsystem::plugin {

using ::base::AutoLock;
using boost::property_tree::ptree;

void PluginUpdateState::attach(const AgentLibraries& libraries, const boost::weak_ptr<PluginConfigManager>& manager) {
    AutoLock lock(entity_mutex_);
    libraries_ = libraries;
    // The client is created once and pointed at the new manager afterwards; detach_client leaves
    // the pointer set for this.
    if (client_)
        client_->attach(manager);
    else
        client_ = AgentClient::create(manager);
}

void PluginUpdateState::detach_client() {
    AutoLock lock(entity_mutex_);
    if (client_) client_->detach();
}

void PluginUpdateState::drop_libraries() {
    AutoLock lock(entity_mutex_);
    libraries_.reset();
}

AgentClient* PluginUpdateState::client() {
    AutoLock lock(entity_mutex_);
    return client_;
}

AgentLibraries PluginUpdateState::libraries() {
    AutoLock lock(entity_mutex_);
    return libraries_;
}

void PluginUpdateState::add_entity(uintptr_t entity, int plugin_id, const ptree* pending) {
    // Held until the record is stored too, so drop_settled cannot meet a new record without its
    // entity and discard it.
    AutoLock entities(entity_mutex_);
    entities_[entity] = plugin_id;
    if (!pending) return;
    AutoLock lock(pending_mutex_);
    pending_[plugin_id] = *pending;
}

bool PluginUpdateState::has_entity_for(int plugin_id) {
    AutoLock lock(entity_mutex_);
    for (const auto& item : entities_)
        if (item.second == plugin_id) return true;
    return false;
}

bool PluginUpdateState::forget(uintptr_t entity, int* plugin_id, bool drop_pending, AgentLibraries* libraries) {
    AutoLock entities(entity_mutex_);
    const auto found = entities_.find(entity);
    // An entity is forgotten once: a second call, or one after end_updates, gets false and leaves
    // the outputs untouched.
    if (found == entities_.end()) return false;
    *plugin_id = found->second;
    entities_.erase(found);
    if (drop_pending) {
        AutoLock lock(pending_mutex_);
        pending_.erase(*plugin_id);
    }
    *libraries = libraries_;
    return true;
}

PluginUpdateState::Entities PluginUpdateState::end_updates() {
    Entities taken;
    AutoLock entities(entity_mutex_);
    taken.swap(entities_);
    AutoLock lock(pending_mutex_);
    pending_.clear();
    config_only_.clear();
    return taken;
}

void PluginUpdateState::drop_settled() {
    AutoLock entities(entity_mutex_);
    std::set<int> in_flight;
    for (const auto& item : entities_) in_flight.insert(item.second);
    AutoLock lock(pending_mutex_);
    // With one entity for plugin 5 and records for 5 and 7, 7 goes and 5 stays, as do the
    // config-only ids while anything is in flight.
    for (auto it = pending_.begin(); it != pending_.end();)
        it = in_flight.count(it->first) ? std::next(it) : pending_.erase(it);
    if (in_flight.empty()) config_only_.clear();
}

void PluginUpdateState::set_pending(int plugin_id, const ptree& record) {
    AutoLock lock(pending_mutex_);
    pending_[plugin_id] = record;
}

void PluginUpdateState::erase_pending(int plugin_id) {
    AutoLock lock(pending_mutex_);
    pending_.erase(plugin_id);
}

void PluginUpdateState::add_config_only(int plugin_id) {
    AutoLock lock(pending_mutex_);
    config_only_.insert(plugin_id);
}

bool PluginUpdateState::with_pending_of(int plugin_id,
                                        const std::function<void(const ptree* pending, bool config_only)>& take) {
    // Held while take runs, so the record pointer is good for that call alone and take must not
    // reach for entity_mutex_. A plugin with nothing stored gets null and false if others have
    // something.
    AutoLock lock(pending_mutex_);
    if (pending_.empty() && config_only_.empty()) return false;
    const auto found = pending_.find(plugin_id);
    take(found != pending_.end() ? &found->second : nullptr, config_only_.count(plugin_id) != 0);
    return true;
}

bool PluginUpdateState::take_settled(
    bool wait_for_entities, const std::function<bool(const Records& pending, const std::set<int>& config_only)>& take) {
    AutoLock entities(entity_mutex_);
    if (wait_for_entities && !entities_.empty()) return false;
    AutoLock lock(pending_mutex_);
    if (pending_.empty() && config_only_.empty()) return false;
    // Both mutexes are held here, so nothing can be added between take and the clearing. If take
    // refuses, everything stays for a later call, and the result is still true.
    if (take(pending_, config_only_)) {
        pending_.clear();
        config_only_.clear();
    }
    return true;
}

PluginUpdateState::Records PluginUpdateState::pending_records() {
    AutoLock lock(pending_mutex_);
    return pending_;
}

std::set<int> PluginUpdateState::config_only_ids() {
    AutoLock lock(pending_mutex_);
    return config_only_;
}

PluginUpdateState::Entities PluginUpdateState::entities() {
    AutoLock lock(entity_mutex_);
    return entities_;
}

}  // namespace com::pluginsystem::plugin
