#pragma once

/* C or C++.
 *
 * The P2P kernel library's C records and functions, as the host and the SDK
 * exchange them with it. The layouts are fixed by the kernel's binary
 * interface: the asserts below guard every offset the host reads or writes. */

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A task to create: the kernel's four texts, number and two flags, which
 * reach its create_download_task unchanged (their meaning is the kernel's).
 * The SDK copies them before the call returns. */
typedef struct _st_P2P_CreateInfo {
    const char* text_1; /* first text; none of the four may be null, "" is allowed */
    const char* text_2; /* second text; the host's log names the task by it */
    const char* text_3; /* third text */
    const char* text_4; /* fourth text */
    uint64_t value;     /* the number, unchanged */
    bool flag_1;        /* first flag, unchanged */
    bool flag_2;        /* second flag, unchanged */
} _st_P2P_CreateInfo;

/* A file for rapid upload: the texts travel as UTF-8 and reach the kernel as
 * wide texts again. */
typedef struct _st_RapidUpload_Info {
    const wchar_t* text_1; /* first text, not null */
    const wchar_t* text_2; /* second text, not null */
    int64_t value;         /* the number, unchanged */
} _st_RapidUpload_Info;

/* The answer to one request, valid during the callback only. */
typedef struct _AsyncResult {
    void* user_data;     /* the pointer given with the request */
    int32_t error_code;  /* 0 done; -1 unknown error (also any kernel code outside -4..0); -2 bad
                            parameter; -3 unknown task handle; -4 not running: the host's pipe was
                            lost before the answer (task handle 0, no records) */
    int32_t second_code; /* the kernel's second code, unchanged; 0 with -4 */
} _AsyncResult;

/* One task's record as the client receives it (the kernel's meanings; valid
 * during the callback only). 64 bytes, 4-byte packing: the 64-bit fields sit
 * on 4-byte boundaries. */
#pragma pack(push, 4)
typedef struct _st_TaskInfo {
    int32_t error_code; /* the task's code, as _AsyncResult.error_code (outside -4..0: -1) */
    int32_t value_1;    /* unchanged */
    int32_t value_2;    /* unchanged */
    int64_t value64_1;  /* unchanged */
    int64_t value64_2;  /* unchanged */
    int64_t value64_3;  /* not carried: always 0 */
    int64_t value_3;    /* the low 32 bits of the kernel's value, sign-extended */
    int64_t value_4;    /* the low 32 bits of the kernel's value, sign-extended */
    const char* text;   /* the kernel's text, "" when it gave none */
    int32_t value_5;    /* not the kernel's field: the answer's second code */
} _st_TaskInfo;
#pragma pack(pop)

typedef enum eTaskOperation {
    eTask_Start = 0,
    eTask_Pause = 1,
    eTask_Delete = 2,
    eTask_DeleteAndFiles = 3
} eTaskOperation;

typedef void (*zorp2p_create_task_callback)(const _AsyncResult* result, unsigned long task_handle);
typedef void (*zorp2p_task_operation_callback)(const _AsyncResult* result);
typedef void (*zorp2p_task_info_callback)(const _AsyncResult* result, const _st_TaskInfo* infos, int count);

/* The kernel's functions, resolved by these names. */
typedef int (*zorp2p_init_ex_func)(int kind, int reserved, const char* config);
typedef int (*zorp2p_unit_func)(void);
typedef const char* (*get_sdk_version_func)(void);
typedef void (*create_download_task_func)(const _st_P2P_CreateInfo* info, zorp2p_create_task_callback callback,
                                          void* user_data);
typedef void (*control_task_func)(unsigned long task_handle, eTaskOperation operation,
                                  zorp2p_task_operation_callback callback, void* user_data);
typedef void (*set_task_param_func)(unsigned long task_handle, int key, const char* value);
typedef void (*get_download_tasks_info_func)(const unsigned long* task_handles, int count,
                                             zorp2p_task_info_callback callback, void* user_data);
typedef void (*add_rapid_upload_file_func)(const _st_RapidUpload_Info* info);
typedef void (*SetTrySpeedup_func)(bool enable);
typedef unsigned int (*GetSpeedLimit_func)(void);
typedef void (*SetParamInfo_func)(int key, const char* value);

/* "zorp2p_init_ex" reports failure with this value; any other is success. */
#define ZORP2P_INIT_FAILED 1000
/* Parameter key of the speed limit. */
#define ZORP2P_PARAM_SPEED_LIMIT 7

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define ZORP2P_LAYOUT_ASSERT(cond) static_assert(cond, #cond)
#else
#define ZORP2P_LAYOUT_ASSERT(cond) _Static_assert(cond, #cond)
#endif

ZORP2P_LAYOUT_ASSERT(sizeof(void*) == 8 && sizeof(unsigned long) == 8 && sizeof(wchar_t) == 4);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_P2P_CreateInfo, text_1) == 0);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_P2P_CreateInfo, text_2) == 8);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_P2P_CreateInfo, text_3) == 16);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_P2P_CreateInfo, text_4) == 24);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_P2P_CreateInfo, value) == 32);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_P2P_CreateInfo, flag_1) == 40);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_P2P_CreateInfo, flag_2) == 41);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_RapidUpload_Info, text_1) == 0);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_RapidUpload_Info, text_2) == 8);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_RapidUpload_Info, value) == 16);
ZORP2P_LAYOUT_ASSERT(offsetof(_AsyncResult, user_data) == 0);
ZORP2P_LAYOUT_ASSERT(offsetof(_AsyncResult, error_code) == 8);
ZORP2P_LAYOUT_ASSERT(offsetof(_AsyncResult, second_code) == 12);
ZORP2P_LAYOUT_ASSERT(sizeof(_st_TaskInfo) == 64);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_TaskInfo, error_code) == 0);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_TaskInfo, value_1) == 4);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_TaskInfo, value_2) == 8);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_TaskInfo, value64_1) == 12);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_TaskInfo, value64_2) == 20);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_TaskInfo, value64_3) == 28);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_TaskInfo, value_3) == 36);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_TaskInfo, value_4) == 44);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_TaskInfo, text) == 52);
ZORP2P_LAYOUT_ASSERT(offsetof(_st_TaskInfo, value_5) == 60);
ZORP2P_LAYOUT_ASSERT(sizeof(eTaskOperation) == sizeof(int));

#undef ZORP2P_LAYOUT_ASSERT
