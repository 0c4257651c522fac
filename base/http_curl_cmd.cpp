/*
 * Carries out commands on a transfer task and manages the file a download is written to. An add
 * command hands itself to the task, while the others pass on an id or a value. The download file
 * is opened first, then written, sought or resized under a working name, and at the end commit
 * gives it its final name or rollback removes it. The _owned flag links these steps: it is set
 * once the stream is open and cleared after a successful rename or removal.
 */
#include "base/http_curl_cmd.h"

#include <cerrno>
#include <cstring>

#include <boost/filesystem.hpp>

#include "base/assert_line.h"
#include "base/http_curl_task.h"
#include "base/internal_log.h"
#include "base/util.h"

namespace com::pluginsystem::base::http {

namespace fs = boost::filesystem;

namespace {
constexpr const char* kSource = "base/http_curl_cmd";

// Callers set errno to 0 before the stream operation, so an old error is not reported. A value
// still at 0 means the stream failed without a system error.
const char* errno_text() {
    return errno != 0 ? std::strerror(errno) : "stream failure";
}

// Runs while _limit is initialized, so a stored limit is never negative: -5 asserts and becomes 0.
int64_t non_negative(int64_t limit) {
    if (limit < 0) {
        assert_fail(kSource, __LINE__);
        return 0;
    }
    return limit;
}
}  // namespace

HttpCurlCmd::~HttpCurlCmd() = default;

AddTransTaskCmd::AddTransTaskCmd(int cookie, const std::string& url, const std::string& cookies,
                                 const std::vector<std::string>& headers)
    : _cookie(cookie), _url(url), _cookies(cookies), _headers(headers) {}

AddTransTaskCmd::~AddTransTaskCmd() = default;

// The task receives a shared pointer, so it can hold the command beyond this call.
int AddTransTaskCmd::execute(HttpCurlTask* task) {
    if (!task) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    // Throws bad_weak_ptr for a command not owned by a shared pointer.
    boost::shared_ptr<AddTransTaskCmd> self = boost::static_pointer_cast<AddTransTaskCmd>(shared_from_this());
    task->add_trans_task(self);
    return PluginSDK_Succeed;
}

AddTransTaskDownloadToMemoryCmd::AddTransTaskDownloadToMemoryCmd(int cookie, const std::string& url,
                                                                 const std::string& cookies,
                                                                 const std::vector<std::string>& headers)
    : AddTransTaskCmd(cookie, url, cookies, headers) {}

AddTransTaskUploadMemoryCmd::AddTransTaskUploadMemoryCmd(int cookie, const std::string& url, const std::string& cookies,
                                                         const std::vector<std::string>& headers,
                                                         boost::shared_ptr<HttpMemoryBlock> post_data)
    : AddTransTaskCmd(cookie, url, cookies, headers), _post_data(std::move(post_data)) {}

// Both length fields start at the full form length. They are signed, so the length must fit in
// int64_t.
AddTransTaskUploadFormFromCallbackCmd::AddTransTaskUploadFormFromCallbackCmd(
    int cookie, const std::string& url, const std::string& cookies, const std::vector<std::string>& headers,
    uint64_t form_length, int connect_timeout, int timeout, const HttpTaskCallbacks& callbacks)
    : AddTransTaskCmd(cookie, url, cookies, headers),
      _len_form_data(static_cast<int64_t>(form_length)),
      _total_len_form_data(static_cast<int64_t>(form_length)),
      _callbacks(callbacks) {
    _connect_timeout = connect_timeout;
    _timeout = timeout;
}

AddTransTaskDownloadToFileCmd::AddTransTaskDownloadToFileCmd(int cookie, const std::string& url,
                                                             const std::string& cookies,
                                                             const std::vector<std::string>& headers,
                                                             uint64_t range_start, const std::string& path,
                                                             bool keep_partial)
    : AddTransTaskCmd(cookie, url, cookies, headers),
      _range_start(static_cast<int64_t>(range_start)),
      _path(path),
      _keep_partial(keep_partial) {}

AddTransTaskDownloadToFileCmd::File::File() = default;

// Closes the stream but neither renames nor removes the file, so without commit or rollback the
// bytes stay on disk under the working name.
AddTransTaskDownloadToFileCmd::File::~File() {
    if (_stream.is_open()) _stream.close();
}

int AddTransTaskDownloadToFileCmd::File::open(const std::string& path, int64_t range_start) {
    if (_stream.is_open()) return 1;
    _path = path;
    _downloading_path = path + ".downloading";
    // Stays false until the stream is open, so after an early failure commit and rollback do not
    // touch a file that was there before.
    _owned = false;
    try {
        if (range_start > 0) {
            // Resuming needs every byte before the offset; a shorter stored
            // file is left as it is, under its own name.
            boost::system::error_code ec;
            // A file under the final name takes precedence over a partial one under the working
            // name.
            const bool final_exists = fs::exists(_path, ec);
            const fs::path stored = final_exists ? fs::path(_path) : fs::path(_downloading_path);
            const boost::uintmax_t stored_size = fs::exists(stored, ec) ? fs::file_size(stored, ec) : 0;
            // A missing file counts as size 0 and is refused as well. With an offset of 1000 and
            // 600 stored bytes the call ends here, before the rename.
            if (ec || stored_size < static_cast<boost::uintmax_t>(range_start)) {
                internal_log(PluginSDKLog_Error, "AddTransTaskDownloadToFileCmd::File::open open exception[%s]",
                             "stored file shorter than the resume offset");
                return 1;
            }
            if (final_exists) {
                try {
                    // The finished file goes back under the working name, so it is extended there
                    // and commit can give it its final name again.
                    fs::rename(_path, _downloading_path);
                } catch (const std::exception& e) {
                    internal_log(PluginSDKLog_Error, "AddTransTaskDownloadToFileCmd::File::open rename exception[%s]",
                                 e.what());
                }
            }
        }
        // Opening for both reading and writing does not create a file, so an empty one is made
        // first. Truncating on open would create it too, but would wipe the bytes a resume needs.
        if (!fs::exists(_downloading_path)) {
            std::ofstream create(_downloading_path, std::ios::binary | std::ios::out);
        }
        errno = 0;
        _stream.open(_downloading_path, std::ios::binary | std::ios::in | std::ios::out);
        if (!_stream.is_open()) {
            internal_log(PluginSDKLog_Error, "AddTransTaskDownloadToFileCmd::File::open open exception[%s]",
                         errno_text());
            return 0;
        }
        _owned = true;
        boost::system::error_code ec;
        const boost::uintmax_t size = fs::file_size(_downloading_path, ec);
        // With 1000 stored bytes and an offset of 600, writing starts at 600 and overwrites what
        // follows; without an offset it starts at 0.
        const int64_t position =
            (range_start > 0 && !ec && size >= static_cast<boost::uintmax_t>(range_start)) ? range_start : 0;
        _stream.seekp(position);
        // Caught just below, so it is logged and returned like a filesystem exception. The stream
        // is open and _owned set by then, so rollback can still remove the file.
        if (_stream.fail()) throw std::runtime_error("seek failed");
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "AddTransTaskDownloadToFileCmd::File::open open exception[%s]", e.what());
        return 1;
    }
    return 0;
}

