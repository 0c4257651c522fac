/*
 * Keeps a table of plugin libraries by id and opens each when a load or a function lookup first
 * needs it. Registering stores paths; load_library resolves them to real files, opens the
 * dependencies and then the library, and stores the handles in the table. get_proc_addr goes
 * through the same load before it looks a name up. A recursive mutex guards the table but is
 * released while files are checked and opened, so the id must be looked up again before anything
 * is stored.
 */
#include "base/library_manager.h"

#include <exception>

#include <boost/filesystem.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/platform_api_linux.h"

namespace com::pluginsystem::base {

// Fallback for a process without an application object; the application
// object's strong definition replaces it at link time.
__attribute__((weak)) boost::shared_ptr<qmd::LibraryManager> get_library_manager() {
    return boost::shared_ptr<qmd::LibraryManager>();
}

}  // namespace com::pluginsystem::base

namespace com::pluginsystem::base::qmd {

namespace {

const char* const kSourceFile = "source/pluginsystem/base/library_manager";

using Lock = boost::lock_guard<boost::recursive_mutex>;

// The file to open: the absolute real path of `path` when it names a
// regular file, so that the file checked is the file the loader opens (a
// bare name would make the loader search its own path). Throws on a
// file-system error other than not-found.
int resolve_library_file(const std::string& path, std::string* resolved) {
    if (path.empty()) return PluginSDK_Error_Param;
    // status() follows symbolic links, so a link to a regular file passes, while a directory or a
    // missing file gives PluginSDK_Error_Load_Library.
    const boost::filesystem::file_status st = boost::filesystem::status(path);
    if (!boost::filesystem::exists(st) || !boost::filesystem::is_regular_file(st)) {
        return PluginSDK_Error_Load_Library;
    }
    *resolved = boost::filesystem::canonical(path).string();
    return PluginSDK_Succeed;
}

void close_all(const std::vector<void*>& handles) {
    for (void* handle : handles) platform::close_library(handle);
}

}  // namespace

LibraryManager::LibraryManager() = default;

LibraryManager::~LibraryManager() = default;

int LibraryManager::initialize() {
    return platform::register_library();
}

void LibraryManager::uninitialize() {
    Lock lock(mutex_);
    for (auto& entry : libraries_) {
        if (entry.second.handle) {
            platform::close_library(entry.second.handle);
            entry.second.handle = nullptr;
        }
    }
    libraries_.clear();
}

int LibraryManager::register_library(unsigned int id, std::string path) {
    if (path.empty()) {
        assert_fail(kSourceFile, 52);
        return PluginSDK_Error_Param;
    }
    Lock lock(mutex_);
    // A second registration through this overload is refused and the first path stays.
    if (libraries_.count(id) != 0) return PluginSDK_Error_Failed;
    LibraryItem item;
    item.path = std::move(path);
    libraries_.emplace(id, std::move(item));
    return PluginSDK_Succeed;
}

int LibraryManager::register_library(unsigned int id, std::string path, std::vector<std::string> dependencies) {
    if (path.empty()) {
        assert_fail(kSourceFile, 68);
        return PluginSDK_Error_Param;
    }
    Lock lock(mutex_);
    // Unlike the overload above, this one replaces the path and dependencies of an id already
    // registered. A handle already open is kept, so the new path is not used until the library has
    // been unloaded and loaded again.
    LibraryItem& item = libraries_[id];
    item.path = std::move(path);
    item.dependencies = std::move(dependencies);
    return PluginSDK_Succeed;
}

int LibraryManager::unregister_library(unsigned int id) {
    Lock lock(mutex_);
    return libraries_.erase(id) != 0 ? PluginSDK_Succeed : PluginSDK_Error_Failed;
}

int LibraryManager::load_library(unsigned int id) {
    std::string path;
    std::vector<std::string> dependencies;
    {
        Lock lock(mutex_);
        auto it = libraries_.find(id);
        if (it == libraries_.end()) return PluginSDK_Error_Library_Not_Registered;
        // Loads are not counted: repeated calls return here, and a single unload_library closes
        // the library however often it was loaded.
        if (it->second.handle) return PluginSDK_Succeed;
        path = it->second.path;
        dependencies = it->second.dependencies;
    }
    if (path.empty()) return PluginSDK_Error_Param;

    // Checked and opened without the lock; handles opened before a failure
    // are closed again.
    std::vector<void*> opened;
    void* handle = nullptr;
    try {
        std::string file;
        int code = resolve_library_file(path, &file);
        // The library's own file is checked before any dependency is opened, so there is nothing
        // to close on this return.
        if (code != PluginSDK_Succeed) return code;
        // Dependencies are opened in the order listed, and the first failure ends the load. With
        // three listed and the third missing, the first two handles are closed and
        // PluginSDK_Error_Load_Library is returned.
        for (const std::string& dependency : dependencies) {
            std::string dependency_file;
            code = resolve_library_file(dependency, &dependency_file);
            if (code == PluginSDK_Succeed) {
                void* dependency_handle = platform::open_library(dependency_file);
                if (dependency_handle) {
                    opened.push_back(dependency_handle);
                } else {
                    code = GetLastLoadError();
                }
            }
            if (code != PluginSDK_Succeed) {
                close_all(opened);
                return code;
            }
        }
        handle = platform::open_library(file);
    } catch (const std::exception& e) {
        // The handle is still null here, because opening the library is the last step of the try
        // block; only the dependencies need closing.
        internal_log(PluginSDKLog_Info, "load_library exception[%s]", e.what());
        close_all(opened);
        return PluginSDK_Error_Failed;
    }
    if (!handle) {
        close_all(opened);
        return GetLastLoadError();
    }

    Lock lock(mutex_);
    auto it = libraries_.find(id);
    // The id may have been unregistered while the lock was released. No entry is left to own the
    // new handles, so they are closed here.
    if (it == libraries_.end()) {
        platform::close_library(handle);
        close_all(opened);
        return PluginSDK_Error_Failed;
    }
    if (it->second.handle) {
        // A concurrent first load won; keep its handles.
        platform::close_library(handle);
        close_all(opened);
        return PluginSDK_Succeed;
    }
    it->second.handle = handle;
    // From here on the entry owns the dependency handles, and unload_library closes them.
    it->second.dependency_handles = std::move(opened);
    return PluginSDK_Succeed;
}

int LibraryManager::unload_library(unsigned int id) {
    Lock lock(mutex_);
    auto it = libraries_.find(id);
    if (it == libraries_.end()) return PluginSDK_Error_Failed;
    LibraryItem& item = it->second;
    if (item.handle) {
        // The library goes before the dependencies it may still use. The entry itself stays
        // registered, so a later load opens everything again; unloading a library that is not open
        // also succeeds.
        platform::close_library(item.handle);
        item.handle = nullptr;
    }
    close_all(item.dependency_handles);
    item.dependency_handles.clear();
    return PluginSDK_Succeed;
}

int LibraryManager::get_proc_addr(unsigned int id, std::string name, void** out) {
    if (name.empty()) {
        assert_fail(kSourceFile, 240);
        return PluginSDK_Error_Param;
    }
    if (!out) {
        assert_fail(kSourceFile, 241);
        return PluginSDK_Error_Param;
    }
    *out = nullptr;
    // Opens the library on first use. On failure the caller gets the load's code and a null *out.
    const int code = load_library(id);
    if (code != PluginSDK_Succeed) return code;

    Lock lock(mutex_);
    auto it = libraries_.find(id);
    // load_library has released its lock by now, so another thread may have unloaded or
    // unregistered the library in between.
    if (it == libraries_.end() || !it->second.handle) return PluginSDK_Error_Library_Not_Registered;
    *out = platform::get_library_func_addr(it->second.handle, name);
    return *out ? PluginSDK_Succeed : PluginSDK_Error_Proc_Not_Found;
}

// Gives the same code for every failed open, whatever the cause. A missing file does not get this
// far, as resolve_library_file reports it with a code of its own.
int LibraryManager::GetLastLoadError() {
    return PluginSDK_Error_Failed;
}

bool LibraryManager::get_item(unsigned int id, LibraryItem* item) {
    Lock lock(mutex_);
    auto it = libraries_.find(id);
    if (it == libraries_.end()) return false;
    // A null item makes this a plain test for registration. The copied handles are not owned by
    // the copy and go stale once the library is unloaded.
    if (item) *item = it->second;
    return true;
}

}  // namespace com::pluginsystem::base::qmd
