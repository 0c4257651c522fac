/*
 * Reads plugin records, property trees whose "ext_info" value is itself a JSON text, and answers
 * what a plugin's files are, whether it may run here and which library it loads. The walk over the
 * file list is shared by path collection and library registration, and both turn a file's symbolic
 * place into a real path by the same function. The enable decision combines state, time window,
 * version limits and the refused versions. No state is kept here; the managers are fetched at each
 * use. Readers of "ext_info" turn exceptions into a parameter error, except the walk itself, which
 * lets them through.
 */
#include "framework/plugin_util.h"

#include "framework/configmanager/plugin_update_list.h"

#include <ctime>
#include <exception>
#include <stdexcept>

#include <boost/optional.hpp>

#include "base/assert_line.h"
#include "base/file_path_manager.h"
#include "base/internal_log.h"
#include "base/library_manager.h"
#include "base/platform_api_linux.h"
#include "base/text_util.h"
#include "base/util.h"
#include "framework/app_logic_center.h"
#include "framework/weburl/web_url_manager.h"

namespace com::pluginsystem::plugin {

namespace {

using boost::property_tree::ptree;

constexpr const char* kSource = "framework/plugin_util";

// "ext_info" of |record| as a tree. Absent or empty: assertion at |line|,
// false with *text empty. Unreadable: throws, for the caller's log line.
bool parse_ext_info(const ptree& record, int line, std::string* text, ptree* ext) {
    *text = record.get<std::string>("ext_info", "");
    if (text->empty()) {
        base::assert_fail(kSource, line);
        return false;
    }
    // Every JSON text goes through the one guarded parser; it answers an
    // unreadable text with an empty tree.
    *ext = base::convert_string_to_ptree(*text);
    // An empty tree stands for unreadable text, so a valid but empty object "{}" ends here as
    // well, and so does a bare value without children.
    if (ext->empty()) throw std::runtime_error("ext_info is not a readable JSON object");
    return true;
}

}  // namespace

int PluginFileElement::entry() const {
    const std::string text = element.get<std::string>("entry", "");
    // A missing or empty entry counts as 0, not an entry file. Text that decimal_or_throw rejects
    // leaves by exception and so ends the whole walk, not just this element.
    return text.empty() ? 0 : base::decimal_or_throw<int>(text);
}

// False means only that "ext_info" was absent or empty. A visitor that stops the walk still gets
// true, so callers carry their own error out in a captured variable.
bool visit_plugin_files(const ptree& record, const std::function<bool(const PluginFileElement&)>& visit) {
    std::string text;
    ptree ext;
    if (!parse_ext_info(record, __LINE__, &text, &ext)) return false;
    // get_child throws when "file_list" is missing; a list that is present but empty visits
    // nothing and returns true.
    for (const ptree::value_type& item : ext.get_child("file_list")) {
        const ptree& element = item.second;
        if (!visit({element, element.get<std::string>("dest", ""), element.get<std::string>("name", ""),
                    element.get<std::string>("md5", "")}))
            break;
    }
    return true;
}

int get_plugin_ver(const ptree& record, int* ver) {
    // Empty both for a missing key and for a value that is no integer; *ver is then left as it
    // was.
    const boost::optional<int> value = record.get_optional<int>("ver");
    if (!value) {
        internal_log(PluginSDKLog_Error, "get_plugin_ver ver not found");
        return PluginSDK_Error_Param;
    }
    *ver = *value;
    return PluginSDK_Succeed;
}

int get_plugin_id(const ptree& record, int* id) {
    // The outer id is only a first value: "plugin_id" inside "ext_info" replaces it, so id 5 with
    // plugin_id "7" gives 7. With neither key *id keeps what the caller put there and the call
    // still succeeds. On an error return it may already hold the outer id.
    if (const boost::optional<int> value = record.get_optional<int>("id")) *id = *value;
    // Declared outside the try block so that the handler can still log the text that failed to
    // parse.
    std::string text;
    try {
        ptree ext;
        if (!parse_ext_info(record, __LINE__, &text, &ext)) return PluginSDK_Error_Param;
        if (const boost::optional<std::string> plugin_id = ext.get_optional<std::string>("plugin_id"))
            *id = base::decimal_or_throw<int>(*plugin_id);
        return PluginSDK_Succeed;
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "get_plugin_id parse ext_info[%s] exception[%s]", text.c_str(), e.what());
        return PluginSDK_Error_Param;
    }
}

int get_plugin_cpu_type(const ptree& record, std::string* cpu) {
    std::string text;
    try {
        ptree ext;
        if (!parse_ext_info(record, __LINE__, &text, &ext)) return PluginSDK_Error_Param;
        // A record without "cpu_type" succeeds and leaves *cpu untouched, so the caller should
        // pass in an empty string.
        if (const boost::optional<std::string> value = ext.get_optional<std::string>("cpu_type")) *cpu = *value;
        return PluginSDK_Succeed;
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "get_plugin_cpu_type parse ext_info[%s] exception[%s]", text.c_str(),
                     e.what());
        return PluginSDK_Error_Param;
    }
}

