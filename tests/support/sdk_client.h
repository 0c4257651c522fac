// The client's side of the SDK library, for the tests and benchmarks that
// drive it in-process or through dlopen: the initialisation text it passes
// and what its callbacks received.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <map>
#include <atomic>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/plugin_sdk_define.h"
#include "tests/support/hang_guard.h"
#include "tests/support/recorder.h"
#include "tests/support/temp_dir.h"

namespace qmd_test {

struct Event {
    int type;
    std::string data;
    int length;
};

// What the library's three callbacks delivered.
class Captured {
public:
    static Captured& get() {
        static Captured captured;
        return captured;
    }

    static void on_log(PluginSDKLogClass level, const char* text, int length) {
        get().logs_.add(std::to_string(level) + " " + std::string(text, length));
    }
    static void on_statistic(PluginSDKLogClass level, const char* t1, int l1, const char* t2, int l2, const char* t3,
                             int l3) {
        get().statistics_.add(std::to_string(level) + "|" + std::string(t1, l1) + "|" + std::string(t2, l2) + "|" +
                              std::string(t3, l3));
    }
    static void on_event(int type, const char* data, int length) {
        get().events_.add({type, std::string(data, length), length});
    }

    void clear() {
        logs_.clear();
        statistics_.clear();
        events_.clear();
    }
    std::vector<std::string> logs() { return logs_.snapshot(); }
    std::vector<std::string> statistics() { return statistics_.snapshot(); }
    std::vector<Event> events() { return events_.snapshot(); }

    // Lines are delivered on the logic loop; a generous guard, never a timing check.
    bool wait_for_log(const std::string& needle) { return wait_for(logs_, needle); }
    bool wait_for_statistic(const std::string& needle) { return wait_for(statistics_, needle); }

    static bool contains(const std::vector<std::string>& lines, const std::string& needle) {
        for (const std::string& line : lines)
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }
    // How many log lines so far contain `needle`.
    size_t count_logs(const std::string& needle) {
        size_t count = 0;
        for (const std::string& line : logs())
            if (line.find(needle) != std::string::npos) ++count;
        return count;
    }

private:
    static bool wait_for(const Recorder<std::string>& lines, const std::string& needle) {
        return lines.wait_until_entries([&](const std::vector<std::string>& all) { return contains(all, needle); });
    }

    Recorder<std::string> logs_;
    Recorder<std::string> statistics_;
    Recorder<Event> events_;
};

// Init keys set on top of a client's own, by name.
using InitSettings = std::map<std::string, std::string>;

namespace internal {

inline std::string init_text(const std::string& folder, const InitSettings& settings, const std::string& drop_key,
                             bool with_crash_report_url) {
    boost::property_tree::ptree tree;
    tree.put("app_cache_dir", folder + "/cache");
    tree.put("tmp_dir", folder + "/tmp");
    tree.put("res_dir", folder + "/res");
    tree.put("main_app_dir", folder + "/app");
    if (with_crash_report_url) tree.put("crash_report_url", "http://127.0.0.1/crash");
    if (!drop_key.empty()) tree.erase(drop_key);
    for (const auto& [key, value] : settings) tree.put(key, value);
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    return out.str();
}

}  // namespace internal

// The initialisation text of a client whose directories live in |dir|.
inline std::string init_param(const TempDir& dir, const std::string& drop_key = "", bool with_crash_report_url = true) {
    return internal::init_text(dir.path(), {}, drop_key, with_crash_report_url);
}

// The same for a client whose directories live in |folder|.
inline std::string init_param_at(const std::string& folder) {
    return internal::init_text(folder, {}, "", true);
}

// The same with |settings| on top.
inline std::string init_param_with(const TempDir& dir, const InitSettings& settings,
                                   bool with_crash_report_url = true) {
    return internal::init_text(dir.path(), settings, "", with_crash_report_url);
}

// The nine exports as the desktop client reaches them: dlopen and dlsym only.
struct SdkExports {
    const char* (*get_version)();
    int (*init)(const char*, PluginSDKLogCallback, PluginSDKStatisticCallback, PluginSDKEventCallback);
    int (*uninit)();
    int (*set_domain)(const char*);
    int (*set_common_param)(const char*);
    int (*login)(const char*);
    int (*logout)();
    int (*get_plugin_service)(int, uint64_t*);
    int (*get_offline_bundle_path)(int, std::string*);
};

// The library as the desktop client holds it: loaded with dlopen, its
// exports resolved by name, unloaded by close() only. Destruction leaves it
// loaded: a static instance dies at exit while threads may still run in it.
class SdkLibrary {
public:
    SdkLibrary() = default;
    SdkLibrary(const SdkLibrary&) = delete;
    SdkLibrary& operator=(const SdkLibrary&) = delete;

    // Loads the library at |path| and resolves every export: the failure's
    // text, or empty. On failure nothing stays loaded.
    std::string open(const char* path);
    void close();

    bool is_open() const { return handle_ != nullptr; }
    // Filled by open(); references to it stay valid across open and close.
    const SdkExports& exports() const { return exports_; }

private:
    void* handle_ = nullptr;
    SdkExports exports_{};
};

// Every log line so far has been delivered once the marker's line arrives:
// lines are delivered in order on one loop, and the marker's call logs
// exactly one line, its last.
inline bool flush_logs(const SdkExports& sdk) {
    static std::atomic<int> round{0};
    const std::string marker = "marker-" + std::to_string(++round) + ".test";
    sdk.set_domain(marker.c_str());
    return Captured::get().wait_for_log("WebUrlManager::set_domain[" + marker + "] success");
}

// The ids of this process's threads.
inline std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            if (entry->d_name[0] != '.') ids.insert(entry->d_name);
        closedir(tasks);
    }
    return ids;
}

// How many of |ids| still run.
inline size_t count_alive(const std::set<std::string>& ids) {
    const std::set<std::string> now = thread_ids();
    size_t alive = 0;
    for (const std::string& id : ids) alive += now.count(id);
    return alive;
}

// Whether every one of |ids| has left the list (under the hang guard): a
// joined thread stays listed for a moment after its join has returned.
inline bool all_ended(const std::set<std::string>& ids) {
    return wait_until([&ids] { return count_alive(ids) == 0; });
}

}  // namespace qmd_test
