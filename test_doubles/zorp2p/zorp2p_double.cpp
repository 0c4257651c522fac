// Stand-in for the P2P kernel library: exports the kernel's C functions,
// journals every call and calls back as the request's arguments ask.
#include "test_doubles/zorp2p/zorp2p_double.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/zorp2p_kernel_define.h"
#include "test_doubles/common/double_support.h"

namespace {

using zorp2p_double::kFirstTaskHandle;

// What one task was asked to do, taken from its directives, plus what is reported back about it.
// Functions copy it out under the kernel's lock and work on the copy, so a later change does not
// reach a callback already queued.
struct Task {
    bool sync = false;
    bool never = false;
    bool empty = false;
    // error and second are passed on unchanged in the result of each callback for this task. A
    // non-zero error does not stop the task from being created and given a handle.
    int error = 0;
    int second = 0;
    int slow_ms = 0;
    unsigned long long value = 0;
    std::string text_1;
    // The latest operation passed to control_task, or -1 before the first. It comes back as
    // value_4 of the task's info record.
    int last_operation = -1;
};

struct Kernel {
    std::mutex mutex;
    // No function removes an entry, so a handle stays known, whatever operation it was sent, for
    // as long as the kernel lives.
    std::map<unsigned long, Task> tasks;
    unsigned long next_handle = kFirstTaskHandle;
    int unit_result = 0;
    unsigned int speed_limit = 0;
    // How long the synchronous queries take before they return.
    int delay_ms = 0;
    // Callbacks of the "thread" mode. Last member: destroyed first, so no
    // callback runs on a dying kernel.
    qmd_double::Worker worker;
};

Kernel& kernel() {
    static Kernel* instance = new Kernel();  // lives until the library is unloaded
    return *instance;
}

// Joins the worker when the library is unloaded or the process ends.
struct KernelReaper {
    // Deleting the kernel destroys its worker. If no function has used the kernel by then, this
    // call creates it just to delete it.
    ~KernelReaper() { delete &kernel(); }
} g_reaper;

// Building a std::string from a null pointer is undefined, so null gets a visible marker of its
// own.
std::string text_of(const char* text) {
    return text ? text : "(null)";
}

std::string wide_text_of(const wchar_t* text) {
    return text ? qmd_double::utf8(text) : "(null)";
}

// Takes a finished line and not a format, so a percent sign in a caller's text is written as it
// is.
void journal(const std::string& line) {
    qmd_double::journal_line(zorp2p_double::kJournalVariable, line);
}

#ifndef ZORP2P_DOUBLE_WITHOUT_TASKS
// The flags count by presence alone, so "sync=0" still turns sync on. "error=5;slow=200" gives
// error 5 and a 200 ms wait, with the callback left to the worker.
Task parse_directives(const std::string& directives) {
    const auto script = qmd_double::parse_script(directives);
    Task task;
    task.sync = script.count("sync") != 0;
    task.never = script.count("never") != 0;
    task.empty = script.count("empty") != 0;
    task.error = static_cast<int>(qmd_double::number_or(script, "error", 0));
    task.second = static_cast<int>(qmd_double::number_or(script, "second", 0));
    task.slow_ms = static_cast<int>(qmd_double::number_or(script, "slow", 0));
    return task;
}

// Runs the callback now or on the worker, as the task asks.
void deliver(const Task& task, std::function<void()> callback) {
    if (task.never) return;
    if (task.sync) {
        callback();
    } else {
        kernel().worker.post(std::move(callback));
    }
}

// Has neither sync nor never set, so a request for an unknown handle is still answered, with the
// error, from the worker.
Task unknown_task() {
    Task task;
    task.error = zorp2p_double::kUnknownHandleError;
    return task;
}
#endif

}  // namespace