// A closed stream counts as success, so commit and rollback can call this after an explicit close.
// Closing flushes the buffer, so a write error such as a full disk may first show here.
int AddTransTaskDownloadToFileCmd::File::close() {
    if (!_stream.is_open()) return 0;
    _stream.close();
    if (_stream.fail()) {
        internal_log(PluginSDKLog_Error, "AddTransTaskDownloadToFileCmd::File::close");
        return 1;
    }
    return 0;
}

// Nothing clears the stream state here, so after a failed write a seek fails too.
int AddTransTaskDownloadToFileCmd::File::seek(int64_t position) {
    if (!_stream.is_open()) return 1;
    errno = 0;
    _stream.seekp(position);
    if (_stream.fail()) {
        internal_log(PluginSDKLog_Error, "AddTransTaskDownloadToFileCmd::File::seek %s", errno_text());
        return 1;
    }
    return 0;
}

// Writes at the current position. Success may mean only that the bytes reached the stream's
// buffer; resize and close flush them.
int AddTransTaskDownloadToFileCmd::File::write(const char* data, size_t size) {
    if (!_stream.is_open()) return 1;
    errno = 0;
    _stream.write(data, static_cast<std::streamsize>(size));
    if (_stream.fail()) {
        internal_log(PluginSDKLog_Error, "AddTransTaskDownloadToFileCmd::File::write %s", errno_text());
        return 1;
    }
    return 0;
}

