/*
 * Turns a symbol and a relative part into a real path by appending the part to the directory
 * registered under the symbol. initialize fills the registry from a configuration string, and
 * conversion and deletion resolve through lookup, where parts that climb to a parent are refused.
 * The registry is the shared state and is read and written under the recursive mutex. Until a
 * symbol is registered, converting it fails and the path getter for it returns an empty string.
 */
#include "base/file_path_manager.h"

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/platform_api_linux.h"
#include "base/text_util.h"
#include "base/util.h"

namespace com::pluginsystem::base {

namespace {

constexpr const char* kSource = "base/file_path_manager";

// Paths are built by plain concatenation, so a directory needs its separator before it is
// registered. An empty string comes back as the separator alone.
std::string with_trailing_separator(std::string directory) {
    if (directory.empty() || directory.back() != platform::get_local_path_seperator())
        directory.push_back(platform::get_local_path_seperator());
    return directory;
}

// The form two spellings of one directory share ("a/b/./" and "a/b").
std::string comparable_directory(const std::string& path) {
    // lexically_normal works on the text alone, so links are not followed and the directory need
    // not exist. Depending on the Boost release a trailing slash may turn into "/.", which is why
    // the loop strips both endings. The size checks keep "/" from shrinking to an empty string.
    std::string normal = boost::filesystem::path(path).lexically_normal().string();
    for (;;) {
        if (normal.size() > 1 && normal.back() == '/') {
            normal.pop_back();
        } else if (normal.size() > 2 && normal.compare(normal.size() - 2, 2, "/.") == 0) {
            normal.resize(normal.size() - 2);
        } else {
            return normal;
        }
    }
}

// Compares whole parts, so "a/../b" is caught while "a..b" passes. Backslashes must already be
// slashes, or "a\..\b" would count as one harmless part.
bool climbs_to_parent(const std::string& relative) {
    for (const std::string& part : split_string(relative, '/'))
        if (part == "..") return true;
    return false;
}

// The directory value of a required key; 0 when present and non-empty.
int read_required_directory(const boost::property_tree::ptree& tree, const char* key, std::string& value) {
    // Absent and empty keys give the same code, but an absent one is logged and an empty one
    // asserts. The value is left unchanged in both cases.
    const boost::optional<std::string> found = tree.get_optional<std::string>(key);
    if (!found) {
        internal_log(PluginSDKLog_Error, "FilePathManager::initialize %s not found", key);
        return PluginSDK_Error_Param;
    }
    if (found->empty()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    value = *found;
    return PluginSDK_Succeed;
}

}  // namespace

// Fallback for a process without an application object; the application
// object's strong definition replaces it at link time.
__attribute__((weak)) boost::shared_ptr<FilePathManager> get_file_path_manager() {
    return boost::shared_ptr<FilePathManager>();
}

FilePathManager::FilePathManager()
    : separator_(":"),
      main_app_symbol_("MainApp"),
      temp_symbol_("Temp"),
      app_cache_symbol_("AppCache"),
      resource_symbol_("Resource") {}

// The three required keys are read before the first registration, so a missing one leaves the
// registry as it was, although directories of earlier keys may already have been created. The
// cache and temp directories are created here; the resource and main directories are only
// registered.
int FilePathManager::initialize(const std::string& param) {
    const boost::property_tree::ptree tree = convert_string_to_ptree(param);

    std::string cache_dir;
    int code = read_required_directory(tree, "app_cache_dir", cache_dir);
    if (code != PluginSDK_Succeed) return code;
    create_dir(cache_dir);
    cache_dir = with_trailing_separator(cache_dir);

    std::string temp_dir;
    code = read_required_directory(tree, "tmp_dir", temp_dir);
    if (code != PluginSDK_Succeed) return code;
    create_dir(temp_dir);
    temp_dir = with_trailing_separator(temp_dir);

    std::string resource_dir;
    code = read_required_directory(tree, "res_dir", resource_dir);
    if (code != PluginSDK_Succeed) return code;
    resource_dir = with_trailing_separator(resource_dir);

    // The pairs point at members and locals that outlive the loop, so the strings are not copied.
    const std::pair<const std::string*, const std::string*> registrations[] = {
        {&temp_symbol_, &temp_dir}, {&app_cache_symbol_, &cache_dir}, {&resource_symbol_, &resource_dir}};
    for (const auto& [symbol, directory] : registrations) {
        if (register_symbol_path(*symbol, *directory) != PluginSDK_Succeed) {
            assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Not_Init;
        }
    }

    // This key is optional: absent and empty both fall back to the path of the current library.
    std::string main_dir = tree.get<std::string>("main_app_dir", "");
    if (main_dir.empty()) main_dir = platform::get_current_library_path();
    if (register_symbol_path(main_app_symbol_, with_trailing_separator(main_dir)) != PluginSDK_Succeed) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    return PluginSDK_Succeed;
}

// Drops directories added through register_symbol_path too. Paths already handed out are copies
// and stay usable as text.
void FilePathManager::uninitialize() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    registry_.clear();
}

// A later call for the same symbol replaces its directory. The directory is stored as given, so
// the caller must end it with a separator: "/data/x" would turn "Sym:f" into "/data/xf". A symbol
// that contains ":" could not be found again, since lookup cuts at the first one.
int FilePathManager::register_symbol_path(const std::string& symbol, const std::string& directory) {
    if (symbol.empty() || directory.empty()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    registry_[symbol] = directory;
    return PluginSDK_Succeed;
}

// Splits at the first ":", so "Temp:a\b.txt" gives the symbol "Temp" and the relative part
// "a/b.txt", and a later ":" stays in the relative part. The relative output may be written even
// when the call fails; the directory is written only on success.
int FilePathManager::lookup(const std::string& symbolic_path, std::string& directory, std::string& relative) {
    if (symbolic_path.empty()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    std::string path = symbolic_path;
    // This has to come before the parent check, which splits at "/" only.
    for (char& c : path)
        if (c == '\\') c = '/';
    const std::string::size_type mark = path.find(separator_);
    const std::string symbol = mark == std::string::npos ? symbolic_path : path.substr(0, mark);
    relative = mark == std::string::npos ? std::string() : path.substr(mark + separator_.size());
    // No symbolic path may resolve outside its registered directory.
    if (climbs_to_parent(relative)) {
        internal_log(PluginSDKLog_Error, "FilePathManager::convert_symbol_path refused parent path[%s]",
                     symbolic_path.c_str());
        return PluginSDK_Error_Param;
    }
    // The directory is copied out under the lock, so the caller holds no reference into a map that
    // another thread may change.
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    const auto found = registry_.find(symbol);
    if (found == registry_.end()) {
        internal_log(PluginSDKLog_Error, "FilePathManager unregister symbol path[%s]", symbolic_path.c_str());
        return PluginSDK_Error_Param;
    }
    directory = found->second;
    return PluginSDK_Succeed;
}

// Works on text only and does not look at the disk, so links are not considered here. The output
// is untouched on failure.
int FilePathManager::convert_symbol_path(const std::string& symbolic_path, std::string& real_path) {
    std::string directory;
    std::string relative;
    const int code = lookup(symbolic_path, directory, relative);
    if (code != PluginSDK_Succeed) return code;
    real_path = directory + relative;
    return PluginSDK_Succeed;
}

// Both the directory and the full place are resolved before they are compared, because the
// registered directory may itself be reached through a link. The result is still the unresolved
// form, the same text convert_symbol_path gives.
int FilePathManager::convert_confined_symbol_path(const std::string& symbolic_path, std::string& real_path) {
    std::string directory;
    std::string relative;
    const int code = lookup(symbolic_path, directory, relative);
    if (code != PluginSDK_Succeed) return code;
    // A link inside the directory may lead anywhere, another root included.
    std::string real_directory;
    std::string real_place;
    // The equality test admits an empty relative part, which names the directory itself.
    if (!get_real_path(directory, real_directory) || !get_real_path(directory + relative, real_place) ||
        (real_place != real_directory && !is_below_directory(real_place, real_directory))) {
        internal_log(PluginSDKLog_Error, "FilePathManager::convert_confined_symbol_path[%s] leads outside[%s]",
                     symbolic_path.c_str(), directory.c_str());
        return PluginSDK_Error_Param;
    }
    real_path = directory + relative;
    return PluginSDK_Succeed;
}

// Both sides go through the same normal form, so "/d/tmp/" and "/d/tmp/." are equal as "/d/tmp".
// The comparison is textual and does not see through links.
bool FilePathManager::is_registered_directory(const std::string& real_path) {
    const std::string wanted = comparable_directory(real_path);
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    for (const auto& entry : registry_)
        if (comparable_directory(entry.second) == wanted) return true;
    return false;
}

// "Temp", "Temp:" and "Temp:./" all come down to the registered directory and are refused. The
// check runs over the whole registry, so a directory registered under another symbol is refused as
// well.
int FilePathManager::delete_symbol_path(const std::string& symbolic_path) {
    std::string real_path;
    const int code = convert_symbol_path(symbolic_path, real_path);
    if (code != PluginSDK_Succeed) return code;
    if (is_registered_directory(real_path)) {
        internal_log(PluginSDKLog_Error, "FilePathManager::delete_symbol_path refused root[%s]", symbolic_path.c_str());
        return PluginSDK_Error_Param;
    }
    return delete_dir(real_path);
}

// The code can be ignored in this getter and the three below: a failed conversion leaves the local
// string empty, and that is what the caller gets for an unregistered symbol.
std::string FilePathManager::get_main_app_path() {
    std::string path;
    convert_symbol_path(main_app_symbol_, path);
    return path;
}

std::string FilePathManager::get_temp_path() {
    std::string path;
    convert_symbol_path(temp_symbol_, path);
    return path;
}

std::string FilePathManager::get_app_cache_path() {
    std::string path;
    convert_symbol_path(app_cache_symbol_, path);
    return path;
}

std::string FilePathManager::get_resource_path() {
    std::string path;
    convert_symbol_path(resource_symbol_, path);
    return path;
}

}  // namespace com::pluginsystem::base
