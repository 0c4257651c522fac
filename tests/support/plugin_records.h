// Plugin records for the configuration tests and the benchmark: all twenty
// keys, with the file list built from a few parameters.
#pragma once

#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

namespace qmd_test {

struct PluginFile {
    std::string dest;
    std::string name;
    std::string md5 = "0123456789abcdef0123456789abcdef";
    std::string entry = "1";
};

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

}  // namespace qmd_test
