/*
 * Drives one libcurl easy handle through a series of transfer commands, one at a time. A command
 * is installed and turned into curl options, libcurl's callbacks then write codes, headers and
 * body bytes into that same command, and completion settles the file, decodes the body and hands
 * the outcome to the engine's handlers. The command is the shared state: the status code stored by
 * the header callback decides where the body callback puts its bytes, and the first local code
 * recorded can fail the transfer later. The network code has to be set before the Complete state,
 * because completion acts on the result it leaves. Reset then detaches the command, so the handle
 * can take another one.
 */
#include "base/http_curl_easy.h"

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>

#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/http_cookie.h"
#include "base/http_curl_text.h"
#include "base/http_gzip.h"
#include "base/internal_log.h"
#include "base/platform_api_linux.h"
#include "base/text_util.h"
#include "base/util.h"

namespace com::pluginsystem::base::http {

namespace {
constexpr const char* kSource = "base/http_curl_easy";
// Bodies stay well inside the 32-bit sizes of memory blocks.
constexpr size_t kLargestBodySize = 0x7FFF0000u;
// Serves both the first request and, for a transfer that starts on http, its redirects.
constexpr char kAllProtocols[] = "http,https";

// The option goes through C varargs, where nothing converts the value: T has to be the exact type
// libcurl reads, hence the 1L literals and the typed null pointers at the calls. A failure is
// reported with the caller's line and the code carries on.
template <typename T>
void set_option(CURL* curl, CURLoption option, T value, int line) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK) assert_fail(kSource, line);
}

// libcurl's header lines are not null-terminated, so the size is checked before five bytes are
// compared.
bool is_status_line(const char* line, size_t size) {
    return size >= 5 && std::memcmp(line, "HTTP/", 5) == 0;
}

// A bare line feed counts too, since some servers end their lines without a carriage return.
bool is_end_of_headers(const char* line, size_t size) {
    return (size == 2 && line[0] == '\r' && line[1] == '\n') || (size == 1 && line[0] == '\n');
}

bool starts_with_https(const std::string& url) {
    static const char kScheme[] = "https://";
    if (url.size() < sizeof kScheme - 1) return false;
    for (size_t i = 0; i + 1 < sizeof kScheme; ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    }
    return true;
}
}  // namespace

// Sets the options that last for the life of the handle; apply_reset_options undoes options that
// belong to a command. Without a handle the object still exists, and the methods that need one
// check _curl themselves.
HttpCurlEasy::HttpCurlEasy(const HttpCurlCallbacks& callbacks) : _callbacks(callbacks) {
    _error_buffer[0] = '\0';
    _curl = curl_easy_init();
    if (_curl) {
        set_option(_curl, CURLOPT_ERRORBUFFER, _error_buffer, __LINE__);
        set_option(_curl, CURLOPT_FOLLOWLOCATION, 1L, __LINE__);
        set_option(_curl, CURLOPT_MAXREDIRS, 128L, __LINE__);
        // libcurl skips the progress callback unless this is 0, and that callback is how a removed
        // transfer gets stopped.
        set_option(_curl, CURLOPT_NOPROGRESS, 0L, __LINE__);
        set_option(_curl, CURLOPT_XFERINFOFUNCTION, &HttpCurlEasy::cb_trans_progress, __LINE__);
        set_option(_curl, CURLOPT_XFERINFODATA, this, __LINE__);
        set_option(_curl, CURLOPT_HEADERFUNCTION, &HttpCurlEasy::cb_trans_header_write, __LINE__);
        set_option(_curl, CURLOPT_HEADERDATA, this, __LINE__);
        set_option(_curl, CURLOPT_WRITEFUNCTION, &HttpCurlEasy::cb_trans_write, __LINE__);
        set_option(_curl, CURLOPT_WRITEDATA, this, __LINE__);
        set_option(_curl, CURLOPT_READFUNCTION, &HttpCurlEasy::cb_trans_read, __LINE__);
        set_option(_curl, CURLOPT_READDATA, this, __LINE__);
        // Only http and https, and the peer is always verified against our
        // own bundle; Debian's libcurl would otherwise add every system CA
        // through its built-in CA path.
        set_option(_curl, CURLOPT_PROTOCOLS_STR, kAllProtocols, __LINE__);
        set_option(_curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllProtocols, __LINE__);
        set_option(_curl, CURLOPT_SSL_VERIFYPEER, 1L, __LINE__);
        set_option(_curl, CURLOPT_SSL_VERIFYHOST, 2L, __LINE__);
        set_option(_curl, CURLOPT_CAPATH, static_cast<char*>(nullptr), __LINE__);
        // libcurl copies string options, so this local string may go away after the call.
        const std::string ca_file = platform::get_res_file_path() + "cacert.pem";
        if (curl_easy_setopt(_curl, CURLOPT_CAINFO, ca_file.c_str()) != CURLE_OK)
            internal_log(PluginSDKLog_Error, "set CURLOPT_CAINFO error ");
    } else {
        assert_fail(kSource, __LINE__);
    }
    // Tracing is decided once, here: a handle built at level 0 has no debug callback, and raising
    // the level later does not add one. Lowering it does take effect, because cb_trans_debug asks
    // for the level again at each call.
    if (_curl && _callbacks.get_debug_level() > 0) {
        set_option(_curl, CURLOPT_DEBUGFUNCTION, &HttpCurlEasy::cb_trans_debug, __LINE__);
        set_option(_curl, CURLOPT_DEBUGDATA, this, __LINE__);
        set_option(_curl, CURLOPT_VERBOSE, 1L, __LINE__);
    }
    if (_curl) {
        // This sets the lowest version accepted; a later TLS version may still be negotiated.
        set_option(_curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), __LINE__);
        set_option(_curl, CURLOPT_BUFFERSIZE, 65536L, __LINE__);
        // Keeps libcurl from using signals for its timeouts, which would act on the whole process
        // and is unfit for a program with several threads.
        set_option(_curl, CURLOPT_NOSIGNAL, 1L, __LINE__);
    }
    touch();
}

