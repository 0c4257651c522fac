// Small fixtures shared by the SDK core tests.
#pragma once

#include <string>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "base/log_manager.h"
#include "base/message_loop_manager.h"
#include "tests/support/sdk_client.h"

namespace qmd_test {

// A fresh directory, removed with everything below it.
class TempDir {
public:
    TempDir() : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qmd-sdk-%%%%-%%%%")) {
        boost::filesystem::create_directories(path_);
    }
    ~TempDir() {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path_, ec);
    }
    std::string path() const { return path_.string(); }
    std::string sub(const std::string& name) const { return (path_ / name).string(); }

private:
    boost::filesystem::path path_;
};

// Log lines of code under test reach Captured on the logic loop.
class ScopedLogging {
public:
    ScopedLogging() {
        Captured::get().clear();
        set_internal_log_callback(&Captured::on_log, &Captured::on_statistic, "");
        com::pluginsystem::base::messageloop::initialize();
    }
    ~ScopedLogging() {
        set_internal_log_callback(nullptr, nullptr, nullptr);
        com::pluginsystem::base::messageloop::uninitialize();
    }
};

// The initialisation text of a client whose directories live in |dir|.
inline std::string init_param(const TempDir& dir, const std::string& drop_key = "",
                              bool with_crash_report_url = true) {
    boost::property_tree::ptree tree;
    tree.put("app_cache_dir", dir.sub("cache"));
    tree.put("tmp_dir", dir.sub("tmp"));
    tree.put("res_dir", dir.sub("res"));
    tree.put("main_app_dir", dir.sub("app"));
    if (with_crash_report_url) tree.put("crash_report_url", "http://127.0.0.1/crash");
    if (!drop_key.empty()) tree.erase(drop_key);
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    return out.str();
}

}  // namespace qmd_test
