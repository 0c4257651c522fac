// Stateless helpers shared by the SDK library's managers: paths and files,
// encodings, version numbers, proxy mapping and URL splitting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

// md5 and the charset conversions come with the runtime base.
#include "base/md5_util.h"
#include "base/text_util.h"

namespace com::pluginsystem::base {

// Joins several cookie lines into one cookie text; every translation unit
// gets its own copy.
constexpr char COOKIE_SEPARATOR[] = "--{29A0825E-EFA0-4109-9B30-8333C5831AA8}--";

struct HttpUrl {
    std::string query;   // from "?" to the end, "?" included
    std::string path;    // from the first "/" of the path up to the query
    std::string scheme;  // text before "://"
    std::string host;
    int port = 0;
};

std::string get_file_name(const std::string& path);
std::string get_parent_path(const std::string& path);
// Leaves |extension| untouched when the file name has no ".".
void get_file_extension(const std::string& path, std::string& extension);

int create_dir(const std::string& path);
int delete_dir(const std::string& path);
bool is_path_exist(const std::string& path);
// |path| made absolute with every link in its existing part followed and
// the rest appended as written; false when that part cannot be resolved
// (a dangling or unreadable link, a file where a directory should be).
bool get_real_path(const std::string& path, std::string& real_path);
// |inner| lies strictly below the directory |outer|, both written alike
// without a trailing separator (except the root "/").
bool is_below_directory(const std::string& inner, const std::string& outer);
int64_t get_file_size(const std::string& path);
// The largest file get_file_md5 reads: a plugin's files are far smaller.
constexpr int64_t kMaxDigestFileSize = int64_t{1} << 30;

// 0 with the file's digest in |digest|; 0 with |digest| unchanged when
// the size is not above 0 (an empty file, or no regular file: a directory,
// a FIFO, a device, which are not opened); 1 when the path cannot be opened
// or read, or the file is larger than kMaxDigestFileSize.
int get_file_md5(const std::string& path, std::string& digest);
// The digest of the |size| bytes read from |fd| on: 0, or 1 when fewer can be read.
int get_descriptor_md5(int fd, int64_t size, std::string& digest);

std::string to_hex(const unsigned char* bytes, size_t length);

// Keeps OpenSSL from cleaning itself up at exit: a client may exit without
// plugin_sdk_uninit while transfers, database work or a plugin's digest
// still run on the library's threads. Takes effect only before OpenSSL is
// first initialised in the process; later calls do nothing.
void keep_crypto_through_exit();

// Standard alphabet, "=" padding, a line feed after every 72 characters
// (line feeds counted), no line feed at the very end. Null for length <= 0.
std::unique_ptr<char[]> base64_encode(const unsigned char* bytes, int length);
// Skips everything outside the alphabet; stops at padding. The buffer holds
// |decoded_length| bytes followed by a zero byte. Null for length <= 0.
std::unique_ptr<unsigned char[]> base64_decode(const char* text, int length, int& decoded_length);

std::string url_encode(const std::string& text);
std::vector<std::string> split_string(const std::string& text, char delimiter);

// Up to four dot-separated numbers, 16 bits each, first one on top.
int64_t get_version_value(const std::string& version);
int compare_version(const std::string& left, const std::string& right);

// First of "stem(N).ext", N from |counter| up, that does not exist.
bool get_non_collision_path(const std::string& path, int& counter, std::string& free_path);

// Engine proxy types 1 HTTP, 2 SOCKS4, 3 SOCKS5 to libcurl's values.
int convert_proxy_type(int engine_type, int& curl_type);
int set_curl_proxy(CURL* curl, int curl_type, const std::string& host, int port, const std::string& user,
                   const std::string& password);

void parse_url(const std::string& text, HttpUrl& parts);

}  // namespace com::pluginsystem::base
