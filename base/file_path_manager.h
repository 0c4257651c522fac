// Symbolic directories ("AppCache", "Temp", "Resource", "MainApp") named by
// the client, and the symbol ":" relative-path form that resolves below them.
#pragma once

#include <map>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace com::pluginsystem::base {

class FilePathManager : private boost::noncopyable {
public:
    FilePathManager();

    // 0; 6 for a missing or empty required key; 4 when a registration fails.
    int initialize(const std::string& param);
    void uninitialize();

    int register_symbol_path(const std::string& symbol, const std::string& directory);
    // 0 and |real_path| written; 6 for an empty or unknown symbol, or for a
    // relative part that climbs with "..".
    int convert_symbol_path(const std::string& symbolic_path, std::string& real_path);
    // As convert_symbol_path, and the place must stay within the real
    // directory of its own symbol once the links of its existing part are
    // followed (6 and a log line otherwise).
    int convert_confined_symbol_path(const std::string& symbolic_path, std::string& real_path);
    // Removes what a symbolic path names, but never a registered directory
    // itself (6 then).
    int delete_symbol_path(const std::string& symbolic_path);
    bool is_registered_directory(const std::string& real_path);

    std::string get_main_app_path();
    std::string get_temp_path();
    std::string get_app_cache_path();
    std::string get_resource_path();

private:
    // The registered directory of the path's symbol and the part after it.
    int lookup(const std::string& symbolic_path, std::string& directory, std::string& relative);

    std::map<std::string, std::string> registry_;
    boost::recursive_mutex mutex_;
    const std::string separator_;
    const std::string main_app_symbol_;
    const std::string temp_symbol_;
    const std::string app_cache_symbol_;
    const std::string resource_symbol_;
};

// The path registry of the process's application object, empty when there
// is none. The SDK core defines it; the base carries a weak fallback that
// returns empty.
boost::shared_ptr<FilePathManager> get_file_path_manager();

}  // namespace com::pluginsystem::base