// The handle goes first, because it holds plain pointers to the header list, the resolve list and
// the form, which it does not own.
HttpCurlEasy::~HttpCurlEasy() {
    if (_curl) curl_easy_cleanup(_curl);
    if (_header_list) curl_slist_free_all(_header_list);
    if (_resolve_list) curl_slist_free_all(_resolve_list);
    if (_form) curl_mime_free(_form);
    _cmd.reset();
    boost::lock_guard<boost::mutex> lock(_header_mutex);
    _headers.clear();
}

// Stamps the time of the last activity. The progress callback calls this too, and libcurl runs
// that callback even while no bytes move, so the stamp also advances during a stall.
void HttpCurlEasy::touch() {
    _last_active_time = platform::get_tick_count();
}

CURL* HttpCurlEasy::get_curl() {
    touch();
    return _curl;
}

// For places where a command is expected: its absence is asserted and logged as -1.
int HttpCurlEasy::cookie_for_log() {
    if (_cmd) return _cmd->_cookie;
    assert_fail(kSource, __LINE__);
    return -1;
}

// The clamp lets later code cast body sizes to unsigned without loss: a request for 0xC0000000
// bytes becomes 0x7FFF0000.
void HttpCurlEasy::set_max_body_size(size_t size) {
    _max_body_size = std::min(size, kLargestBodySize);
}

// A command can lower the loop's cap but not raise it. With a loop cap of 1000, a command asking
// for 200 gets 200, one asking for 5000 gets 1000, and 0 gives 1000.
size_t HttpCurlEasy::get_max_body_size() const {
    if (_cmd && _cmd->_max_body_size != 0) return std::min(_cmd->_max_body_size, _max_body_size);
    return _max_body_size;
}

// The first failure wins, so the code reported names the cause and not what followed from it. The
// result is left alone here; set_network_code or the caller changes it.
void HttpCurlEasy::set_failed_local_code(int code) {
    if (_cmd && _cmd->_local_code == 0) _cmd->_local_code = code;
}

// Puts the handle back to a plain GET without URL, cookies, headers, range or body. HTTPGET comes
// after the form and post options because setting those also changes the request method, and the
// last call decides it.
void HttpCurlEasy::apply_reset_options() {
    if (!_curl) return;
    set_option(_curl, CURLOPT_URL, static_cast<char*>(nullptr), __LINE__);
    set_option(_curl, CURLOPT_COOKIELIST, "ALL", __LINE__);
    set_option(_curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr), __LINE__);
    set_option(_curl, CURLOPT_RANGE, static_cast<char*>(nullptr), __LINE__);
    set_option(_curl, CURLOPT_MIMEPOST, static_cast<curl_mime*>(nullptr), __LINE__);
    set_option(_curl, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr), __LINE__);
    set_option(_curl, CURLOPT_POSTFIELDSIZE, -1L, __LINE__);
    set_option(_curl, CURLOPT_POST, 0L, __LINE__);
    set_option(_curl, CURLOPT_HTTPGET, 1L, __LINE__);
    set_option(_curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllProtocols, __LINE__);
}

