#include "processchild/local_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <sstream>
#include <stdexcept>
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

// The switch is a line or two; anything larger is not one.
constexpr int64_t kMaxSwitchFileSize = 64 * 1024;

// Read once, whatever the outcome: a switch file that cannot be read (a
// FIFO, a device, a huge file, no INI) is off, not read again per line.
int read_log_switch() {
    const std::string path = platform::get_current_library_path() + "debugset.ini";
    g_log_to_local = 0;
    boost::system::error_code error;
    if (!boost::filesystem::exists(path, error)) return 0;
    std::string bytes;
    try {
        if (!platform::read_regular_file(path, kMaxSwitchFileSize, &bytes)) throw std::runtime_error(path);
        std::istringstream text(bytes);
        boost::property_tree::ptree tree;
        boost::property_tree::ini_parser::read_ini(text, tree);
        const int value = decimal_or_throw<int>(tree.get<std::string>("log_local"));
        g_log_to_local = value > 0 ? 1 : 0;
    } catch (const std::exception&) {
        internal_log(PluginSDKLog_Error, "%s", kReadSwitchError);
    }
    return g_log_to_local;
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

        const std::string line = std::string(stamp) + ' ' + message + '\n';
        std::lock_guard<std::mutex> lock(g_local_log_mutex);
        // Appended to a plain file only: never through a link to another
        // file, nor into a FIFO that would block the host.
        const int fd = platform::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
        if (fd < 0) return;
        for (size_t written = 0; written < line.size();) {
            const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        ::close(fd);
    } catch (const std::exception&) {
        // The line is lost; logging must never end the host.
    }
}

}  // namespace com::pluginsystem::base
