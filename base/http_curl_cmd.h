// Commands the engine posts into a curl loop: four kinds of transfer and the
// controls of running transfers.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "base/http_curl_define.h"
#include "base/http_memory_block.h"

namespace com::pluginsystem::base::http {

class HttpCurlTask;

class HttpCurlCmd : private boost::noncopyable, public boost::enable_shared_from_this<HttpCurlCmd> {
public:
    virtual ~HttpCurlCmd();
    // On the loop's thread; 6 without a task, else 0.
    virtual int execute(HttpCurlTask* task) = 0;
};

class AddTransTaskCmd : public HttpCurlCmd {
public:
    ~AddTransTaskCmd() override;
    int execute(HttpCurlTask* task) override;
    virtual int get_type() = 0;

    int32_t _cookie;
    std::string _url;
    int32_t _connect_timeout = 0;
    int32_t _timeout = 0;
    std::string _cookies;
    std::vector<std::string> _headers;
    int32_t _result = HttpTask_Succeed;
    int32_t _local_code = 0;
    int32_t _network_code = 0;
    int32_t _http_code = 0;
    boost::shared_ptr<HttpMemoryBlock> _body;
    // A "host:port:address" pin of this transfer alone; empty for none.
    std::string _resolve;
    // The most bytes its body kept in memory may hold, below the loop's cap;
    // 0 leaves the loop's cap.
    size_t _max_body_size = 0;

protected:
    AddTransTaskCmd(int cookie, const std::string& url, const std::string& cookies,
                    const std::vector<std::string>& headers);
};

class AddTransTaskDownloadToMemoryCmd : public AddTransTaskCmd {
public:
    AddTransTaskDownloadToMemoryCmd(int cookie, const std::string& url, const std::string& cookies,
                                    const std::vector<std::string>& headers);
    int get_type() override { return 1; }
};

class AddTransTaskUploadMemoryCmd : public AddTransTaskCmd {
public:
    AddTransTaskUploadMemoryCmd(int cookie, const std::string& url, const std::string& cookies,
                                const std::vector<std::string>& headers, boost::shared_ptr<HttpMemoryBlock> post_data);
    int get_type() override { return 2; }

    boost::shared_ptr<HttpMemoryBlock> _post_data;
};

class AddTransTaskUploadFormFromCallbackCmd : public AddTransTaskCmd {
public:
    AddTransTaskUploadFormFromCallbackCmd(int cookie, const std::string& url, const std::string& cookies,
                                          const std::vector<std::string>& headers, uint64_t form_length,
                                          int connect_timeout, int timeout, const HttpTaskCallbacks& callbacks);
    int get_type() override { return 3; }

    int64_t _len_form_data;
    int64_t _total_len_form_data;
    boost::shared_ptr<HttpMemoryBlock> _chunk;
    HttpTaskCallbacks _callbacks;
};

class AddTransTaskDownloadToFileCmd : public AddTransTaskCmd {
public:
    // The file a download writes: bytes land under the final path followed by
    // ".downloading" and move to the final path when the transfer ends.
    class File {
    public:
        File();
        ~File();
        int open(const std::string& path, int64_t range_start);
        int close();
        int seek(int64_t position);
        int write(const char* data, size_t size);
        int resize(int64_t size);
        int commit(bool overwrite);
        int rollback();
        bool is_open() const { return _stream.is_open(); }
        const std::string& downloading_path() const { return _downloading_path; }

    private:
        std::string _path;
        std::string _downloading_path;
        std::fstream _stream;
        // Whether the downloading file is this transfer's own: only then may
        // it replace the final file or be removed.
        bool _owned = false;
    };

    AddTransTaskDownloadToFileCmd(int cookie, const std::string& url, const std::string& cookies,
                                  const std::vector<std::string>& headers, uint64_t range_start,
                                  const std::string& path, bool keep_partial);
    int get_type() override { return 4; }

    File _file;
    int64_t _range_start;
    std::string _path;
    bool _keep_partial;
};

class RemoveTransTaskCmd : public HttpCurlCmd {
public:
    explicit RemoveTransTaskCmd(int cookie) : _cookie(cookie) {}
    int execute(HttpCurlTask* task) override;
    int32_t _cookie;
};

class ChannelSetTimeoutTaskCmd : public HttpCurlCmd {
public:
    ChannelSetTimeoutTaskCmd(int cookie, int timeout) : _cookie(cookie), _timeout(timeout) {}
    int execute(HttpCurlTask* task) override;
    int32_t _cookie;
    int32_t _timeout;
};

class SendSpeedLimitCmd : public HttpCurlCmd {
public:
    explicit SendSpeedLimitCmd(int64_t limit);
    int execute(HttpCurlTask* task) override;
    int64_t _limit;
};

class RecvSpeedLimitCmd : public HttpCurlCmd {
public:
    explicit RecvSpeedLimitCmd(int64_t limit);
    int execute(HttpCurlTask* task) override;
    int64_t _limit;
};

// HTTP 200 or 206: the body is the resource's.
bool is_http_success(const AddTransTaskCmd* cmd);

}  // namespace com::pluginsystem::base::http