// Replaces the current command and translates the new one into curl options; a null command just
// resets the handle. The earlier command's posted block is accounted for first, then the counters
// of a response start over, then the options are set.
void HttpCurlEasy::set_trans_task_cmd(boost::shared_ptr<AddTransTaskCmd> cmd) {
    touch();
    unsigned post_capacity = 0;
    // The capacity has to be read while the command still holds the block. free_memory takes a
    // size and not a block, so it is told after the reference has been dropped.
    if (_cmd && _cmd->get_type() == 2) {
        AddTransTaskUploadMemoryCmd* upload = static_cast<AddTransTaskUploadMemoryCmd*>(_cmd.get());
        if (upload->_post_data)
            upload->_post_data->get_capacity(&post_capacity);
        else
            assert_fail(kSource, __LINE__);
    }
    _cmd.reset();
    if (post_capacity != 0) {
        if (_callbacks.free_memory)
            _callbacks.free_memory(post_capacity);
        else
            assert_fail(kSource, __LINE__);
    }
    _cmd = cmd;
    // -1 stands for "not announced", since 0 is a real value for both a length and a range start.
    _content_length = -1;
    _content_range_first = -1;
    _file_body_started = false;
    _response_header_lines = 0;
    _unlogged_header_lines = 0;
    _debug_header_lines = 0;
    if (!_cmd) {
        apply_reset_options();
        return;
    }
    // The command stays installed even without a handle, so complete can still report it.
    if (!_curl) return;

    if (_cmd->_connect_timeout > 0)
        set_option(_curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(_cmd->_connect_timeout), __LINE__);
    if (_cmd->_timeout > 0) set_option(_curl, CURLOPT_TIMEOUT, static_cast<long>(_cmd->_timeout), __LINE__);
    set_option(_curl, CURLOPT_URL, _cmd->_url.c_str(), __LINE__);
    // A transfer that starts on https never continues in clear text.
    set_option(_curl, CURLOPT_REDIR_PROTOCOLS_STR, starts_with_https(_cmd->_url) ? "https" : kAllProtocols, __LINE__);

    if (_header_list) curl_slist_free_all(_header_list);
    // A name with nothing after the colon removes that header from the request. Without it libcurl
    // may announce an upload with "Expect: 100-continue" and wait for the server's go-ahead before
    // it sends the body.
    _header_list = curl_slist_append(nullptr, "Expect:");
    for (const std::string& header : _cmd->_headers) {
        if (!_header_list) break;
        // On failure curl_slist_append returns null and leaves the old list as it was. The result
        // is therefore kept apart until it is known to be good, or the list built so far would be
        // lost.
        curl_slist* grown = curl_slist_append(_header_list, header.c_str());
        if (!grown) {
            assert_fail(kSource, __LINE__);
            break;
        }
        _header_list = grown;
    }
    // The cookies go as a header of this request alone: libcurl leaves a
    // Cookie header out on a redirect to another host, port or scheme.
    const std::string cookies = cookie_header_value(_cmd->_cookies, _cmd->_url, std::time(nullptr));
    if (_header_list && !cookies.empty()) {
        // The list takes its own copy of the text, so the temporary string is enough.
        curl_slist* grown = curl_slist_append(_header_list, ("Cookie: " + cookies).c_str());
        if (grown)
            _header_list = grown;
        else
            assert_fail(kSource, __LINE__);
    }
    if (!_header_list) assert_fail(kSource, __LINE__);
    // libcurl keeps the pointer and not a copy, so the list has to live in _header_list for as
    // long as the option is set.
    set_option(_curl, CURLOPT_HTTPHEADER, _header_list, __LINE__);

    // The type number stands in for a run-time type check: each case casts to the class whose
    // get_type returns that number, so a new command class needs a number of its own and a case
    // here. Type 1 adds nothing to the plain GET.
    switch (_cmd->get_type()) {
        case 1:
            break;
        case 2: {
            AddTransTaskUploadMemoryCmd* upload = static_cast<AddTransTaskUploadMemoryCmd*>(_cmd.get());
            if (!upload->_post_data) {
                assert_fail(kSource, __LINE__);
                break;
            }
            // POSTFIELDS is not copied by libcurl: the bytes are read straight from the block,
            // which the command must keep unchanged until the transfer is over. The explicit size
            // lets the body contain zero bytes, which would otherwise end it.
            char* read = nullptr;
            unsigned size = 0;
            upload->_post_data->get_read_pos(&read);
            upload->_post_data->get_data_size(&size);
            set_option(_curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(size), __LINE__);
            set_option(_curl, CURLOPT_POSTFIELDS, read, __LINE__);
            break;
        }
        case 3: {
            AddTransTaskUploadFormFromCallbackCmd* form =
                static_cast<AddTransTaskUploadFormFromCallbackCmd*>(_cmd.get());
            // Reset frees the form, so one still present means a form command was installed
            // without a reset in between.
            if (_form) {
                assert_fail(kSource, __LINE__);
                curl_mime_free(_form);
            }
            // The form has a single part, whose bytes are pulled through cb_trans_read while the
            // request is being sent. Its length is announced in advance, so the callback has to
            // deliver exactly that many. No seek function is given, so libcurl cannot rewind the
            // part to send it a second time.
            _form = curl_mime_init(_curl);
            curl_mimepart* part = _form ? curl_mime_addpart(_form) : nullptr;
            if (!part || curl_mime_name(part, "filename") != CURLE_OK || curl_mime_filename(part, "name") != CURLE_OK ||
                curl_mime_type(part, "application/octet-stream") != CURLE_OK ||
                curl_mime_data_cb(part, static_cast<curl_off_t>(form->_len_form_data), &HttpCurlEasy::cb_trans_read,
                                  nullptr, nullptr, this) != CURLE_OK) {
                assert_fail(kSource, __LINE__);
            }
            set_option(_curl, CURLOPT_MIMEPOST, _form, __LINE__);
            break;
        }
        case 4:
            // The return value is not needed here: a failure is recorded as the local code, and
            // set_network_code turns that into a failed result.
            prepare_file_body(static_cast<AddTransTaskDownloadToFileCmd*>(_cmd.get()));
            break;
        default:
            assert_fail(kSource, __LINE__);
            break;
    }
}

// Makes the file exactly range_start bytes long and asks the server for the rest. With 1000, the
// file is cut to 1000 bytes, writing goes on at offset 1000 and the request carries the range
// "1000-". With 0 the file is emptied and no range is sent. Cutting matters because older bytes
// past that point could outlast a shorter download.
int HttpCurlEasy::prepare_file_body(AddTransTaskDownloadToFileCmd* file_cmd) {
    const int64_t range_start = file_cmd->_range_start;
    if (file_cmd->_file.open(file_cmd->_path, range_start) != 0) {
        set_failed_local_code(HttpLocal_Open_File_Fail);
        internal_log(PluginSDKLog_Error, "set_trans_task_cmd cookie= %d open file fail[%s]", file_cmd->_cookie,
                     file_cmd->_path.c_str());
        return 1;
    }
    if (file_cmd->_file.resize(range_start) != 0 || file_cmd->_file.seek(range_start) != 0) {
        set_failed_local_code(HttpLocal_Open_File_Fail);
        internal_log(PluginSDKLog_Error, "set_trans_task_cmd cookie= %d resize or seek file fail[%s]",
                     file_cmd->_cookie, file_cmd->_path.c_str());
        return 1;
    }
    if (range_start > 0) {
        // Room enough: the largest 64-bit value has 19 digits, plus the dash and the terminating
        // zero. libcurl copies the text, so a local buffer will do.
        char range[32];
        std::snprintf(range, sizeof range, "%" PRId64 "-", range_start);
        set_option(_curl, CURLOPT_RANGE, range, __LINE__);
    }
    return 0;
}

