// Plugin records for the configuration tests and the benchmark (all twenty
// keys, with the file list built from a few parameters), and the update
// entries and pull replies the configuration service sends.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace qmd_test {

struct PluginFile {
    std::string dest;
    std::string name;
    std::string md5 = "0123456789abcdef0123456789abcdef";
    std::string entry = "1";
};

// Compact JSON, as the records and the service's texts hold it.
inline std::string ext_info_text(const boost::property_tree::ptree& ext) {
    std::ostringstream out;
    boost::property_tree::write_json(out, ext, false);
    std::string text = out.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

inline boost::property_tree::ptree file_list(const std::vector<PluginFile>& files) {
    boost::property_tree::ptree list;
    for (const PluginFile& file : files) {
        boost::property_tree::ptree element;
        if (!file.dest.empty()) element.put("dest", file.dest);
        if (!file.name.empty()) element.put("name", file.name);
        if (!file.md5.empty()) element.put("md5", file.md5);
        if (!file.entry.empty()) element.put("entry", file.entry);
        list.push_back({"", element});
    }
    return list;
}

// "ext_info" holding the files and, when not empty, "cpu_type".
inline std::string ext_info(const std::vector<PluginFile>& files, const std::string& cpu_type = "") {
    boost::property_tree::ptree ext;
    ext.add_child("file_list", file_list(files));
    ext.put("psign", "sign");
    ext.put("eh", "");
    if (!cpu_type.empty()) ext.put("cpu_type", cpu_type);
    return ext_info_text(ext);
}

inline boost::property_tree::ptree make_record(int id, int ver, const std::string& ext_info) {
    boost::property_tree::ptree record;
    record.put("id", id);
    record.put("state", 1);
    record.put("type", 2);
    record.put("ver", ver);
    record.put("crash_count", 0);
    record.put("start_time", 0);
    record.put("end_time", 0);
    record.put("mtime", 1700000000);
    record.put("size", 4096);
    record.put("md5", "0123456789abcdef0123456789abcdef");
    record.put("sys_version_list", "");
    record.put("app_version_list", "");
    record.put("down_url", "https://127.0.0.1/plugin.zip");
    record.put("tag", "tag");
    record.put("info", "info");
    record.put("ext_info", ext_info);
    record.put("app_version_max", "");
    record.put("app_version_min", "");
    record.put("sys_version_max", "");
    record.put("sys_version_min", "");
    return record;
}

// An update entry with all nineteen server keys, every value a text.
inline boost::property_tree::ptree update_entry(int id, int version, const std::string& extinfo) {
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
    entry.put("downloadurl", "file:///nowhere#late");
    entry.put("tag", "tag");
    entry.put("info", "info");
    entry.put("extinfo", extinfo);
    entry.put("versionmax", "");
    entry.put("versionmin", "");
    entry.put("sysvermax", "");
    entry.put("sysvermin", "");
    entry.put("mtime", "1700000000");
    return entry;
}

// The configuration text with |delete_list| (JSON as given) and the entries.
inline std::string config_text(const std::string& delete_list,
                               const std::vector<boost::property_tree::ptree>& entries) {
    std::string updates = "[";
    for (size_t i = 0; i < entries.size(); ++i) updates += (i ? "," : "") + ext_info_text(entries[i]);
    updates += "]";
    return "{\"deletelist\":" + delete_list + ",\"updatelist\":" + updates + "}";
}

// A successful pull reply carrying the configuration text.
inline boost::property_tree::ptree config_reply(const std::string& delete_list,
                                                const std::vector<boost::property_tree::ptree>& entries) {
    boost::property_tree::ptree reply;
    reply.put("errno", "0");
    reply.put("data.group.linux_plugin_config", config_text(delete_list, entries));
    return reply;
}

}  // namespace qmd_test
