// KorvaneHost: serves one plugin library to the SDK library over IPC.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/log_manager.h"
#include "base/message_loop_manager.h"
#include "platform/base/command_line.h"
#include "platform/base/process.h"
#include "platform/mojo/bindings/lib/log.h"
#include "platform/mojo/core.h"
#include "processchild/framework/app_logic_center.h"
#include "processchild/framework/servermanager/server_manager.h"
#include "processchild/local_log.h"

namespace {

constexpr const char* kSourceFile = "source/pluginsystem/processchild/main";

void assert_fail(int line) {
    com::pluginsystem::base::assert_fail(kSourceFile, line);
}

std::string get_cmd_param(base::CommandLine* command_line, const std::string& name) {
    if (!command_line) {
        assert_fail(97);
        return {};
    }
    if (name.empty()) {
        assert_fail(98);
        return {};
    }
    if (!command_line->HasSwitch(name)) return {};
    return command_line->GetSwitchValueNative(name);
}

void log_callback(PluginSDKLogClass, const char* text, int length) {
    if (!text) return;
    std::string line(text, length > 0 ? static_cast<size_t>(length) : 0);
    line.resize(std::strlen(line.c_str()));
    com::pluginsystem::base::write_log_to_file(line);
}

// A switch that must have a value; a missing one writes its assertion line.
bool read_required(base::CommandLine* command_line, const std::string& name, int line, std::string* value) {
    std::string text = get_cmd_param(command_line, name);
    if (text.empty()) {
        assert_fail(line);
        return false;
    }
    if (value) *value = std::move(text);
    return true;
}

// The plugin id as strtol reads it; 0 when it is not a usable id (below 1 or
// beyond 32 bits).
int read_plugin_id(const std::string& text) {
    errno = 0;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < 1 || value > INT_MAX) return 0;
    return static_cast<int>(value);
}

// Steps 8 to 11 of the start-up; 0 once the run loop has been quit.
int serve(int plugin_id, const std::string& plugin_file_path) {
    using com::pluginsystem::plugin::AppLogicCenter;
    using com::pluginsystem::plugin::PluginServerManager;

    boost::shared_ptr<AppLogicCenter> center = g_object_app_logic_center.get_object();
    if (!center) {
        assert_fail(200);
        return -1;
    }
    boost::shared_ptr<PluginServerManager> server_manager = center->get_server_manager();
    if (!server_manager) {
        assert_fail(204);
        return -1;
    }
    if (server_manager->register_services(plugin_id, plugin_file_path) != PluginSDK_Succeed) {
        assert_fail(207);
        return -1;
    }
    server_manager->start_service();
    return 0;
}

// Returns once the lines logged so far have reached the log callback: they
// are delivered on the logic loop, in order. At once when that loop stops.
void deliver_logged_lines() {
    namespace messageloop = com::pluginsystem::base::messageloop;
    messageloop::post_to_loop_and_wait(messageloop::Loop::kLogic, [] {
        if (auto manager = LogManager::current()) manager->deliver_queued_logic_thread();
    });
}

// Connection errors and refused messages of the bindings join the host's log.
void log_bindings_error(const std::string& line) {
    internal_log(PluginSDKLog_Error, "%s", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // What the plugin forks must not outlive this process.
    base::EndProcessGroupWithThisProcess();
    set_internal_log_callback(log_callback, nullptr, "");
    mojo::SetBindingsLogHandler(log_bindings_error);
    com::pluginsystem::base::write_log_to_file("KorvaneHost start");
    // The callback would drop every line: leave the manager without one so
    // that no line is formatted and posted to the logic loop for nothing.
    if (com::pluginsystem::base::local_log_known_off()) {
        if (auto manager = LogManager::current()) manager->set_log_callback(nullptr, nullptr);
    }

    base::CommandLine::Init(argc, argv);
    base::CommandLine* command_line = base::CommandLine::ForCurrentProcess();
    if (!command_line) {
        assert_fail(137);
        return -1;
    }

    std::string plugin_id_text;
    if (!read_required(command_line, "plugin_id", 139, &plugin_id_text)) return -1;
    const int plugin_id = read_plugin_id(plugin_id_text);
    if (plugin_id < 1) {
        assert_fail(141);
        return -1;
    }
    get_cmd_param(command_line, "window_name");
    std::string plugin_file_path;
    std::string app_cache_path;
    if (!read_required(command_line, "plugin_file_path", 166, &plugin_file_path) ||
        !read_required(command_line, "app_cache_path", 169, &app_cache_path) ||
        !read_required(command_line, "crash_report_url", 172, nullptr) ||
        !read_required(command_line, "enable_crash_report", 175, nullptr)) {
        return -1;
    }
    get_cmd_param(command_line, "uk");
    get_cmd_param(command_line, "qmd_version");

    mojo::core::Init();
    com::pluginsystem::base::write_log_to_file("KorvaneHost mojo init success");

    // Only the logic loop gets work here, and none before the first reply
    // needs it: no loop thread is started before it is asked for.
    com::pluginsystem::base::messageloop::set_threads_on_first_use(true);
    // The loops are held across the start-up: a failed one stops them
    // before the lines that say why (the holder's and ours) are delivered.
    com::pluginsystem::base::messageloop::initialize();
    if (g_object_app_logic_center.initialize(app_cache_path.c_str()) != PluginSDK_Succeed) {
        assert_fail(192);
        deliver_logged_lines();
        com::pluginsystem::base::messageloop::uninitialize();
        return -1;
    }
    com::pluginsystem::base::messageloop::uninitialize();

    if (serve(plugin_id, plugin_file_path) != 0) {
        g_object_app_logic_center.uninitialize();
        return -1;
    }

    com::pluginsystem::base::write_log_to_file("KorvaneHost end");
    set_internal_log_callback(nullptr, nullptr, "");
    g_object_app_logic_center.uninitialize();
    return 0;
}
