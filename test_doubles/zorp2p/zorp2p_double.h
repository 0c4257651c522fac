#pragma once

// What the stand-in P2P kernel does, for the tests that drive it.
//
// Every exported call appends one line to the file named by the environment
// variable below (when set): the function name, then "key=value" fields.
//
// Behaviour is chosen by the request's own arguments, scripts in the
// doubles' one language ("key=value;flag;...", see double_support.h):
// - "zorp2p_init_ex": a configuration text containing "fail" returns 1000
//   (failure; the host hands over its cache path, which a test can name
//   so); a script entry "unit=N" makes later "zorp2p_unit" calls return N,
//   "delay=N" makes "zorp2p_unit", "get_sdk_version" and "GetSpeedLimit"
//   take N ms, "ignore_term" makes the host process ignore SIGTERM, "fork"
//   forks a child of the host that ignores SIGTERM and runs on (journalled
//   "forked pid=N"), and "signal=N" / "exit=N" then end the host process by
//   signal N / with code N.
// - "create_download_task": text_4 is a script that also governs every
//   later call on the new task:
//     "thread" (default)  callback from the kernel's own worker thread
//     "sync"              callback inside the call, on the caller's thread
//     "never"             no callback at all
//     "error=N"           callbacks carry error code N
//     "second=N"          callbacks carry second code N (default 0)
//     "empty"             task-information callbacks carry no records
//     "slow=N"            the creation call itself takes N ms before it returns
//   The new task's handle is 100 + the number of tasks created so far.
// - "control_task" and "get_download_tasks_info" on an unknown handle call
//   back from the worker thread with error code -3.
// - "get_download_tasks_info" reads exactly `count` handles and answers one
//   record per handle (see the record fields below).
// - "GetSpeedLimit" returns the last value set with "SetParamInfo" key 7.

namespace zorp2p_double {

constexpr const char* kJournalVariable = "ZORP2P_DOUBLE_JOURNAL";
constexpr unsigned long kFirstTaskHandle = 101;
constexpr int kUnknownHandleError = -3;
constexpr const char* kVersion = "zorp2p-double 1.0.7";

// One task record: error code = the task's error, value_1 = handle,
// value_2 = index in the request, value64_1 = handle * 10, value64_2 = the
// creation value, value64_3 = 77 (unread by the host), value_3 = -1,
// value_4 = last operation applied (-1 none), text = the creation's text_1,
// value_5 = 99 (unread by the host).
constexpr long long kUnreadValue64 = 77;
constexpr int kUnreadValue = 99;

}  // namespace zorp2p_double