// Moves the handle between its phases and does the work of each. An unknown state is asserted and
// leaves _state unchanged.
void HttpCurlEasy::set_curl_easy_state(int state) {
    touch();
    switch (state) {
        case CurlEasyState_Reset:
            _state = state;
            // Comes before the list and the form are freed, since it makes the handle let go of
            // both pointers.
            set_trans_task_cmd(boost::shared_ptr<AddTransTaskCmd>());
            _error_buffer[0] = '\0';
            if (_header_list) {
                curl_slist_free_all(_header_list);
                _header_list = nullptr;
            }
            if (_form) {
                curl_mime_free(_form);
                _form = nullptr;
            }
            {
                boost::lock_guard<boost::mutex> lock(_header_mutex);
                _headers.clear();
            }
            // Left set, this flag would make the progress callback abort the next transfer.
            _removed = false;
            break;
        case CurlEasyState_Start:
            _state = state;
            if (!_cmd || !_callbacks.on_start) {
                assert_fail(kSource, __LINE__);
                break;
            }
            _callbacks.on_start(_cmd->_cookie);
            break;
        case CurlEasyState_Complete:
            _state = state;
            complete();
            break;
        default:
            assert_fail(kSource, __LINE__);
            break;
    }
}

// Finishes the transfer in a fixed order: the file is settled, then the body is decoded, then the
// handler is told. Both earlier steps can still turn a success into a failure, so reporting has to
// come last.
void HttpCurlEasy::complete() {
    if (!_cmd || !_callbacks.on_complete) {
        assert_fail(kSource, __LINE__);
        return;
    }
    // Headers cut off before their end (libcurl's cap) still get their count.
    log_unlogged_header_lines();
    const int cookie = _cmd->_cookie;
    if (_cmd->get_type() == 4) {
        AddTransTaskDownloadToFileCmd* file_cmd = static_cast<AddTransTaskDownloadToFileCmd*>(_cmd.get());
        if (_cmd->_result != HttpTask_Succeed) {
            // Covers removed transfers as well as failed ones. What commit returns is not looked
            // at, since the result is already other than a success.
            if (file_cmd->_keep_partial)
                file_cmd->_file.commit(true);
            else
                file_cmd->_file.rollback();
        } else if (file_cmd->_file.commit(true) != 0) {
            // The bytes are not where the caller looks for them.
            set_failed_local_code(HttpLocal_Rename_File_Fail);
            _cmd->_result = HttpTask_Failed;
            internal_log(PluginSDKLog_Error, "set_curl_easy_state cookie= %d reanme file fail[%s]", cookie,
                         file_cmd->_path.c_str());
        }
    }
    // This class does not turn on libcurl's own decoding, so bodies arrive as the server sent them
    // and are inflated here. Without the header, encoding stays empty and the body is passed on as
    // it came.
    std::string encoding;
    const bool gzip = get_header_value("content-encoding", encoding) == 0 && encoding == "gzip";
    if (gzip || encoding == "deflate") {
        boost::shared_ptr<HttpMemoryBlock> inflated;
        const int code = gzip ? ungzip(this, _cmd->_body, inflated) : undeflate(this, _cmd->_body, inflated);
        if (code == HttpLocal_Body_Too_Large) {
            // The compressed body is dropped too, so the handler does not get bytes it would have
            // to recognise as encoded. A result of Removed or Failed is kept; just a success is
            // changed.
            drop_body();
            set_failed_local_code(HttpLocal_Body_Too_Large);
            if (_cmd->_result == HttpTask_Succeed) _cmd->_result = HttpTask_Failed;
        } else if (code == 0 && inflated) {
            // Read before the block is replaced, so the compressed block's size can be given back
            // once the inflated one has taken its place.
            unsigned capacity = 0;
            if (_cmd->_body) _cmd->_body->get_capacity(&capacity);
            _cmd->_body = inflated;
            if (capacity != 0 && _callbacks.free_memory) _callbacks.free_memory(capacity);
        } else {
            internal_log(PluginSDKLog_Error, "cookie=%d, header include content-encoding=%s %s fail", cookie,
                         encoding.c_str(), gzip ? "ungzip" : "inflate");
            assert_fail(kSource, __LINE__);
        }
    }
    _callbacks.on_complete(cookie, static_cast<HttpTaskResult>(_cmd->_result), _cmd->_http_code, _cmd->_network_code,
                           _cmd->_local_code, _cmd->_body);
}

// Decides the result from three sources, and so runs after the last header and before Complete.
// Code 0 with HTTP 200 and no local code stays a success; code 0 with HTTP 404 fails, and so does
// code 0 with HTTP 206 after a file write error. A command already marked Removed keeps that
// result, though its network code is still stored.
void HttpCurlEasy::set_network_code(int code) {
    touch();
    if (!_cmd) {
        assert_fail(kSource, __LINE__);
        return;
    }
    _cmd->_network_code = code;
    if (_cmd->_result != HttpTask_Succeed) return;
    // A transfer-layer failure (file, size cap) fails the transfer whatever
    // libcurl thought of it.
    if (code != CURLE_OK || !is_http_success(_cmd.get()) || _cmd->_local_code != 0) _cmd->_result = HttpTask_Failed;
}

// Stops a running transfer indirectly: the flag makes the next cb_trans_progress return 1, on
// which libcurl gives up the transfer. The result is overwritten whatever it was, so a removal
// wins over an earlier failure.
void HttpCurlEasy::set_removed() {
    touch();
    _removed = true;
    if (!_cmd) {
        assert_fail(kSource, __LINE__);
        return;
    }
    _cmd->_result = HttpTask_Removed;
}

