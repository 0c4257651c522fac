// Reading one optional key of the initialisation text.
#pragma once

#include <exception>

#include <boost/property_tree/ptree.hpp>

#include "base/internal_log.h"

namespace com::pluginsystem::plugin {

// A present key overwrites |value|; one that does not convert keeps it and
// logs a line naming the key only (the text may hold other settings).
template <class T>
void read_init_setting(const boost::property_tree::ptree& tree, const char* owner, const char* key, T& value) {
    try {
        value = tree.get<T>(key, value);
    } catch (const std::exception&) {
        internal_log(PluginSDKLog_Error, "%s::initialize %s invalid, default kept", owner, key);
    }
}

}  // namespace com::pluginsystem::plugin
