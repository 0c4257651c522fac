// What the P2P client's reply callbacks received, from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin_system/p2p_manager.h"
#include "tests/support/recorder.h"

namespace qmd_hosting_test {

// Turns each reply callback into one Reply entry, which a test can read back later. The callbacks
// are static functions with no object of their own, so they all add to the single instance from
// get(), and entries from an earlier test stay there until cleared.
struct Reply {
    std::string kind;
    void* user_data;
    int error_code;
    int second_code;
    // Only a "create" reply fills this; the other kinds store 0.
    uint64_t task_handle;
    std::vector<_st_TaskInfo> records;
    std::vector<std::string> texts;
};

struct Replies : qmd_test::Recorder<Reply> {
    static Replies& get() {
        static Replies replies;
        return replies;
    }

    static void on_create(const _AsyncResult* result, unsigned long handle) {
        get().add({"create", result->user_data, result->error_code, result->second_code, handle, {}, {}});
    }
    static void on_control(const _AsyncResult* result) {
        get().add({"control", result->user_data, result->error_code, result->second_code, 0, {}, {}});
    }
    static void on_tasks_info(const _AsyncResult* result, const _st_TaskInfo* infos, int count) {
        Reply reply{"tasks_info", result->user_data, result->error_code, result->second_code, 0, {}, {}};
        for (int i = 0; i < count; ++i) {
            reply.records.push_back(infos[i]);
            // The copied record still holds the caller's text pointer, so the characters are
            // copied here, at the same index; a null cannot construct a std::string and becomes
            // "(null)".
            reply.texts.push_back(infos[i].text ? infos[i].text : "(null)");
        }
        get().add(std::move(reply));
    }
};

inline void* user(intptr_t value) {
    return reinterpret_cast<void*>(value);
}

}  // namespace qmd_hosting_test
