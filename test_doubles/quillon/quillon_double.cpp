// Stand-in update agent. Every call is journalled, one line each, to the file
// named by QUILLON_DOUBLE_JOURNAL:
//   quillon_setopt entity=<0|handle> option=<id> value=<text or "callback">
//   end <check|download|install> entity=<handle> error=<code>
// Function results come from the file named by QUILLON_DOUBLE_SCRIPT, read
// at each call: "name=code;name=code" with the function names (agent codes,
// 0 when not named); "quillon_plugin_init=null" makes it hand out no entity;
// "quillon_plugin_cleanup_delay_ms=N" makes each clean-up take N ms first.
//
// An entity's own behaviour rides in its package URL's fragment, in the
// same script language: "file:///package/dir#install=3;sync".
//   check=, download=, install=  the error its step ends with (0: success;
//                                a failed step ends the entity)
//   sync                         the ends are called inside quillon_add_entity
//   late                         the ends wait until the entity is removed or
//                                the agent cleaned up, then come
//   after_adds=N, after_installs=N  the ends wait until N entities were added /
//                                N install ends were delivered (or clean-up)
// Otherwise the ends come from a thread of the agent's own. A successful
// install copies each file of the list from the package directory (the URL's
// path) to its "dest" (doubled backslashes undone; "MainApp", "AppCache" and
// "Temp" from the common parameters); a file that cannot be copied ends the
// install with error 9.

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "framework/configmanager/quillon_api.h"
#include "test_doubles/common/double_support.h"