// Takes ownership of the list, with or without a curl handle. A null list is refused and leaves
// the present one in force; use clear_resolve to drop it. libcurl does not copy the list, so it is
// kept here while the option is set.
int HttpCurlEasy::set_resolve(curl_slist* list) {
    if (!list) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    if (_resolve_list) curl_slist_free_all(_resolve_list);
    _resolve_list = list;
    if (_curl) set_option(_curl, CURLOPT_RESOLVE, _resolve_list, __LINE__);
    return PluginSDK_Succeed;
}

// The option is cleared before the list is freed, so the handle is not left with a dead pointer.
// Reset does not touch the list: a pin lasts until this call, another set_resolve or the
// destructor.
void HttpCurlEasy::clear_resolve() {
    if (!_resolve_list) return;
    if (_curl) set_option(_curl, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr), __LINE__);
    curl_slist_free_all(_resolve_list);
    _resolve_list = nullptr;
}

// The lookup key is lowercased because names are stored in lower case, so callers may use either.
// Only headers of the latest response are held. When the name is missing, value is left untouched,
// which complete relies on.
int HttpCurlEasy::get_header_value(const std::string& name, std::string& value) {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key.empty()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    boost::lock_guard<boost::mutex> lock(_header_mutex);
    std::map<std::string, std::string>::const_iterator found = _headers.find(key);
    if (found == _headers.end()) return PluginSDK_Error_Failed;
    value = found->second;
    return PluginSDK_Succeed;
}

int HttpCurlEasy::get_info_string(int info, std::string& value) {
    if (!_curl) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    // An info code carries the type of its answer in its high bits. The check matters because
    // libcurl would otherwise write a number through a pointer meant for a string.
    if ((info & CURLINFO_TYPEMASK) != CURLINFO_STRING) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    char* text = nullptr;
    if (curl_easy_getinfo(_curl, static_cast<CURLINFO>(info), &text) != CURLE_OK || !text) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    // The text belongs to the handle and may change with later calls, so it is copied.
    value = text;
    return PluginSDK_Succeed;
}

// Frees the body and reports its capacity back, which has to be read before the reference goes.
// Without a body it does nothing.
void HttpCurlEasy::drop_body() {
    if (!_cmd || !_cmd->_body) return;
    unsigned capacity = 0;
    _cmd->_body->get_capacity(&capacity);
    _cmd->_body.reset();
    if (capacity != 0 && _callbacks.free_memory) _callbacks.free_memory(capacity);
}

// libcurl takes a return other than the number of bytes offered as a write error and ends the
// transfer, so 0 is how a failure below stops it. For an empty call, 0 is simply the full count.
size_t HttpCurlEasy::cb_trans_write(char* data, size_t size, size_t count, void* user) {
    HttpCurlEasy* easy = static_cast<HttpCurlEasy*>(user);
    if (!easy || !easy->_cmd) {
        assert_fail(kSource, __LINE__);
        return 0;
    }
    easy->touch();
    const size_t n = size * count;
    if (n == 0) return 0;
    return easy->trans_body_write(data, n) == 0 ? n : 0;
}

// Chooses by status before type: the body of a 404 for a file download goes to memory and the file
// gets none of it. The status is in place by now, because headers arrive before the body.
int HttpCurlEasy::trans_body_write(const char* data, size_t n) {
    if (!is_http_success(_cmd.get())) return trans_body_write_memory(data, n);
    switch (_cmd->get_type()) {
        case 4:
            return trans_body_write_download_to_file(data, n);
        case 1:
        case 2:
        case 3:
            return trans_body_write_memory(data, n);
        default:
            assert_fail(kSource, __LINE__);
            return 0;
    }
}

