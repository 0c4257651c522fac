// Questions answered about one plugin record: its id and version, whether it
// applies now on this client, system and processor, which files it consists
// of, and the registration of its library. Results are PluginSDKCode values;
// answers go through the out-parameters.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace com::pluginsystem::plugin {

int get_plugin_ver(const boost::property_tree::ptree& record, int* ver);
// "plugin_id" of "ext_info" overrides "id".
int get_plugin_id(const boost::property_tree::ptree& record, int* id);
int get_plugin_cpu_type(const boost::property_tree::ptree& record, std::string* cpu);
bool is_plugin_arc_match(const boost::property_tree::ptree& record);
// An empty "eh" means the MD5 check is on.
int get_plugin_file_sign_and_eh(const boost::property_tree::ptree& record, std::string* psign, bool* eh);
// Real path and MD5 of the library to load, and every file with its MD5
// (the first MD5 of a path stays). A listed element without "dest", "name"
// or "md5" is left out of both; |incomplete| (when given) gets its
// "dest" + "name" text, for callers that must refuse such a record.
int get_plugin_file_path_and_md5(const boost::property_tree::ptree& record, std::string* entry_path,
                                 std::string* entry_md5, std::map<std::string, std::string>* files,
                                 std::vector<std::string>* incomplete = nullptr);
// One element of the "file_list" in a record's "ext_info"; texts absent
// from it are empty.
struct PluginFileElement {
    const boost::property_tree::ptree& element;
    std::string dest;
    std::string name;
    std::string md5;
    // "entry": absent or empty is 0; a text that is no integer throws.
    int entry() const;
};
// The one walk over a record's files: |visit| gets each element in order
// until it returns false. False, nothing visited, for an empty "ext_info";
// throws when it is no JSON object or has no "file_list".
bool visit_plugin_files(const boost::property_tree::ptree& record,
                        const std::function<bool(const PluginFileElement&)>& visit);
int is_plugin_in_black_list(const boost::property_tree::ptree& record, bool* black);
// 0 with *enable false for a refusal; 4 without a web URL manager.
int is_plugin_enable(const boost::property_tree::ptree& record, bool* enable);
int register_library(int plugin_id, const boost::property_tree::ptree& record);
int unregister_library(int plugin_id);
// A list of "," or "|" separated versions, "*" matching any; a list without
// a separator is a list of one.
bool is_in_list(const std::string& value, const std::string& list);

// The one place where a file element's "dest" (a symbolic directory) and
// "name" (one file name) become a real path. Refused (6) when "dest" is
// not a confined symbolic directory, "name" not a plain file name, or a
// link in the existing part leads outside the symbol's own directory; 4
// without the registry.
int resolve_plugin_file_path(const std::string& dest, const std::string& name, std::string* real_path);

}  // namespace com::pluginsystem::plugin