extern "C" {

QMD_EXPORT int zorp2p_init_ex(int kind, int reserved, const char* config) {
    std::string text = text_of(config);
    const auto script = qmd_double::parse_script(text);
    // An entry missing from the config leaves the earlier setting in place, so a second start
    // without "unit" keeps the first one's result.
    if (script.count("unit")) {
        std::lock_guard<std::mutex> lock(kernel().mutex);
        kernel().unit_result = static_cast<int>(qmd_double::number_or(script, "unit", 0));
    }
    if (script.count("delay")) {
        std::lock_guard<std::mutex> lock(kernel().mutex);
        kernel().delay_ms = static_cast<int>(qmd_double::number_or(script, "delay", 0));
    }
    // After the settings: a test that saw the line may query at once, from
    // another of the host's threads.
    journal("zorp2p_init_ex kind=" + std::to_string(kind) + " reserved=" + std::to_string(reserved) +
            " config=" + text);
    if (script.count("ignore_term")) signal(SIGTERM, SIG_IGN);
    // A helper process of the kernel's own that ignores SIGTERM and lives on;
    // its pid goes to the journal.
    if (script.count("fork")) {
        const pid_t child = fork();
        // The child stays in this loop and never returns to the caller's code, so only the parent
        // writes the pid line. If fork fails, that line shows -1.
        if (child == 0) {
            signal(SIGTERM, SIG_IGN);
            for (;;) pause();
        }
        journal("forked pid=" + std::to_string(child));
    }
    // The whole host process goes, as a crashing kernel takes it.
    if (script.count("signal")) kill(getpid(), static_cast<int>(qmd_double::number_or(script, "signal", SIGKILL)));
    // _Exit skips the destructors of static objects, so the reaper does not run and the worker is
    // not joined.
    if (script.count("exit")) std::_Exit(static_cast<int>(qmd_double::number_or(script, "exit", 0)));
    // Looks for "fail" anywhere in the config, not for an entry of that name, so a path that
    // contains the word makes the start fail too.
    return text.find("fail") != std::string::npos ? ZORP2P_INIT_FAILED : 0;
}

// The delay the queries take (the "delay" entry of the start-up script).
static void query_delay() {
    int delay_ms;
    {
        std::lock_guard<std::mutex> lock(kernel().mutex);
        // Copied out so that the wait happens without the lock; otherwise one slow query would
        // block every other call that needs the kernel's state.
        delay_ms = kernel().delay_ms;
    }
    qmd_double::pause_ms(delay_ms);
}

QMD_EXPORT int zorp2p_unit(void) {
    // Journalled before the delay, so the line shows that the call arrived while its answer is
    // still pending.
    journal("zorp2p_unit");
    query_delay();
    std::lock_guard<std::mutex> lock(kernel().mutex);
    return kernel().unit_result;
}

QMD_EXPORT const char* get_sdk_version(void) {
    journal("get_sdk_version");
    query_delay();
    return zorp2p_double::kVersion;
}

#ifndef ZORP2P_DOUBLE_WITHOUT_TASKS

// Registers a task whose behaviour is scripted by text_4, then reports its handle through the
// callback. It is compiled out together with control_task and get_download_tasks_info when
// ZORP2P_DOUBLE_WITHOUT_TASKS is defined, and the library then has no such exports.
QMD_EXPORT void create_download_task(const _st_P2P_CreateInfo* info, zorp2p_create_task_callback callback,
                                     void* user_data) {
    if (!info) {
        journal("create_download_task info=(null)");
        return;
    }
    std::ostringstream line;
    line << "create_download_task text_1=" << text_of(info->text_1) << " text_2=" << text_of(info->text_2)
         << " text_3=" << text_of(info->text_3) << " text_4=" << text_of(info->text_4) << " value=" << info->value
         << " flag_1=" << info->flag_1 << " flag_2=" << info->flag_2
         << " user=" << reinterpret_cast<intptr_t>(user_data);
    journal(line.str());
    Task task = parse_directives(info->text_4 ? info->text_4 : "");
    task.value = info->value;
    task.text_1 = info->text_1 ? info->text_1 : "";
    // Blocks the caller before a handle is given out, so the task is still unknown to other
    // threads during the wait.
    qmd_double::pause_ms(task.slow_ms);
    unsigned long handle;
    {
        std::lock_guard<std::mutex> lock(kernel().mutex);
        handle = kernel().next_handle++;
        // Stored before the callback is delivered, so the callback can use the handle at once. A
        // task with "never", or without a callback, is stored as well.
        kernel().tasks[handle] = task;
    }
    if (!callback) return;
    _AsyncResult result{user_data, task.error, task.second};
    // The result is captured by value, because the callback may run after this function has
    // returned. The pointer the callback gets is valid only during that call.
    deliver(task, [callback, result, handle] { callback(&result, handle); });
}

QMD_EXPORT void control_task(unsigned long task_handle, eTaskOperation operation,
                             zorp2p_task_operation_callback callback, void* user_data) {
    journal("control_task handle=" + std::to_string(task_handle) + " operation=" + std::to_string(operation) +
            " user=" + std::to_string(reinterpret_cast<intptr_t>(user_data)));
    Task task;
    {
        std::lock_guard<std::mutex> lock(kernel().mutex);
        auto found = kernel().tasks.find(task_handle);
        if (found == kernel().tasks.end()) {
            task = unknown_task();
        } else {
            // Recorded before the copy is taken. The operation has no other effect: the reply
            // repeats the directives given at creation, so a task created with "never" does not
            // answer here either.
            found->second.last_operation = operation;
            task = found->second;
        }
    }
    if (!callback) return;
    _AsyncResult result{user_data, task.error, task.second};
    deliver(task, [callback, result] { callback(&result); });
}

QMD_EXPORT void get_download_tasks_info(const unsigned long* task_handles, int count,
                                        zorp2p_task_info_callback callback, void* user_data) {
    std::vector<unsigned long> handles;
    // Null handles or a count of zero or less give an empty list, while the journal still shows
    // the count as it was passed. Duplicates are kept and get a record each.
    for (int i = 0; task_handles && i < count; ++i) handles.push_back(task_handles[i]);
    std::string listed;
    for (auto handle : handles) listed += (listed.empty() ? "" : ",") + std::to_string(handle);
    journal("get_download_tasks_info handles=" + listed + " count=" + std::to_string(count) +
            " user=" + std::to_string(reinterpret_cast<intptr_t>(user_data)));

    Task first = unknown_task();
    std::vector<Task> found_tasks;
    {
        std::lock_guard<std::mutex> lock(kernel().mutex);
        for (auto handle : handles) {
            auto found = kernel().tasks.find(handle);
            found_tasks.push_back(found == kernel().tasks.end() ? unknown_task() : found->second);
        }
    }
    // The first handle decides for the whole request: its error goes into the result, and its
    // sync, never and empty directives govern delivery. With no handles, the unknown task stands
    // in and its error is reported.
    if (!found_tasks.empty()) first = found_tasks.front();
    if (!callback) return;
    _AsyncResult result{user_data, first.error, first.second};
    if (first.empty || handles.empty()) {
        deliver(first, [callback, result] { callback(&result, nullptr, 0); });
        return;
    }
    deliver(first, [callback, result, handles, found_tasks] {
        // Built inside the callback's own lambda because each record's text points into the
        // captured copy of the tasks. Records and texts are valid only until the callback returns.
        std::vector<_st_TaskInfo> records(handles.size());
        for (size_t i = 0; i < handles.size(); ++i) {
            const Task& task = found_tasks[i];
            _st_TaskInfo& record = records[i];
            record.error_code = task.error;
            // The numbers are derived from the handle and its place, so a mix-up shows: handle 7
            // at index 1 gives value_1 7, value_2 1 and value64_1 70.
            record.value_1 = static_cast<int32_t>(handles[i]);
            record.value_2 = static_cast<int32_t>(i);
            record.value64_1 = static_cast<int64_t>(handles[i]) * 10;
            record.value64_2 = static_cast<int64_t>(task.value);
            record.value64_3 = zorp2p_double::kUnreadValue64;
            record.value_3 = -1;
            record.value_4 = task.last_operation;
            record.text = task.text_1.c_str();
            record.value_5 = zorp2p_double::kUnreadValue;
        }
        callback(&result, records.data(), static_cast<int>(records.size()));
    });
}

#endif  // ZORP2P_DOUBLE_WITHOUT_TASKS

// Only journalled: the handle is not looked up and the task does not change. Unlike the task
// functions above, it is exported in both builds.
QMD_EXPORT void set_task_param(unsigned long task_handle, int key, const char* value) {
    journal("set_task_param handle=" + std::to_string(task_handle) + " key=" + std::to_string(key) +
            " value=" + text_of(value));
}

QMD_EXPORT void add_rapid_upload_file(const _st_RapidUpload_Info* info) {
    if (!info) {
        journal("add_rapid_upload_file info=(null)");
        return;
    }
    // The wide texts are converted to UTF-8 so that they fit in the same journal as the narrow
    // ones.
    journal("add_rapid_upload_file text_1=" + wide_text_of(info->text_1) + " text_2=" + wide_text_of(info->text_2) +
            " value=" + std::to_string(info->value));
}

QMD_EXPORT void SetTrySpeedup(bool enable) {
    journal(std::string("SetTrySpeedup enable=") + (enable ? "1" : "0"));
}

QMD_EXPORT unsigned int GetSpeedLimit(void) {
    journal("GetSpeedLimit");
    query_delay();
    std::lock_guard<std::mutex> lock(kernel().mutex);
    return kernel().speed_limit;
}

QMD_EXPORT void SetParamInfo(int key, const char* value) {
    journal("SetParamInfo key=" + std::to_string(key) + " value=" + text_of(value));
    // The speed limit is the one key that is kept, for GetSpeedLimit to return. A null value
    // leaves the old limit in place. strtoul reads the leading digits, so "12abc" sets 12 and a
    // text without a number sets 0.
    if (key == ZORP2P_PARAM_SPEED_LIMIT && value) {
        std::lock_guard<std::mutex> lock(kernel().mutex);
        kernel().speed_limit = static_cast<unsigned int>(std::strtoul(value, nullptr, 10));
    }
}

}  // extern "C"
