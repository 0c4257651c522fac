#include "base/log_manager.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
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

boost::shared_ptr<boost::asio::io_context> logic_loop() {
    const boost::shared_ptr<messageloop::MessageLoopManager> loops = messageloop::message_loop_manager();
    return loops ? loops->get_logic_ios() : boost::shared_ptr<boost::asio::io_context>();
}

}  // namespace

// One posted delivery; dropped unrun, it drops what is queued.
class LogManager::DeliveryTurn {
public:
    DeliveryTurn(boost::shared_ptr<LogManager> manager, uint64_t turn) : manager_(std::move(manager)), turn_(turn) {}
    ~DeliveryTurn() {
        if (!ran_) manager_->drop_queued(turn_);
    }
    DeliveryTurn(const DeliveryTurn&) = delete;
    DeliveryTurn& operator=(const DeliveryTurn&) = delete;

    void run() {
        ran_ = true;
        manager_->deliver_next_logic_thread(turn_);
    }

private:
    const boost::shared_ptr<LogManager> manager_;
    const uint64_t turn_;
    bool ran_ = false;
};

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
        enqueue(Entry{false, level, text, {}, {}});
    } catch (const std::exception&) {
        // Out of memory: the line is dropped.
    }
    return PluginSDK_Succeed;
}

int LogManager::statistic(PluginSDKLogClass level, const std::string& text1, const std::string& text2,
                          const std::string& text3) {
    if (!wants_statistic()) return PluginSDK_Succeed;
    try {
        enqueue(Entry{true, level, text1, text2, text3});
    } catch (const std::exception&) {}
    return PluginSDK_Succeed;
}

void LogManager::enqueue(Entry entry) {
    // Not running: the line is dropped.
    const boost::shared_ptr<boost::asio::io_context> loop = logic_loop();
    if (!loop) return;
    uint64_t turn = 0;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        const boost::shared_ptr<boost::asio::io_context> pending = delivery_loop_.lock();
        const bool on_its_way = pending == loop && !loop->stopped();
        // What waits for a delivery to a loop that stopped (the loops were
        // started again since) went with that loop.
        if (pending && !on_its_way) {
            queue_.clear();
            dropped_ = 0;
        }
        if (queue_.size() >= kMaxQueued) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(entry));
        if (on_its_way) return;
        delivery_loop_ = loop;
        turn = ++delivery_turn_;
    }
    post_delivery(loop, turn);
}

void LogManager::post_delivery(const boost::shared_ptr<boost::asio::io_context>& loop, uint64_t turn) {
    try {
        const auto delivery = std::make_shared<DeliveryTurn>(shared_from_this(), turn);
        boost::asio::post(*loop, [delivery] { delivery->run(); });
    } catch (const std::exception&) {
        // Not owned by a shared pointer, or out of memory: nothing will deliver.
        drop_queued(turn);
    }
}

void LogManager::drop_queued(uint64_t turn) {
    std::deque<Entry> dropped;
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (turn != delivery_turn_) return;
    dropped.swap(queue_);
    dropped_ = 0;
    delivery_loop_.reset();
}

bool LogManager::deliver_one_logic_thread(uint64_t turn) {
    Entry entry;
    size_t dropped = 0;
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (turn != delivery_turn_) return false;
        if (queue_.empty()) {
            delivery_loop_.reset();
            return false;
        }
        entry = std::move(queue_.front());
        queue_.pop_front();
        more = !queue_.empty();
        if (!more) {
            delivery_loop_.reset();
            dropped = dropped_;
            dropped_ = 0;
        }
    }
    if (entry.statistic) {
        print_statistic_logic_thread(entry.level, std::move(entry.text1), std::move(entry.text2),
                                     std::move(entry.text3));
    } else {
        print_log_logic_thread(entry.level, std::move(entry.text1));
    }
    if (dropped > 0) {
        char line[128];
        std::snprintf(line, sizeof(line),
                      "LogManager::print_log_logic_thread %zu lines dropped, the log callback fell behind", dropped);
        print_log_logic_thread(PluginSDKLog_Warning, line);
    }
    return more;
}

void LogManager::deliver_next_logic_thread(uint64_t turn) {
    if (!deliver_one_logic_thread(turn)) return;
    // One line at a time: whatever else the loop holds runs in between.
    const boost::shared_ptr<boost::asio::io_context> loop = logic_loop();
    if (!loop) {
        drop_queued(turn);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (turn != delivery_turn_) return;
        delivery_loop_ = loop;
    }
    post_delivery(loop, turn);
}

void LogManager::deliver_queued_logic_thread() {
    uint64_t turn = 0;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        turn = delivery_turn_;
    }
    // The delivery still posted finds the queue empty and ends there.
    while (deliver_one_logic_thread(turn)) {}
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
