#include "processchild/local_log.h"

#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/internal_log.h"
#include "base/platform_api_linux.h"
#include "base/text_util.h"

namespace com::pluginsystem::base {

namespace {

// Guards the cached answer and serialises the appends, which the logic loop
// and the main thread both make.
std::mutex g_local_log_mutex;
int g_log_to_local = -1;

constexpr char kReadSwitchError[] = "read log local error";

int read_log_switch() {
    const std::string path = platform::get_current_library_path() + "debugset.ini";
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error)) {
        g_log_to_local = 0;
        return 0;
    }
    try {
        boost::property_tree::ptree tree;
        boost::property_tree::ini_parser::read_ini(path, tree);
        const std::string text = tree.get<std::string>("log_local");
        const int value = decimal_or_throw<int>(text);
        g_log_to_local = value > 0 ? 1 : 0;
        return g_log_to_local;
    } catch (const std::exception&) {
        internal_log(PluginSDKLog_Error, "%s", kReadSwitchError);
        return 0;
    }
}

}  // namespace

int enable_log_to_local() {
    std::lock_guard<std::mutex> lock(g_local_log_mutex);
    if (g_log_to_local != -1) return g_log_to_local;
    return read_log_switch();
}

bool local_log_known_off() {
    std::lock_guard<std::mutex> lock(g_local_log_mutex);
    return g_log_to_local == 0;
}

void write_log_to_file(const std::string& message) {
    // The switch's own error line comes back here through the log callback:
    // reading the switch for it would log it again, without end.
    if (message == kReadSwitchError) {
        std::lock_guard<std::mutex> lock(g_local_log_mutex);
        if (g_log_to_local != 1) return;
    } else if (enable_log_to_local() != 1) {
        return;
    }
    try {
        const std::string path = platform::get_current_library_path() + "log_server.txt";
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32] = {0};
        std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);

        std::lock_guard<std::mutex> lock(g_local_log_mutex);
        std::ofstream file(path, std::ios::app);
        if (!file) return;
        file << stamp << ' ' << message << '\n';
        file.flush();
    } catch (const std::exception&) {
        // The line is lost; logging must never end the host.
    }
}

}  // namespace com::pluginsystem::base
