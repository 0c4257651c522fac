// The hosting statistics: one line per event, at level 32 under the tag
// "user_statistic::opstat". A host's lines and the manager's differ in shape
// ("subprocess" and "$1" left as is, against "SubProcess" and a count of 1),
// and the collector tells them apart by it.
#pragma once

#include <string>

#include "base/internal_log.h"

namespace com::pluginsystem::plugin {

enum class StatisticSource { kHost, kManager };

inline std::string hosting_statistic_text(StatisticSource source, int plugin_id, const std::string& type) {
    const bool host = source == StatisticSource::kHost;
    return std::string(host ? "op=subprocess" : "op=SubProcess") + std::to_string(plugin_id) + "@#type=" + type +
           (host ? "@#count=$1" : "@#count=1");
}

inline void report_hosting_statistic(StatisticSource source, int plugin_id, const std::string& type) {
    statistic_log(PluginSDKLog_Detail, "user_statistic::opstat", hosting_statistic_text(source, plugin_id, type), "");
}

}  // namespace com::pluginsystem::plugin
