// Update entries and pull replies as the configuration service sends them.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace qmd_test {

// All nineteen server keys, every value a text.
inline boost::property_tree::ptree update_entry(int id, int version, const std::string& extinfo) {
    // Numbers are turned into text too: id 1000 is stored as "1000".
    boost::property_tree::ptree entry;
    entry.put("id", std::to_string(id));
    entry.put("state", "1");
    entry.put("version", std::to_string(version));
    entry.put("starttime", "0");
    entry.put("endtime", "0");
    entry.put("type", "2");
    entry.put("sysverlist", "");
    entry.put("versionlist", "");
    entry.put("filesize", "4096");
    entry.put("filemd5", "0123456789ABCDEF0123456789ABCDEF");
    // A placeholder; a test that wants an install puts its own URL over it, as put replaces an
    // existing key.
    entry.put("downloadurl", "file:///nowhere#late");
    entry.put("tag", "tag");
    entry.put("info", "info");
    // Itself JSON, but kept as one string, so its quotes are escaped when the entry is written
    // out.
    entry.put("extinfo", extinfo);
    entry.put("versionmax", "");
    entry.put("versionmin", "");
    entry.put("sysvermax", "");
    entry.put("sysvermin", "");
    entry.put("mtime", "1700000000");
    return entry;
}

inline std::string json_text(const boost::property_tree::ptree& tree) {
    std::ostringstream out;
    // The last argument turns off indentation; the newline write_json still adds is stripped below
    // so the text can be embedded.
    boost::property_tree::write_json(out, tree, false);
    std::string text = out.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The configuration text with |delete_list| (JSON as given) and the entries.
inline std::string config_text(const std::string& delete_list,
                               const std::vector<boost::property_tree::ptree>& entries) {
    // The array is built by hand because write_json turns an empty tree into "" and not []; no
    // entries must give [].
    std::string updates = "[";
    for (size_t i = 0; i < entries.size(); ++i) updates += (i ? "," : "") + json_text(entries[i]);
    updates += "]";
    // |delete_list| goes in unescaped and so must be valid JSON, such as "[]".
    return "{\"deletelist\":" + delete_list + ",\"updatelist\":" + updates + "}";
}

inline boost::property_tree::ptree config_reply(const std::string& delete_list,
                                                const std::vector<boost::property_tree::ptree>& entries) {
    boost::property_tree::ptree reply;
    reply.put("errno", "0");
    // The dots in the path make nested objects, data, group and linux_plugin_config. The
    // configuration is a string inside the reply, so a reader has to parse twice.
    reply.put("data.group.linux_plugin_config", config_text(delete_list, entries));
    return reply;
}

}  // namespace qmd_test
