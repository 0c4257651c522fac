#pragma once

/* Types shared by both deliverables and by the C interface; C (C99 and later) or C++. */

/* In C++ the enums take int as their fixed type, so any int level or code
   converts to them safely. */
#ifdef __cplusplus
#define QMD_ENUM_BASE : int
#else
#define QMD_ENUM_BASE
#endif

typedef enum PluginSDKCode QMD_ENUM_BASE {
    PluginSDK_Succeed = 0,
    PluginSDK_Error_Failed = 1,
    PluginSDK_Error_State = 2,
    PluginSDK_Error_Database = 3,
    PluginSDK_Error_Not_Init = 4,
    PluginSDK_Error_Null_Pointer = 5,
    PluginSDK_Error_Param = 6,
    PluginSDK_Error_Param_Parse = 7,
    PluginSDK_Error_Process = 8,
    PluginSDK_Error_Load_Library = 9,
    PluginSDK_Error_Library_Not_Registered = 10,
    PluginSDK_Error_Proc_Not_Found = 11,
    PluginSDK_Error_Plugin_Unavailable = 1000
} PluginSDKCode;

typedef enum PluginSDKLogClass QMD_ENUM_BASE {
    PluginSDKLog_Info = 16,
    PluginSDKLog_Detail = 32,
    PluginSDKLog_Warning = 48,
    PluginSDKLog_Error = 64
} PluginSDKLogClass;

/* Plugin kinds and library ids: the same numbers key both factory registries. */
typedef enum PluginSDKLibraryId QMD_ENUM_BASE {
    Library_Id_Video_Player = 3,
    Library_Id_Zorp2p = 1000,
    Library_Id_Quillon = 1001,
    Library_Id_Ai_Engine = 1003,
    Library_Id_Asr = 1004
} PluginSDKLibraryId;

/* The text is NUL-terminated and valid only during the call; the int is its byte length. */
typedef void (*PluginSDKLogCallback)(PluginSDKLogClass level, const char* text, int length);
typedef void (*PluginSDKStatisticCallback)(PluginSDKLogClass level, const char* text1, int length1, const char* text2,
                                           int length2, const char* text3, int length3);

/* Client events: the data is valid only during the call; the int is its byte length. */
typedef void (*PluginSDKEventCallback)(int type, const char* data, int length);

typedef enum PluginSDKEvent QMD_ENUM_BASE {
    PluginSDKEvent_Config_Updated = 0, /* empty data */
    PluginSDKEvent_Plugin_Unloaded = 1 /* {"id":"<plugin id>"} and a line feed */
} PluginSDKEvent;