int AddTransTaskDownloadToFileCmd::File::resize(int64_t size) {
    boost::system::error_code ec;
    // Buffered bytes must reach the file first, or a later flush could write them after the cut
    // and make the file grow again.
    if (_stream.is_open()) _stream.flush();
    // A negative size would become a huge one in the unsigned cast below. Resizing goes by path
    // and does not move the write position: after 1000 written bytes and a resize to 0, the next
    // write still lands at 1000 unless seek is called.
    if (size < 0 || _downloading_path.empty())
        ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    else
        fs::resize_file(_downloading_path, static_cast<boost::uintmax_t>(size), ec);
    if (ec) {
        internal_log(PluginSDKLog_Error, "AddTransTaskDownloadToFileCmd::File::resize resize_file %s",
                     ec.message().c_str());
        return 1;
    }
    return 0;
}

// Closing comes first, so a failed flush, or a failed write whose error state is still set, stops
// the rename. A second commit returns 1 because _owned is cleared. When the rename fails, _owned
// stays set, so commit can be tried again or rollback can remove the file.
int AddTransTaskDownloadToFileCmd::File::commit(bool overwrite) {
    const int closed = close();
    if (closed != 0) return closed;
    if (!_owned) return 1;
    std::string target = _path;
    // Without overwrite the final name may differ from _path, since a free name is looked for.
    // With it, the rename replaces an existing file on Linux.
    if (!overwrite) {
        int counter = 0;
        if (!get_non_collision_path(_path, counter, target)) return 1;
    }
    boost::system::error_code ec;
    fs::rename(_downloading_path, target, ec);
    if (ec) {
        internal_log(PluginSDKLog_Error, "AddTransTaskDownloadToFileCmd::File::commit rename %s", ec.message().c_str());
        return 1;
    }
    _owned = false;
    return 0;
}

int AddTransTaskDownloadToFileCmd::File::rollback() {
    const int closed = close();
    if (closed != 0) return closed;
    // Owning nothing is a success here, unlike in commit, so a rollback after a commit leaves the
    // finished file alone.
    if (!_owned) return 0;
    boost::system::error_code ec;
    fs::remove(_downloading_path, ec);
    if (ec) {
        internal_log(PluginSDKLog_Error, "AddTransTaskDownloadToFileCmd::File::rollback remove %s",
                     ec.message().c_str());
        return 1;
    }
    _owned = false;
    return 0;
}

// _cookie is the integer that identifies the transfer, not an HTTP cookie.
int RemoveTransTaskCmd::execute(HttpCurlTask* task) {
    if (!task) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    task->remove_trans_task(_cookie);
    return PluginSDK_Succeed;
}

int ChannelSetTimeoutTaskCmd::execute(HttpCurlTask* task) {
    if (!task) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    task->set_idle_timeout(_cookie, _timeout);
    return PluginSDK_Succeed;
}

SendSpeedLimitCmd::SendSpeedLimitCmd(int64_t limit) : _limit(non_negative(limit)) {}

// Passes no transfer id: the limit is set on the task as a whole, as the receive limit is below.
int SendSpeedLimitCmd::execute(HttpCurlTask* task) {
    if (!task) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    task->set_send_speed_limit(_limit);
    return PluginSDK_Succeed;
}

RecvSpeedLimitCmd::RecvSpeedLimitCmd(int64_t limit) : _limit(non_negative(limit)) {}

int RecvSpeedLimitCmd::execute(HttpCurlTask* task) {
    if (!task) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    task->set_recv_speed_limit(_limit);
    return PluginSDK_Succeed;
}

// 206 is the answer to a range request, as a resumed download makes. Other 2xx codes such as 204
// do not count, and a null command gives false.
bool is_http_success(const AddTransTaskCmd* cmd) {
    return cmd && (cmd->_http_code == 200 || cmd->_http_code == 206);
}

}  // namespace com::pluginsystem::base::http
