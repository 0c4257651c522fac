// Types shared by the HTTP engine, its command family and the curl loop.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "base/plugin_sdk_define.h"

namespace com::pluginsystem::base::http {

class HttpMemoryBlock;

enum HttpTaskResult : int32_t {
    HttpTask_Succeed = 0,
    HttpTask_Failed = 1,
    HttpTask_Removed = 2,
};

// Codes of the transfer layer, reported as a completion's local code.
enum HttpLocalCode : int32_t {
    HttpLocal_Loop_Refused = 5,
    HttpLocal_Write_File_Fail = 1000011,
    HttpLocal_Rename_File_Fail = 1000022,
    HttpLocal_Open_File_Fail = 1000025,
    // A body kept in memory (or its inflated copy) would pass the loop's cap.
    HttpLocal_Body_Too_Large = 1000031,
};

// What a request's caller gives to every add operation.
struct HttpTaskCallbacks {
    boost::function<PluginSDKCode(int cookie)> on_start;
    boost::function<PluginSDKCode(int cookie, int http_code, std::map<std::string, std::string>& headers)> on_header;
    boost::function<PluginSDKCode(int cookie, std::string text)> on_message;
    boost::function<PluginSDKCode(int cookie, HttpTaskResult result, int http_code, int network_code, int local_code,
                                  std::string body)>
        on_complete;
    boost::function<PluginSDKCode(int cookie, boost::shared_ptr<HttpMemoryBlock>& chunk)> on_read_form_data;
};

// The engine's handlers, copied into every loop and every transfer handle.
struct HttpCurlCallbacks {
    boost::function<PluginSDKCode(int cookie)> on_start;
    boost::function<PluginSDKCode(int cookie, int http_code, std::map<std::string, std::string>& headers)> on_header;
    boost::function<PluginSDKCode(int cookie, std::string text)> on_message;
    boost::function<PluginSDKCode(int cookie, HttpTaskResult result, int http_code, int network_code, int local_code,
                                  boost::shared_ptr<HttpMemoryBlock> body)>
        on_complete;
    boost::function<PluginSDKCode(unsigned size, boost::shared_ptr<HttpMemoryBlock>& out)> alloc_memory;
    boost::function<PluginSDKCode(unsigned size)> free_memory;
    boost::function<int()> get_debug_level;
    // The URL that answered, the header's value, and whether a refusal
    // stays out of the log (the response has used its share of lines).
    boost::function<PluginSDKCode(std::string url, std::string line, bool quiet)> on_set_cookie;
};

}  // namespace com::pluginsystem::base::http
