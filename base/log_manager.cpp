#include "base/log_manager.h"

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <exception>

#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/message_loop_manager.h"

namespace {

namespace messageloop = com::pluginsystem::base::messageloop;

constexpr size_t kLogBufferSize = 2048;

// A client callback that throws is told nothing of it (through itself, each
// report would throw again): the first such exception of the process is
// written to standard error, the later ones are dropped with their lines.
void report_callback_exception(const char* callback, const char* what) {
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) return;
    std::fprintf(stderr, "LogManager: the client's %s callback threw [%s]; later exceptions are not reported\n",
                 callback, what);
}

template <class Call>
void call_callback(const char* callback, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        report_callback_exception(callback, e.what());
    } catch (...) {
        report_callback_exception(callback, "unknown");
    }
}

}  // namespace

LogManager::LogManager() : log_func(nullptr), statistic_func(nullptr) {}

LogManager::~LogManager() {
    uninitialize();
}

int LogManager::initialize(const char* /*param*/) {
    return PluginSDK_Succeed;
}

void LogManager::uninitialize() {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    log_func = nullptr;
    statistic_func = nullptr;
}

int LogManager::set_log_callback(PluginSDKLogCallback log, PluginSDKStatisticCallback statistic) {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    log_func = log;
    statistic_func = statistic;
    return PluginSDK_Succeed;
}

int LogManager::log(PluginSDKLogClass level, const std::string& text) {
    if (!wants_log()) return PluginSDK_Succeed;
    if (com::pluginsystem::base::messageloop::take_log_in_place()) {
        print_log_logic_thread(level, text);
        return PluginSDK_Succeed;
    }
    try {
        messageloop::post_to_logic_loop(
            boost::bind(&LogManager::print_log_logic_thread, shared_from_this(), level, text));
    } catch (const std::exception&) {
        // Not owned by a shared pointer, or out of memory: the line is dropped.
    }
    return PluginSDK_Succeed;
}

int LogManager::statistic(PluginSDKLogClass level, const std::string& text1, const std::string& text2,
                          const std::string& text3) {
    if (!wants_statistic()) return PluginSDK_Succeed;
    try {
        messageloop::post_to_logic_loop(
            boost::bind(&LogManager::print_statistic_logic_thread, shared_from_this(), level, text1, text2, text3));
    } catch (const std::exception&) {}
    return PluginSDK_Succeed;
}

void LogManager::print_log_logic_thread(PluginSDKLogClass level, std::string text) {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    if (auto func = log_func.load())
        call_callback("log", [&] { func(level, text.c_str(), static_cast<int>(text.size())); });
}

void LogManager::print_statistic_logic_thread(PluginSDKLogClass level, std::string text1, std::string text2,
                                              std::string text3) {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    if (auto func = statistic_func.load()) {
        call_callback("statistics", [&] {
            func(level, text1.c_str(), static_cast<int>(text1.size()), text2.c_str(), static_cast<int>(text2.size()),
                 text3.c_str(), static_cast<int>(text3.size()));
        });
    }
}

boost::shared_ptr<LogManager> LogManager::current() {
    return g_object_log_manager().get_object();
}

int LogManager::post_formatted(int level, const char* format, va_list args) {
    boost::shared_ptr<LogManager> manager = current();
    if (!manager) return 0;
    // Handed over as far as the caller knows, though no callback would see it.
    if (!manager->wants_log()) return 1;
    char buffer[kLogBufferSize] = {0};
    vsnprintf(buffer, sizeof(buffer), format ? format : "", args);
    try {
        manager->log(static_cast<PluginSDKLogClass>(level), std::string(buffer));
    } catch (const std::exception&) {
        // Out of memory copying the text: still handed over as far as the caller knows.
    }
    return 1;
}

void LogManager::post_statistic(PluginSDKLogClass level, const std::string& text1, const std::string& text2,
                                const std::string& text3) {
    boost::shared_ptr<LogManager> manager = current();
    if (manager) manager->statistic(level, text1, text2, text3);
}

com::pluginsystem::base::SafeRefcountObject<LogManager>& g_object_log_manager() {
    // Never destroyed: loop threads may still log while statics are torn down.
    static auto* const holder = new com::pluginsystem::base::SafeRefcountObject<LogManager>();
    return *holder;
}

void set_internal_log_callback(PluginSDKLogCallback log, PluginSDKStatisticCallback statistic, const char* param) {
    auto& holder = g_object_log_manager();
    if (log) {
        holder.initialize(param);
        if (auto manager = holder.get_object()) manager->set_log_callback(log, statistic);
        return;
    }
    holder.uninitialize();
    // Still held after the count down: logging continues without a log callback.
    if (auto manager = holder.get_object()) manager->set_log_callback(nullptr, statistic);
}

int64_t get_random_logid() {
    return static_cast<int64_t>(rand());
}