// Appends to the body in memory, creating the block on the first bytes and moving to a larger one
// when it is full. A non-zero return ends the transfer.
int HttpCurlEasy::trans_body_write_memory(const char* data, size_t n) {
    if (!data || n == 0) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    if (!_cmd) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    unsigned used = 0;
    if (_cmd->_body) _cmd->_body->get_data_size(&used);
    const size_t cap = get_max_body_size();
    // Written as a subtraction so that no sum can overflow, and the first test keeps the
    // subtraction from wrapping. With a cap of 100 and 90 bytes held, 10 more fit and 11 do not.
    if (used > cap || n > cap - used) {
        // Never a truncated body reported as success.
        drop_body();
        set_failed_local_code(HttpLocal_Body_Too_Large);
        internal_log(PluginSDKLog_Error, "cookie=%d, memory body over %zu bytes", _cmd->_cookie, cap);
        return PluginSDK_Error_Failed;
    }
    const size_t needed = used + n;
    if (!_cmd->_body) {
        // Sized from Content-Length once, where it is known and within the cap.
        size_t first = n;
        // The announced length is a hint from the server and is ignored above the cap. With a cap
        // of 1000 and a first piece of 400, an announced 800 allocates 800, while 5000 allocates
        // 400.
        if (_content_length > 0 && static_cast<uint64_t>(_content_length) <= cap)
            first = std::max(first, static_cast<size_t>(_content_length));
        boost::shared_ptr<HttpMemoryBlock> block;
        if (_callbacks.alloc_memory(static_cast<unsigned>(first), block) != 0 || !block) {
            assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Failed;
        }
        _cmd->_body = block;
    }
    HttpMemoryBlock* body = _cmd->_body.get();
    unsigned capacity = 0;
    char* buffer = nullptr;
    char* read = nullptr;
    body->get_data_size(&used);
    body->get_capacity(&capacity);
    body->get_buffer(&buffer);
    body->get_read_pos(&read);
    // The growth and copy below take the data to begin at the start of the block, so that capacity
    // minus used is the free room behind it. A block whose read position has moved does not fit
    // that.
    if (capacity < used || read != buffer || !buffer) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    if (needed > capacity) {
        // Doubling at every size keeps the copies and the parked blocks to a
        // small multiple of the body.
        uint64_t grown = std::max<uint64_t>(capacity, 16384);
        while (grown < needed) grown *= 2;
        // Trims the last doubling to the cap. From 16384 with 40000 needed, doubling gives 65536;
        // a cap of 50000 brings that down to 50000. needed is within the cap by now, so the block
        // is still large enough, and 64-bit arithmetic keeps the doubling from wrapping.
        grown = std::min<uint64_t>(grown, std::max<uint64_t>(cap, needed));
        boost::shared_ptr<HttpMemoryBlock> block;
        const int code = _callbacks.alloc_memory(static_cast<unsigned>(grown), block);
        if (code != 0) {
            assert_fail(kSource, __LINE__);
            return code;
        }
        unsigned new_capacity = 0;
        char* new_buffer = nullptr;
        if (!block || block->get_buffer(&new_buffer) != 0 || !new_buffer) {
            assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Null_Pointer;
        }
        block->get_capacity(&new_capacity);
        if (new_capacity < needed) {
            assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Failed;
        }
        // The old block is still held by the command while it is copied. The swap comes after the
        // new block's write position is set, so an error up to there leaves the old body intact.
        std::memcpy(new_buffer, read, used);
        const int moved = block->set_write_pos(new_buffer + used);
        if (moved != 0) {
            assert_fail(kSource, __LINE__);
            return moved;
        }
        _cmd->_body = block;
        _callbacks.free_memory(capacity);
        body = block.get();
        capacity = new_capacity;
    }
    // Asked for again because body may now be the new block. Moving the write position afterwards
    // is what makes the new bytes count as data for the next call.
    char* write = nullptr;
    body->get_write_pos(&write);
    platform::memory_copy(write, capacity - used, data, static_cast<unsigned>(n));
    const int advanced = body->set_write_pos(write + n);
    if (advanced != 0) assert_fail(kSource, __LINE__);
    return advanced;
}

// Writes a successful response's bytes to the download file. Before the first of them it checks
// that the server answered the range that was asked for.
int HttpCurlEasy::trans_body_write_download_to_file(const char* data, size_t n) {
    if (!data || n == 0) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    AddTransTaskDownloadToFileCmd* file_cmd = static_cast<AddTransTaskDownloadToFileCmd*>(_cmd.get());
    // A file whose set-up failed is not this transfer's to touch.
    bool ok = file_cmd->_file.is_open();
    if (ok && !_file_body_started) {
        _file_body_started = true;
        const int64_t range_start = file_cmd->_range_start;
        if (range_start > 0 && _cmd->_http_code == 200) {
            // The server sends the whole resource: start the file over.
            ok = file_cmd->_file.resize(0) == 0 && file_cmd->_file.seek(0) == 0;
        } else if (range_start > 0 && _cmd->_http_code == 206) {
            // A partial answer has to continue exactly where the file was cut. If 1000 was asked,
            // a start of 1000 is accepted, while 500 or a missing Content-Range, which leaves -1,
            // fails: appending those bytes would corrupt the file.
            ok = _content_range_first == range_start;
            if (!ok)
                internal_log(PluginSDKLog_Error, "cookie=%d, content range starts at %" PRId64 ", asked %" PRId64,
                             _cmd->_cookie, _content_range_first, range_start);
        }
    }
    // When the checks above have failed, write is not tried. An open error recorded earlier stays
    // the reported code, since the first one is kept.
    if (!ok || file_cmd->_file.write(data, n) != 0) {
        set_failed_local_code(HttpLocal_Write_File_Fail);
        internal_log(PluginSDKLog_Error, "trans_body_write_download_to_file cookie= %d write file fail[%s]",
                     _cmd->_cookie, file_cmd->_path.c_str());
        return PluginSDK_Error_Failed;
    }
    return PluginSDK_Succeed;
}

