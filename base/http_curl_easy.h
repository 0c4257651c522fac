// One reusable HTTP(S) transfer: a libcurl easy handle and the state of the
// transfer it currently carries.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <curl/curl.h>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "base/http_curl_cmd.h"
#include "base/http_curl_define.h"

namespace com::pluginsystem::base::http {

enum CurlEasyState {
    CurlEasyState_Reset = 0,
    CurlEasyState_Start = 1,
    CurlEasyState_Complete = 2,
};

class HttpCurlEasy {
public:
    // The most response headers kept per transfer (the first 101 names).
    static constexpr size_t kMaxStoredHeaders = 100;
    static constexpr size_t kDefaultMaxBodySize = 64u * 1024 * 1024;
    // The header lines of one response that are logged (debug and discard
    // lines, refused cookies); the rest get one line with their count.
    static constexpr size_t kLoggedHeaderLines = 200;

    explicit HttpCurlEasy(const HttpCurlCallbacks& callbacks);
    ~HttpCurlEasy();
    HttpCurlEasy(const HttpCurlEasy&) = delete;
    HttpCurlEasy& operator=(const HttpCurlEasy&) = delete;

    void set_trans_task_cmd(boost::shared_ptr<AddTransTaskCmd> cmd);
    void set_curl_easy_state(int state);
    CURL* get_curl();
    int64_t get_last_active_time() const { return _last_active_time; }
    void set_network_code(int code);
    void set_removed();
    int set_resolve(curl_slist* list);
    void clear_resolve();
    int get_header_value(const std::string& name, std::string& value);
    int get_info_string(int info, std::string& value);

    // The most bytes a body kept in memory (and its inflated copy) may hold:
    // the loop's cap, or the transfer's own when that is lower.
    void set_max_body_size(size_t size);
    size_t get_max_body_size() const;
    const HttpCurlCallbacks& get_callbacks() const { return _callbacks; }
    int get_state() const { return _state; }

    static size_t cb_trans_write(char* data, size_t size, size_t count, void* user);
    static size_t cb_trans_read(char* buffer, size_t size, size_t count, void* user);
    static size_t cb_trans_header_write(char* line, size_t size, size_t count, void* user);
    static int cb_trans_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                                 curl_off_t ulnow);
    static int cb_trans_debug(CURL* curl, curl_infotype type, char* data, size_t size, void* user);

private:
    void touch();
    int cookie_for_log();
    void apply_reset_options();
    void set_failed_local_code(int code);
    int trans_body_write(const char* data, size_t n);
    int trans_body_write_memory(const char* data, size_t n);
    int trans_body_write_download_to_file(const char* data, size_t n);
    int prepare_file_body(AddTransTaskDownloadToFileCmd* file_cmd);
    void drop_body();
    void log_debug_info(int type, const char* data, size_t size);
    // A status line: a new response with a header map of its own.
    void start_response();
    void log_unlogged_header_lines();
    void complete();

    HttpCurlCallbacks _callbacks;
    CURL* _curl = nullptr;
    int64_t _last_active_time = 0;
    boost::shared_ptr<AddTransTaskCmd> _cmd;
    int _state = CurlEasyState_Reset;
    char _error_buffer[CURL_ERROR_SIZE];
    curl_slist* _header_list = nullptr;
    curl_slist* _resolve_list = nullptr;
    curl_mime* _form = nullptr;
    bool _removed = false;
    boost::mutex _header_mutex;
    std::map<std::string, std::string> _headers;

    size_t _max_body_size = kDefaultMaxBodySize;
    // Of the response in progress (reset by every status line).
    int64_t _content_length = -1;
    size_t _response_header_lines = 0;
    size_t _unlogged_header_lines = 0;
    size_t _debug_header_lines = 0;
    int64_t _content_range_first = -1;
    bool _file_body_started = false;
};

// Inflates a gzip body into a new block from the handle's alloc_memory: 0,
// 6 without body, 1 without a result block, HttpLocal_Body_Too_Large when
// the inflated body passes the handle's cap.
int ungzip(HttpCurlEasy* easy, boost::shared_ptr<HttpMemoryBlock> body, boost::shared_ptr<HttpMemoryBlock>& result);
// The same for a "deflate" body (zlib or raw deflate).
int undeflate(HttpCurlEasy* easy, boost::shared_ptr<HttpMemoryBlock> body, boost::shared_ptr<HttpMemoryBlock>& result);

}  // namespace com::pluginsystem::base::http
