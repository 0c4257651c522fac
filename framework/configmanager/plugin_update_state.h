// What the configuration manager has handed to the update agent: the
// entities still with it (handle to plugin id), the client and libraries
// they were given, the records waiting for their entity's end and the ids
// whose offer changed the record alone.
//
// Threads: every member is safe from any thread. The agent's callbacks
// come on its own threads while a pull applies its lists on another, so a
// step that must see entities and records together (staging, forgetting,
// the end-of-cycle write) is one call, holding entity_mutex_ before
// pending_mutex_. The callbacks of with_pending_of and take_settled run
// under pending_mutex_ and may take only locks that come after it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include <boost/property_tree/ptree.hpp>
#include <boost/weak_ptr.hpp>

#include "framework/configmanager/quillon_api.h"
#include "platform/base/lock.h"

namespace com::pluginsystem::plugin {

class PluginUpdateState {
public:
    using Records = std::map<int, boost::property_tree::ptree>;
    using Entities = std::map<uintptr_t, int>;

    PluginUpdateState() = default;
    PluginUpdateState(const PluginUpdateState&) = delete;
    PluginUpdateState& operator=(const PluginUpdateState&) = delete;

    // Keeps |libraries| for the agent's clean-up and points the client at
    // |manager|, made on the first call and kept for good after (the agent
    // may call back with it at any time).
    void attach(const AgentLibraries& libraries, const boost::weak_ptr<PluginConfigManager>& manager);
    void detach_client();
    void drop_libraries();
    AgentClient* client();
    AgentLibraries libraries();

    // Records |entity| for |plugin_id| and, when given, |pending| as the id's
    // pending record in the same step.
    void add_entity(uintptr_t entity, int plugin_id, const boost::property_tree::ptree* pending);
    bool has_entity_for(int plugin_id);
    // Forgets |entity|: true, with its plugin id and the libraries to clean it
    // up with, when it was still known, so that whoever forgets a handle
    // cleans it, once. With |drop_pending| its pending record goes in the same
    // step, so that no end-of-cycle write finds the record without its entity.
    bool forget(uintptr_t entity, int* plugin_id, bool drop_pending, AgentLibraries* libraries);
    // Teardown: every entity is taken and every pending record and
    // config-only id dropped, in one step, so that no write ending meanwhile
    // takes the record of an abandoned update for an installed one.
    Entities end_updates();

    // A new list begins: the pending records of ids no entity is out for go,
    // and with no entity out, the config-only ids too.
    void drop_settled();
    void set_pending(int plugin_id, const boost::property_tree::ptree& record);
    void erase_pending(int plugin_id);
    void add_config_only(int plugin_id);

    // False when nothing is pending; otherwise |take| gets the pending record
    // of |plugin_id| (null without one) and whether the id is config-only.
    bool with_pending_of(int plugin_id,
                         const std::function<void(const boost::property_tree::ptree* pending, bool config_only)>& take);
    // False while an entity is out (when |wait_for_entities|) or nothing is
    // pending; otherwise |take| gets all pending records and config-only ids,
    // which are cleared when it returns true. Entities stay locked throughout:
    // one staged meanwhile would have its record written before its package.
    bool take_settled(bool wait_for_entities,
                      const std::function<bool(const Records& pending, const std::set<int>& config_only)>& take);

    // Copies, for inspection.
    Records pending_records();
    std::set<int> config_only_ids();
    Entities entities();

private:
    ::base::Lock entity_mutex_ ACQUIRED_BEFORE(pending_mutex_);
    Entities entities_ GUARDED_BY(entity_mutex_);
    // Kept from attach: the core's accessors are already empty when the
    // manager's teardown cleans up.
    AgentLibraries libraries_ GUARDED_BY(entity_mutex_);
    AgentClient* client_ GUARDED_BY(entity_mutex_) = nullptr;

    ::base::Lock pending_mutex_;
    Records pending_ GUARDED_BY(pending_mutex_);
    std::set<int> config_only_ GUARDED_BY(pending_mutex_);
};

}  // namespace com::pluginsystem::plugin