// libcurl calls this once for each complete header line, the status line and the closing blank
// line included. It returns the full size on each path, so a header that can't be read does not
// stop the transfer, and parse errors are caught here and logged.
size_t HttpCurlEasy::cb_trans_header_write(char* line, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    HttpCurlEasy* easy = static_cast<HttpCurlEasy*>(user);
    if (!easy) {
        assert_fail(kSource, __LINE__);
        return n;
    }
    const int cookie = easy->cookie_for_log();
    try {
        // Each response of a redirect chain, an interim one included, has
        // headers of its own: the final one is read by its own.
        if (is_status_line(line, n)) easy->start_response();
        // Counts lines of the current response. Past the limit they are still parsed and stored
        // but no longer logged one by one, and the cookie handler is told to keep quiet as well.
        const bool logged = ++easy->_response_header_lines <= kLoggedHeaderLines;
        if (!logged) ++easy->_unlogged_header_lines;
        std::string name;
        std::string value;
        if (parse_header_line(line, n, name, value) && !value.empty()) {
            const bool set_cookie = name == "set-cookie";
            if (set_cookie && easy->_callbacks.on_set_cookie) {
                // The URL that answered: after a redirect, not the first one.
                std::string url;
                char* effective = nullptr;
                if (easy->_curl && curl_easy_getinfo(easy->_curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
                    effective)
                    url = effective;
                else if (easy->_cmd)
                    url = easy->_cmd->_url;
                easy->_callbacks.on_set_cookie(url, value, !logged);
            }
            // Both numbers are taken before the store is checked for room, so they are known even
            // when the header itself gets discarded.
            if (name == "content-length") parse_content_length(value, easy->_content_length);
            if (name == "content-range") parse_content_range_start(value, easy->_content_range_first);
            // Taken after on_set_cookie has returned, so that handler runs without the mutex held.
            boost::lock_guard<boost::mutex> lock(easy->_header_mutex);
            if (easy->_headers.size() <= kMaxStoredHeaders) {
                // emplace keeps the first value of a repeated name: of two Set-Cookie lines the
                // first is stored, though both have gone to on_set_cookie.
                easy->_headers.emplace(name, value);
            } else if (logged) {
                // The value of a cookie stays out of the log; just the header's name is shown.
                const std::string shown = set_cookie ? name : std::string(line, n);
                internal_log(PluginSDKLog_Error,
                             "cookie=%d, HttpCurlEasy::cb_trans_header_write header count %u, discard (%s)", cookie,
                             static_cast<unsigned>(kMaxStoredHeaders), redact_query_values(shown).c_str());
            }
        } else if (is_end_of_headers(line, n)) {
            easy->log_unlogged_header_lines();
        }
    } catch (const std::exception&) {
        internal_log(PluginSDKLog_Error, "cookie=%d, Http Header parse error", cookie);
    }
    if (easy->_cmd && easy->_curl) {
        // Read at each line, so the stored code belongs to the response being received.
        // trans_body_write and set_network_code depend on it.
        long code = 0;
        if (curl_easy_getinfo(easy->_curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) assert_fail(kSource, __LINE__);
        easy->_cmd->_http_code = static_cast<int32_t>(code);
        // Called line by line with the headers gathered so far, not once at the end. A status of
        // 302 is held back from the handler, while other redirect codes are passed on.
        if (code != 302) easy->_callbacks.on_header(cookie, static_cast<int>(code), easy->_headers);
    }
    return n;
}

// Logs the earlier response's leftover count before the counters and headers are cleared for the
// new one. Without the clearing, a redirect's Content-Length could size the final body.
void HttpCurlEasy::start_response() {
    log_unlogged_header_lines();
    _content_length = -1;
    _content_range_first = -1;
    _response_header_lines = 0;
    boost::lock_guard<boost::mutex> lock(_header_mutex);
    _headers.clear();
}

// Sums up the skipped lines in one entry. Zeroing the count makes repeated calls harmless, which
// matters because the end of the headers, a new response and completion all call this.
void HttpCurlEasy::log_unlogged_header_lines() {
    if (_unlogged_header_lines == 0) return;
    internal_log(PluginSDKLog_Error, "cookie=%d, HttpCurlEasy::cb_trans_header_write %zu more header lines not logged",
                 _cmd ? _cmd->_cookie : -1, _unlogged_header_lines);
    _unlogged_header_lines = 0;
}

// Feeds the form part from chunks the caller supplies, filling libcurl's buffer across several
// chunks if need be. With room for 100, 150 bytes left and chunks of 60, it takes 60, then 40, and
// returns 100; the 20 remaining in the second chunk wait in _chunk for the next call.
// _len_form_data counts down to 0, where returning 0 marks the end.
size_t HttpCurlEasy::cb_trans_read(char* buffer, size_t size, size_t count, void* user) {
    HttpCurlEasy* easy = static_cast<HttpCurlEasy*>(user);
    if (!buffer || !easy || !easy->_cmd || easy->_cmd->get_type() != 3) {
        assert_fail(kSource, __LINE__);
        return CURL_READFUNC_ABORT;
    }
    easy->touch();
    AddTransTaskUploadFormFromCallbackCmd* form = static_cast<AddTransTaskUploadFormFromCallbackCmd*>(easy->_cmd.get());
    if (form->_len_form_data == 0) return 0;
    if (form->_len_form_data < 0) {
        internal_log(PluginSDKLog_Error, "cookie=%d, HttpCurlEasy::cb_trans_read _len_form_data = %" PRId64 " ",
                     form->_cookie, form->_len_form_data);
        return CURL_READFUNC_ABORT;
    }
    size_t room = size * count;
    size_t copied = 0;
    for (;;) {
        // Asks for a chunk only when none is left over from an earlier call. If the caller has
        // none to give while bytes are still owed, the upload cannot match its announced length
        // and is aborted, even if this call has already copied some.
        if (!form->_chunk) {
            if (!form->_callbacks.on_read_form_data ||
                form->_callbacks.on_read_form_data(form->_cookie, form->_chunk) != 0 || !form->_chunk)
                break;
        }
        char* read = nullptr;
        unsigned available = 0;
        form->_chunk->get_read_pos(&read);
        form->_chunk->get_data_size(&available);
        if (available == 0) {
            // An empty chunk would make this loop ask for ever.
            form->_chunk.reset();
            // Bytes already copied are handed over first, and the next call asks again. If there
            // are none, the upload is aborted.
            if (copied > 0) return copied;
            break;
        }
        // Never more than the form's announced length.
        const size_t take = std::min<uint64_t>(std::min<uint64_t>(room, available), form->_len_form_data);
        // take is 0 when libcurl offers no room, and the chunk then keeps its position.
        if (take > 0) {
            std::memcpy(buffer + copied, read, take);
            form->_chunk->set_read_pos(read + take);
        }
        copied += take;
        room -= take;
        form->_len_form_data -= static_cast<int64_t>(take);
        // The chunk is used up, so its capacity is read, the block released and the size given
        // back. A chunk cut short by the room or by the form's length stays.
        if (available == take) {
            unsigned capacity = 0;
            form->_chunk->get_capacity(&capacity);
            form->_chunk.reset();
            if (capacity != 0) easy->_callbacks.free_memory(capacity);
        }
        // Checked before looping, so the caller is not asked for a chunk that this call could not
        // use.
        if (room < 1 || form->_len_form_data < 1) return copied;
    }
    internal_log(PluginSDKLog_Error,
                 "cookie=%d, AddTransTaskUploadFormFromCallbackCmd call chunck read (left len form data = %" PRId64
                 ") ",
                 form->_cookie, form->_len_form_data);
    assert_fail(kSource, __LINE__);
    return CURL_READFUNC_ABORT;
}

// The non-zero return is what makes libcurl abort a removed transfer, so a removal takes effect at
// the next progress call and not at once.
int HttpCurlEasy::cb_trans_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    HttpCurlEasy* easy = static_cast<HttpCurlEasy*>(user);
    if (!easy) return 0;
    easy->touch();
    return easy->_removed ? 1 : 0;
}

// Level 1 logs libcurl's own messages, level 2 adds headers in both directions and level 3 adds
// the body data. Raw TLS data falls to the default case and is not logged. libcurl expects 0 from
// this callback.
int HttpCurlEasy::cb_trans_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    HttpCurlEasy* easy = static_cast<HttpCurlEasy*>(user);
    if (!easy) return 0;
    const int level = easy->_callbacks.get_debug_level();
    if (level <= 0) return 0;
    switch (type) {
        case CURLINFO_TEXT:
            easy->log_debug_info(type, data, size);
            break;
        case CURLINFO_HEADER_IN:
            // As many lines of a response as its header callback logs.
            if (data && is_status_line(data, size)) easy->_debug_header_lines = 0;
            if (level >= 2 && ++easy->_debug_header_lines <= kLoggedHeaderLines) easy->log_debug_info(type, data, size);
            break;
        case CURLINFO_HEADER_OUT:
            if (level >= 2) easy->log_debug_info(type, data, size);
            break;
        case CURLINFO_DATA_IN:
        case CURLINFO_DATA_OUT:
            if (level >= 3) easy->log_debug_info(type, data, size);
            break;
        default:
            break;
    }
    return 0;
}

