// Reading one optional key of the initialisation text.
#pragma once

#include <string>
#include <type_traits>

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/internal_log.h"
#include "base/text_util.h"

namespace com::pluginsystem::plugin {

// A present key overwrites |value|; one that does not convert keeps it and
// logs a line naming the key only (the text may hold other settings).
// Booleans are what the property tree reads as such: true, false, 1 and 0.
template <class T>
void read_init_setting(const boost::property_tree::ptree& tree, const char* owner, const char* key, T& value) {
    const boost::optional<const boost::property_tree::ptree&> node = tree.get_child_optional(key);
    if (!node) return;
    const std::string& text = node->data();
    if constexpr (std::is_same_v<T, bool>) {
        if (text == "true" || text == "1") {
            value = true;
            return;
        }
        if (text == "false" || text == "0") {
            value = false;
            return;
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        value = text;
        return;
    } else {
        T number{};
        if (base::parse_decimal(text, &number)) {
            value = number;
            return;
        }
    }
    internal_log(PluginSDKLog_Error, "%s::initialize %s invalid, default kept", owner, key);
}

}  // namespace com::pluginsystem::plugin