bool is_plugin_arc_match(const ptree& record) {
    std::string cpu;
    if (get_plugin_cpu_type(record, &cpu) != PluginSDK_Succeed) cpu.clear();
    const boost::shared_ptr<WebUrlManager> web = base::get_web_url_manager();
    if (!web) {
        base::assert_fail(kSource, __LINE__);
        return true;
    }
    const std::string current = web->get_cpu_arch();
    // Only two known and different architectures refuse the plugin. An unknown one on either side
    // counts as a match, which is why a failed read above is reduced to an empty string.
    if (!cpu.empty() && !current.empty() && cpu != current) {
        internal_log(PluginSDKLog_Error, "is_plugin_arc_match current_arch[%s] not cpu_type[%s]", current.c_str(),
                     cpu.c_str());
        return false;
    }
    return true;
}

int get_plugin_file_sign_and_eh(const ptree& record, std::string* psign, bool* eh) {
    std::string text;
    try {
        ptree ext;
        if (!parse_ext_info(record, __LINE__, &text, &ext)) return PluginSDK_Error_Param;
        *psign = ext.get<std::string>("psign");
        // Both keys must be present, since get without a default throws. An "eh" that is present
        // but empty means true, "0" means false and "1" true. *psign is already written if this
        // line throws.
        const std::string value = ext.get<std::string>("eh");
        *eh = value.empty() ? true : base::decimal_or_throw<int>(value) != 0;
        return PluginSDK_Succeed;
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "get_plugin_file_sign_and_eh parse ext_info[%s] exception[%s]", text.c_str(),
                     e.what());
        return PluginSDK_Error_Param;
    }
}

int resolve_plugin_file_path(const std::string& dest, const std::string& name, std::string* real_path) {
    const boost::shared_ptr<base::FilePathManager> paths = base::get_file_path_manager();
    if (!paths) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    if (!is_confined_symbolic_path(dest, name)) {
        internal_log(PluginSDKLog_Error, "resolve_plugin_file_path refused dest[%s] name[%s]", dest.c_str(),
                     name.c_str());
        return PluginSDK_Error_Param;
    }
    std::string symbolic = dest + name;
    // Records may use backslashes, so "a\b" becomes "a/b" where the local separator is a slash.
    for (char& c : symbolic)
        if (c == '\\') c = base::platform::get_local_path_seperator();
    std::string resolved;
    const int code = paths->convert_confined_symbol_path(symbolic, resolved);
    if (code != PluginSDK_Succeed) return code;
    *real_path = resolved;
    // The output is written only on this path, so after an error the caller's string is unchanged.
    return PluginSDK_Succeed;
}

int get_plugin_file_path_and_md5(const ptree& record, std::string* entry_path, std::string* entry_md5,
                                 std::map<std::string, std::string>* files, std::vector<std::string>* incomplete) {
    int code = PluginSDK_Succeed;
    try {
        const bool read = visit_plugin_files(record, [&](const PluginFileElement& file) {
            // Read before the completeness test, so an unreadable entry value fails the whole
            // record even in an element that would be skipped.
            const int entry = file.entry();
            if (file.dest.empty() || file.md5.empty() || file.name.empty()) {
                // An incomplete element does not fail the call; it is left out of the results and
                // reported by whatever dest and name it has.
                if (incomplete) incomplete->push_back(file.dest + file.name);
                return true;
            }
            std::string path;
            code = resolve_plugin_file_path(file.dest, file.name, &path);
            if (code != PluginSDK_Succeed) {
                base::assert_fail(kSource, __LINE__);
                return false;
            }
            // With several entry files the last one wins here, whereas register_library keeps the
            // first.
            if (entry != 0) {
                if (entry_path) *entry_path = path;
                if (entry_md5) *entry_md5 = file.md5;
            }
            // emplace does not overwrite: when two elements resolve to the same path, the first
            // md5 stays.
            if (files) files->emplace(path, file.md5);
            return true;
        });
        // The visitor's own error comes back through code; a missing "ext_info" never reaches the
        // visitor and becomes a parameter error. After an error the outputs may hold the files
        // visited so far.
        return read ? code : PluginSDK_Error_Param;
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "get_plugin_file_path_and_md5 parse ext_info[%s] exception[%s]",
                     record.get<std::string>("ext_info", "").c_str(), e.what());
        return PluginSDK_Error_Param;
    }
}

int is_plugin_in_black_list(const ptree& record, bool* black) {
    *black = false;
    std::string text;
    std::vector<std::string> refused;
    try {
        ptree ext;
        if (!parse_ext_info(record, __LINE__, &text, &ext)) return PluginSDK_Error_Param;
        refused = base::split_string(ext.get<std::string>("black_plugin_ver", ""), '|');
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "is_plugin_in_black_list parse ext_info[%s] exception[%s]", text.c_str(),
                     e.what());
        return PluginSDK_Error_Param;
    }
    // Without refused versions the installed file need not be looked at.
    if (refused.empty()) return PluginSDK_Succeed;
    std::string entry_path;
    const int code = get_plugin_file_path_and_md5(record, &entry_path, nullptr, nullptr);
    if (code != PluginSDK_Succeed) {
        base::assert_fail(kSource, __LINE__);
        return code;
    }
    // The version comes from the entry file on disk, not from the record. If none can be read,
    // nothing can be compared and the plugin counts as not refused.
    const std::string version = base::platform::get_file_version(entry_path);
    if (version.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Succeed;
    }
    // With "1.2.0|1.3.0" and an installed 1.3.0, the second piece compares equal and sets the
    // flag.
    for (const std::string& piece : refused)
        if (base::compare_version(piece, version) == 0) *black = true;
    return PluginSDK_Succeed;
}