namespace {

namespace q = com::pluginsystem::quillon;
constexpr const char* kJournal = "QUILLON_DOUBLE_JOURNAL";

std::map<std::string, std::string> read_script() {
    const char* path = std::getenv("QUILLON_DOUBLE_SCRIPT");
    if (path == nullptr || *path == '\0') return {};
    std::string text;
    if (FILE* file = std::fopen(path, "r")) {
        char buffer[512];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
        std::fclose(file);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return qmd_double::parse_script(text);
}

int scripted(const char* name) {
    return static_cast<int>(qmd_double::number_or(read_script(), name, 0));
}

bool is_text_option(int option) {
    return option == q::Quillon_Opt_Entity_Description || option == q::Quillon_Opt_Common_Param;
}

struct Entity {
    std::string description;
    void* user_data = nullptr;
    q::QuillonCallback check_end = nullptr;
    q::QuillonCallback download_end = nullptr;
    q::QuillonCallback install_end = nullptr;
    bool released = false;  // removed ("late")
};

struct Agent {
    std::mutex mutex;
    std::condition_variable release;
    std::map<void*, std::shared_ptr<Entity>> entities;
    std::map<std::string, std::string> roots;  // symbol -> directory
    bool cleaning = false;                     // in quillon_global_cleanup ("late")
    long long adds = 0;                        // quillon_add_entity calls
    long long installs = 0;                    // install ends delivered
    qmd_double::CallbackThreads threads;
};

Agent& agent() {
    static Agent* instance = new Agent();  // outlives every thread it joins
    return *instance;
}

std::shared_ptr<Entity> find(void* handle) {
    std::lock_guard<std::mutex> lock(agent().mutex);
    const auto found = agent().entities.find(handle);
    return found == agent().entities.end() ? nullptr : found->second;
}

void make_dirs(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
}

bool copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    make_dirs(to);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // What is still buffered goes at close: a full disk shows only there.
    out.close();
    return !out.fail();
}

// The package's files to their places; 0, or the install's error.
int install(const boost::property_tree::ptree& description, const std::string& package_dir) {
    for (const auto& item : description.get_child("file_list")) {
        std::string dest;
        const std::string doubled = item.second.get<std::string>("dest", "");
        for (size_t i = 0; i < doubled.size(); ++i) {
            const char c = doubled[i];
            if (c == '\\' && i + 1 < doubled.size() && doubled[i + 1] == '\\') ++i;
            dest += c == '\\' ? '/' : c;
        }
        const size_t mark = dest.find(':');
        std::string root;
        {
            std::lock_guard<std::mutex> lock(agent().mutex);
            const auto found = agent().roots.find(dest.substr(0, mark));
            if (mark == std::string::npos || found == agent().roots.end()) return 9;
            root = found->second;
        }
        const std::string name = item.second.get<std::string>("name", "");
        const std::string target = root + dest.substr(mark + 1) + name;
        if (!copy_file(package_dir + "/" + name, target)) return 9;
        qmd_double::journal(kJournal, "installed %s", target.c_str());
    }
    return 0;
}

void report(void* handle, const std::shared_ptr<Entity>& entity, const char* step, q::QuillonCallback callback,
            int error) {
    qmd_double::journal(kJournal, "end %s entity=%p error=%d", step, handle, error);
    if (callback) callback(entity->user_data, reinterpret_cast<uintptr_t>(handle), error, "agent's own argument");
}

// Check, download and install, each ending with its callback.
void run(void* handle, const std::shared_ptr<Entity>& entity) {
    boost::property_tree::ptree description;
    try {
        std::istringstream text(entity->description);
        boost::property_tree::read_json(text, description);
    } catch (const std::exception&) {
        report(handle, entity, "check", entity->check_end, 6);
        return;
    }
    const std::string url = description.get<std::string>("package_url", "");
    const size_t hash = url.find('#');
    const auto script = qmd_double::parse_script(hash == std::string::npos ? "" : url.substr(hash + 1));
    std::string package_dir = url.substr(0, hash);
    if (package_dir.compare(0, 7, "file://") == 0) package_dir = package_dir.substr(7);

    {
        const bool late = script.count("late") != 0;
        const long long adds = qmd_double::number_or(script, "after_adds", 0);
        const long long installs = qmd_double::number_or(script, "after_installs", 0);
        std::unique_lock<std::mutex> lock(agent().mutex);
        agent().release.wait(lock, [&] {
            return agent().cleaning || entity->released ||
                   (!late && agent().adds >= adds && agent().installs >= installs);
        });
    }
    const int check = static_cast<int>(qmd_double::number_or(script, "check", 0));
    report(handle, entity, "check", entity->check_end, check);
    if (check) return;
    const int download = static_cast<int>(qmd_double::number_or(script, "download", 0));
    report(handle, entity, "download", entity->download_end, download);
    if (download) return;
    int installed = static_cast<int>(qmd_double::number_or(script, "install", 0));
    if (installed == 0) installed = install(description, package_dir);
    report(handle, entity, "install", entity->install_end, installed);
    {
        std::lock_guard<std::mutex> lock(agent().mutex);
        ++agent().installs;
    }
    agent().release.notify_all();
}

bool runs_inside_add(const std::shared_ptr<Entity>& entity) {
    try {
        boost::property_tree::ptree description;
        std::istringstream text(entity->description);
        boost::property_tree::read_json(text, description);
        const std::string url = description.get<std::string>("package_url", "");
        const size_t hash = url.find('#');
        return hash != std::string::npos && qmd_double::parse_script(url.substr(hash + 1)).count("sync") != 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

extern "C" {

QMD_EXPORT int quillon_global_init() {
    qmd_double::journal(kJournal, "quillon_global_init");
    return scripted("quillon_global_init");
}

QMD_EXPORT int quillon_setopt(void* entity, int option, const void* value) {
    const std::string shown = is_text_option(option) ? qmd_double::utf8(static_cast<const wchar_t*>(value))
                                                     : std::string(value ? "callback" : "null");
    qmd_double::journal(kJournal, "quillon_setopt entity=%p option=%d value=%s", entity, option, shown.c_str());
    const int code = scripted("quillon_setopt");
    if (code != 0) return code;
    if (entity == nullptr) {
        if (option == q::Quillon_Opt_Common_Param) {
            boost::property_tree::ptree tree;
            try {
                std::istringstream text(shown);
                boost::property_tree::read_json(text, tree);
            } catch (const std::exception&) {
                return 6;
            }
            std::lock_guard<std::mutex> lock(agent().mutex);
            agent().roots["MainApp"] = tree.get<std::string>("main_app_path", "");
            agent().roots["AppCache"] = tree.get<std::string>("app_cache_path", "");
            agent().roots["Temp"] = tree.get<std::string>("system_temp_path", "");
        }
        return 0;
    }
    const std::shared_ptr<Entity> found = find(entity);
    if (!found) return 6;
    const auto callback = reinterpret_cast<q::QuillonCallback>(const_cast<void*>(value));
    std::lock_guard<std::mutex> lock(agent().mutex);
    switch (option) {
        case q::Quillon_Opt_Entity_Description:
            found->description = shown;
            break;
        case q::Quillon_Opt_Check_End:
            found->check_end = callback;
            break;
        case q::Quillon_Opt_Download_End:
            found->download_end = callback;
            break;
        case q::Quillon_Opt_Install_End:
            found->install_end = callback;
            break;
        default:
            break;
    }
    return 0;
}

QMD_EXPORT void* quillon_plugin_init() {
    const auto script = read_script();
    const auto refused = script.find("quillon_plugin_init");
    void* handle = nullptr;
    if (refused == script.end() || refused->second != "null") {
        handle = new char(0);
        std::lock_guard<std::mutex> lock(agent().mutex);
        agent().entities[handle] = std::make_shared<Entity>();
    }
    qmd_double::journal(kJournal, "quillon_plugin_init entity=%p", handle);
    return handle;
}

QMD_EXPORT int quillon_setclient(void* entity, void* user_data) {
    qmd_double::journal(kJournal, "quillon_setclient entity=%p user_data=%p", entity, user_data);
    const std::shared_ptr<Entity> found = find(entity);
    if (found) {
        std::lock_guard<std::mutex> lock(agent().mutex);
        found->user_data = user_data;
    }
    return scripted("quillon_setclient");
}

QMD_EXPORT int quillon_add_entity(void* entity) {
    qmd_double::journal(kJournal, "quillon_add_entity entity=%p", entity);
    const std::shared_ptr<Entity> found = find(entity);
    if (!found) return 6;
    {
        std::lock_guard<std::mutex> lock(agent().mutex);
        ++agent().adds;
    }
    agent().release.notify_all();
    if (runs_inside_add(found))
        run(entity, found);
    else
        agent().threads.spawn([entity, found] { run(entity, found); });
    return scripted("quillon_add_entity");
}

QMD_EXPORT int quillon_remove_entity(void* entity) {
    qmd_double::journal(kJournal, "quillon_remove_entity entity=%p", entity);
    if (const std::shared_ptr<Entity> found = find(entity)) {
        {
            std::lock_guard<std::mutex> lock(agent().mutex);
            found->released = true;
        }
        agent().release.notify_all();
    }
    return scripted("quillon_remove_entity");
}

QMD_EXPORT int quillon_plugin_cleanup(void* entity) {
    qmd_double::pause_ms(qmd_double::number_or(read_script(), "quillon_plugin_cleanup_delay_ms", 0));
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(agent().mutex);
        known = agent().entities.erase(entity) != 0;
    }
    // A handle cleaned twice would be a fault of the caller: it shows.
    qmd_double::journal(kJournal, "quillon_plugin_cleanup entity=%p%s", entity, known ? "" : " unknown");
    if (known) delete static_cast<char*>(entity);
    return scripted("quillon_plugin_cleanup");
}

QMD_EXPORT void quillon_global_cleanup() {
    qmd_double::journal(kJournal, "quillon_global_cleanup");
    // Whatever still waits comes now; every thread has ended on return.
    {
        std::lock_guard<std::mutex> lock(agent().mutex);
        agent().cleaning = true;
    }
    agent().release.notify_all();
    agent().threads.join_all();
    std::lock_guard<std::mutex> lock(agent().mutex);
    agent().cleaning = false;
    agent().adds = 0;
    agent().installs = 0;
}

}  // extern "C"