// The data has no terminating zero, so its size travels with it. The text is filtered before
// logging, and an empty outcome means there is nothing to log.
void HttpCurlEasy::log_debug_info(int type, const char* data, size_t size) {
    if (!data || size <= 1) {
        assert_fail(kSource, __LINE__);
        return;
    }
    const std::string shown = filter_debug_text(type, data, size);
    if (shown.empty()) return;
    const int cookie = _cmd ? _cmd->_cookie : -1;
    // The precision of "%.*s" is an int, so the length is limited to the largest int before the
    // cast.
    internal_log(PluginSDKLog_Detail, "cookie=%d, info type = %d, msg=(%.*s)", cookie, type,
                 static_cast<int>(std::min<size_t>(shown.size(), std::numeric_limits<int>::max())), shown.data());
}

namespace {
// The shape shared by gunzip_body and inflate_body, which lets decode_body serve both encodings.
typedef GzipStatus (*BodyDecoder)(const unsigned char* data, size_t size, size_t max_output, std::string& out);

// Inflates body into a new block and leaves the source as it is; result is set on success alone.
// The body cap goes to the decoder as its output limit, because a small compressed body can expand
// to many times its size. Passing that limit has a return code of its own, so complete can tell it
// from damaged data.
int decode_body(HttpCurlEasy* easy, BodyDecoder decoder, boost::shared_ptr<HttpMemoryBlock> body,
                boost::shared_ptr<HttpMemoryBlock>& result) {
    if (!easy || !body) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    char* read = nullptr;
    unsigned size = 0;
    int code = body->get_read_pos(&read);
    if (code == 0) code = body->get_data_size(&size);
    if (code != 0) {
        assert_fail(kSource, __LINE__);
        return code;
    }
    std::string inflated;
    const GzipStatus status =
        decoder(reinterpret_cast<const unsigned char*>(read), size, easy->get_max_body_size(), inflated);
    if (status == GzipStatus::TooLarge) {
        assert_fail(kSource, __LINE__);
        return HttpLocal_Body_Too_Large;
    }
    if (status != GzipStatus::Ok) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    boost::shared_ptr<HttpMemoryBlock> block;
    // The extra byte keeps the request above zero when the inflated text is empty. It is not part
    // of the data: the write position below stops at the real size. Failure shows as a null block,
    // which is tested next.
    easy->get_callbacks().alloc_memory(static_cast<unsigned>(inflated.size() + 1), block);
    char* buffer = nullptr;
    unsigned capacity = 0;
    if (!block || block->get_buffer(&buffer) != 0 || !buffer || block->get_capacity(&capacity) != 0 ||
        capacity < inflated.size()) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    std::memcpy(buffer, inflated.data(), inflated.size());
    block->set_write_pos(buffer + inflated.size());
    result = block;
    return PluginSDK_Succeed;
}
}  // namespace

// For bodies marked gzip; the result must be within the handle's body cap, as with undeflate.
int ungzip(HttpCurlEasy* easy, boost::shared_ptr<HttpMemoryBlock> body, boost::shared_ptr<HttpMemoryBlock>& result) {
    return decode_body(easy, &gunzip_body, body, result);
}

// For bodies marked deflate. It differs from ungzip in the decoder alone, so the checks and return
// codes are the same.
int undeflate(HttpCurlEasy* easy, boost::shared_ptr<HttpMemoryBlock> body, boost::shared_ptr<HttpMemoryBlock>& result) {
    return decode_body(easy, &inflate_body, body, result);
}

}  // namespace com::pluginsystem::base::http