// A refusal is a successful call with *enable false, so callers must look at both results. An
// error code is returned only when the URL manager, the source of the current versions, is absent.
int is_plugin_enable(const ptree& record, bool* enable) {
    *enable = false;
    const boost::optional<int64_t> state = record.get_optional<int64_t>("state");
    if (!state || *state == 0) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Succeed;
    }
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    // std::time gives -1 on failure; taken as 0, it lies before any positive start_time, so such a
    // plugin stays off.
    if (now < 0) now = 0;
    if (const boost::optional<int64_t> start = record.get_optional<int64_t>("start_time")) {
        if (now < *start) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Succeed;
        }
    }
    if (const boost::optional<int64_t> end = record.get_optional<int64_t>("end_time")) {
        // Both ends of the window are inclusive: with start 100 and end 200, the seconds 100 and
        // 200 pass while 99 and 201 do not. An end of 0 or less means no end.
        if (*end > 0 && *end < now) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Succeed;
        }
    }
    const boost::shared_ptr<WebUrlManager> web = base::get_web_url_manager();
    if (!web) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    struct Bounds {
        std::string current;
        const char* max_key;
        const char* min_key;
        const char* list_key;
    };
    const Bounds checks[] = {
        {web->get_app_version(), "app_version_max", "app_version_min", "app_version_list"},
        {web->get_sys_version(), "sys_version_max", "sys_version_min", "sys_version_list"},
    };
    for (const Bounds& check : checks) {
        const std::string max = record.get<std::string>(check.max_key, "");
        const std::string min = record.get<std::string>(check.min_key, "");
        const std::string list = record.get<std::string>(check.list_key, "");
        // Limits are inclusive and an empty one does not restrict, so minimum 2.0 and maximum 3.0
        // admit 2.0 and 3.0 themselves. The list is a further condition, not an alternative: a
        // version inside the limits must still be on it. An unknown current version fails any
        // non-empty list, even "*".
        if ((!max.empty() && base::compare_version(check.current, max) > 0) ||
            (!min.empty() && base::compare_version(check.current, min) < 0) ||
            (!list.empty() && !is_in_list(check.current, list))) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Succeed;
        }
    }
    bool black = false;
    is_plugin_in_black_list(record, &black);
    if (black) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Succeed;
    }
    *enable = true;
    return PluginSDK_Succeed;
}

int register_library(int plugin_id, const ptree& record) {
    int code = PluginSDK_Succeed;
    try {
        const bool read = visit_plugin_files(record, [&](const PluginFileElement& file) {
            // Only entry files are registered. The md5 is not needed here, so an element without
            // one still counts, unlike in get_plugin_file_path_and_md5.
            if (file.dest.empty() || file.name.empty() || file.entry() == 0) return true;
            std::string path;
            code = resolve_plugin_file_path(file.dest, file.name, &path);
            if (code != PluginSDK_Succeed) {
                base::assert_fail(kSource, __LINE__);
                return false;
            }
            // Fetched only once an entry file has a path, so a record without entry files succeeds
            // even when there is no library manager.
            const boost::shared_ptr<base::qmd::LibraryManager> libraries = base::get_library_manager();
            if (!libraries) {
                base::assert_fail(kSource, __LINE__);
                code = PluginSDK_Error_Not_Init;
                return false;
            }
            // With several entry files the first registration stands.
            libraries->register_library(static_cast<unsigned int>(plugin_id), path);
            return true;
        });
        return read ? code : PluginSDK_Error_Param;
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "register_library parse ext_info[%s] exception[%s]",
                     record.get<std::string>("ext_info", "").c_str(), e.what());
        return PluginSDK_Error_Param;
    }
}

int unregister_library(int plugin_id) {
    const boost::shared_ptr<base::qmd::LibraryManager> libraries = base::get_library_manager();
    if (!libraries) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    // The id must be converted just as in register_library, because it is the key the path was
    // registered under.
    return libraries->unregister_library(static_cast<unsigned int>(plugin_id));
}

bool is_in_list(const std::string& value, const std::string& list) {
    if (value.empty() || list.empty()) return false;
    // A comma anywhere makes it the only separator: "1.0,2.0|3.0" splits into "1.0" and "2.0|3.0".
    // Bars separate only when there is no comma.
    const char separator = list.find(',') != std::string::npos ? ',' : '|';
    for (const std::string& piece : base::split_string(list, separator))
        if (piece == "*" || piece == value) return true;
    return false;
}

}  // namespace com::pluginsystem::plugin
