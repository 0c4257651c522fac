#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "base/plugin_sdk_define.h"

namespace com::pluginsystem::base::qmd {

// Registry of the process's plugin libraries: registered by id, opened on
// first use, functions resolved by name. Results are PluginSDKCode values.
class LibraryManager : private boost::noncopyable, public boost::enable_shared_from_this<LibraryManager> {
public:
    struct LibraryItem {
        void* handle = nullptr;
        std::string path;
        std::vector<std::string> dependencies;
        std::vector<void*> dependency_handles;
    };

    LibraryManager();
    // Frees the registry without closing any handle.
    virtual ~LibraryManager();

    // Registers the update-agent library beside the running module.
    int initialize();
    // Closes every open library and empties the registry.
    void uninitialize();

    int register_library(unsigned int id, std::string path);
    int register_library(unsigned int id, std::string path, std::vector<std::string> dependencies);
    int unregister_library(unsigned int id);
    int load_library(unsigned int id);
    int unload_library(unsigned int id);
    int get_proc_addr(unsigned int id, std::string name, void** out);
    int GetLastLoadError();

    // The registered item (a copy), for diagnostics; false when none.
    bool get_item(unsigned int id, LibraryItem* item);

private:
    boost::recursive_mutex mutex_;
    std::map<unsigned int, LibraryItem> libraries_;
};

}  // namespace com::pluginsystem::base::qmd

namespace com::pluginsystem::base {

// The library manager of the process's application object, empty when there
// is none. Each deliverable's application object defines it; the runtime
// base carries a weak fallback that returns empty.
boost::shared_ptr<qmd::LibraryManager> get_library_manager();

}  // namespace com::pluginsystem::base
