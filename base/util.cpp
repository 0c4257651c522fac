/*
 * Works on paths, file digests, text encodings, version numbers, URLs and curl proxy settings
 * through free functions that share constants but no changing data. Several build on each other: a
 * file digest goes from the size check to the open, then through the descriptor reader to the hex
 * writer, and a version comparison splits both texts and packs the pieces into numbers. The proxy
 * setter accepts the curl types that the type converter yields. Failures come back as codes,
 * false, null or -1, often with the out parameter left as it was.
 */
#include "base/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include <boost/filesystem.hpp>
#include <boost/scope_exit.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/platform_api_linux.h"
#include "base/text_util.h"

namespace com::pluginsystem::base {

namespace fs = boost::filesystem;

namespace {

constexpr const char* kSource = "base/util";

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kBase64LineLength = 72;
constexpr size_t kMd5ReadChunk = 8192;

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The high four bits come first: 0xE4 gives %e4, in lower-case digits.
void append_percent_byte(std::string& out, unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    out.push_back('%');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
}

// The position of c in the alphabet, 0 to 63. Other characters give -1, line feeds among them, and
// the decoder skips those.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A path without its trailing separators ("/" itself stays).
std::string without_trailing_separators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

// A path without a separator is returned whole, and one that ends in a separator gives an empty
// name.
std::string get_file_name(const std::string& path) {
    const std::string::size_type pos = path.rfind(platform::get_local_path_seperator());
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// The separator stays on the result, so with '/' a/b.txt gives a/ and a name can be appended
// directly. Without a separator the whole path comes back, not an empty one.
std::string get_parent_path(const std::string& path) {
    const std::string::size_type pos = path.rfind(platform::get_local_path_seperator());
    return pos == std::string::npos ? path : path.substr(0, pos + 1);
}

// Looks only in the file name, so a dot in a directory name is not taken. The dot itself is left
// out, and a name without one leaves extension as the caller set it.
void get_file_extension(const std::string& path, std::string& extension) {
    const std::string name = get_file_name(path);
    const std::string::size_type pos = name.rfind('.');
    if (pos != std::string::npos) extension = name.substr(pos + 1);
}

int create_dir(const std::string& path) {
    if (path.empty()) return PluginSDK_Error_Param;
    try {
        // "a/b/" and "a/b" name the same directory.
        const fs::path dir(without_trailing_separators(path));
        boost::system::error_code ec;
        if (fs::exists(dir, ec)) return PluginSDK_Succeed;
        const fs::path parent = dir.parent_path();
        // Missing parents are made first: a/b/c asks for a/b, which asks for a, whose empty parent
        // path ends the recursion.
        if (!parent.empty() && create_dir(parent.string()) != PluginSDK_Succeed) return PluginSDK_Error_Failed;
        if (fs::create_directory(dir)) return PluginSDK_Succeed;
        // Another thread may have made it in between.
        return fs::is_directory(dir, ec) ? PluginSDK_Succeed : PluginSDK_Error_Failed;
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "create_dir exception[%s]", e.what());
        return PluginSDK_Error_Failed;
    }
}

int delete_dir(const std::string& path) {
    if (path.empty()) return PluginSDK_Error_Param;
    try {
        const fs::path target(path);
        // symlink_status looks at the link itself, so a link whose target is gone is still
        // removed. A path with no entry counts as deleted.
        if (fs::exists(fs::symlink_status(target))) fs::remove_all(target);
        return PluginSDK_Succeed;
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "delete_dir exception[%s]", e.what());
        return PluginSDK_Error_Failed;
    }
}

bool is_path_exist(const std::string& path) {
    if (path.empty()) return false;
    boost::system::error_code ec;
    const bool exists = fs::exists(fs::path(path), ec);
    return !ec && exists;
}

// Resolves the part of the path that exists and appends the rest as written, because canonical
// needs an existing path. With /a present and /a/b missing, /a/b/c splits into head /a and rest
// b/c. real_path is written only on success.
bool get_real_path(const std::string& path, std::string& real_path) {
    if (path.empty()) return false;
    boost::system::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(path), ec);
    if (ec) return false;
    // The longest part that has an entry, links and dangling links
    // included: a dangling one fails to resolve below.
    fs::path head = absolute.root_path();
    fs::path rest;
    for (const fs::path& part : absolute.relative_path()) {
        if (part == ".") continue;  // a trailing separator's element
        if (rest.empty()) {
            const fs::file_status status = fs::symlink_status(head / part, ec);
            // The type is tested before ec because a missing entry may set ec as well; only other
            // errors end the call.
            if (status.type() != fs::file_not_found) {
                if (ec) return false;
                head /= part;
                continue;
            }
        }
        // From the first missing name on, rest is no longer empty, so later names are added
        // without a lookup.
        rest /= part;
    }
    const fs::path resolved = fs::canonical(head, ec);
    if (ec) return false;
    real_path = (rest.empty() ? resolved : resolved / rest).string();
    return true;
}

// Compares text only, so both paths must have the same form and outer no trailing separator. The
// character after the prefix must be '/': /ab is not below /a, and a directory is not below
// itself.
bool is_below_directory(const std::string& inner, const std::string& outer) {
    // The root already ends in '/', so the general test would look for a second one.
    if (outer == "/") return inner.size() > 1 && inner.front() == '/';
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

int64_t get_file_size(const std::string& path) {
    if (path.empty() || !is_path_exist(path)) {
        assert_fail(kSource, __LINE__);
        return -1;
    }
    try {
        // file_size throws for a directory, which therefore ends as -1 like a missing file.
        return static_cast<int64_t>(fs::file_size(fs::path(path)));
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "get_file_size exception[%s][%s]", e.what(), path.c_str());
        return -1;
    }
}

// A directory, another non-regular file or an empty file returns 0 with digest untouched, so 0
// alone does not prove that there is a digest. 1 means that the open or the digest failed.
int get_file_md5(const std::string& path, std::string& digest) {
    const int64_t size = get_file_size(path);
    // Only a regular file is opened: a FIFO or a device in a plugin's place
    // would hold its start, and the teardown waiting for that start.
    struct stat kind = {};
    // A missing file has size -1 too, but stat fails for it, so it goes on to the open below.
    if (size <= 0 && ::stat(path.c_str(), &kind) == 0 && !S_ISREG(kind.st_mode)) {
        if (!S_ISDIR(kind.st_mode))
            internal_log(PluginSDKLog_Error, "get_file_md5 file[%s] not a regular file, not read", path.c_str());
        return 0;
    }
    const int fd = platform::open_regular_file(path, O_RDONLY, kMaxDigestFileSize);
    if (fd < 0) {
        // errno is read before any other call can change it.
        if (errno == EFBIG) {
            internal_log(PluginSDKLog_Error, "get_file_md5 file[%s] over %lld bytes, not read", path.c_str(),
                         static_cast<long long>(kMaxDigestFileSize));
        } else {
            internal_log(PluginSDKLog_Error, "get_file_md5 file open error");
        }
        return 1;
    }
    // Covers both outcomes of the return below, since the descriptor reader does not close what it
    // is given.
    BOOST_SCOPE_EXIT_ALL(fd) {
        ::close(fd);
    };
    return size <= 0 ? 0 : get_descriptor_md5(fd, size, digest);
}

// Reads from the current offset and neither rewinds nor closes the descriptor. A size of 0 or less
// skips the loop and gives the digest of no input, a case get_file_md5 filters out beforehand.
int get_descriptor_md5(int fd, int64_t size, std::string& digest) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return 1;
    long long total = 0;
    char chunk[kMd5ReadChunk];
    // A read may return less than a chunk, so progress is counted in bytes received: 10000 bytes
    // take at least two reads, such as 8192 and 1808.
    while (total < size) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            internal_log(PluginSDKLog_Error, "get_file_md5 read catch exception[%s]", std::strerror(errno));
            return 1;
        }
        // The data ended before size bytes were read, for example because the file shrank after it
        // was measured. No digest of the shorter content is given out.
        if (got == 0) {
            internal_log(PluginSDKLog_Error, "get_file_md5 oneread=%lu allread=%lld", static_cast<unsigned long>(got),
                         total);
            return 1;
        }
        EVP_DigestUpdate(context.get(), chunk, static_cast<size_t>(got));
        total += got;
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), bytes, &length) != 1) return 1;
    digest = to_hex(bytes, length);
    return 0;
}

std::string to_hex(const unsigned char* bytes, size_t length) {
    std::string out;
    if (!bytes) return out;
    static const char digits[] = "0123456789abcdef";
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0f]);
    }
    return out;
}

// The caller owns the zero-terminated result; null stands for no input.
std::unique_ptr<char[]> base64_encode(const unsigned char* bytes, int length) {
    if (!bytes || length <= 0) return nullptr;
    std::string out;
    // Three bytes, or a last group of fewer, become four characters: 4 bytes give (4 + 2) / 3 * 4
    // = 8. The reserve adds room for the line feeds.
    const size_t data_chars = (static_cast<size_t>(length) + 2) / 3 * 4;
    out.reserve(data_chars + data_chars / (kBase64LineLength - 1) + 2);
    auto put = [&out](char c) {
        out.push_back(c);
        // The size includes line feeds already added, so the first full line has 72 characters and
        // later ones 71.
        if (out.size() % kBase64LineLength == 0) out.push_back('\n');
    };
    for (int i = 0; i < length; i += 3) {
        const int left = length - i;
        // Absent bytes count as zero bits, and '=' takes the place of characters that carry no
        // data. The single byte 0x4D gives the group 0x4D0000, indexes 19 and 16, and so TQ==.
        const uint32_t group = (static_cast<uint32_t>(bytes[i]) << 16) |
                               (left > 1 ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0u) |
                               (left > 2 ? static_cast<uint32_t>(bytes[i + 2]) : 0u);
        put(kBase64Alphabet[(group >> 18) & 0x3f]);
        put(kBase64Alphabet[(group >> 12) & 0x3f]);
        put(left > 1 ? kBase64Alphabet[(group >> 6) & 0x3f] : '=');
        put(left > 2 ? kBase64Alphabet[group & 0x3f] : '=');
    }
    // The encoder's closing line feed is not part of the result.
    std::unique_ptr<char[]> result(new char[out.size() + 1]);
    out.copy(result.get(), out.size());
    result[out.size()] = '\0';
    return result;
}

std::unique_ptr<unsigned char[]> base64_decode(const char* text, int length, int& decoded_length) {
    decoded_length = 0;
    if (!text || length <= 0) return nullptr;
    std::string out;
    out.reserve(static_cast<size_t>(length) / 4 * 3 + 3);
    int quad[4];
    int count = 0;
    for (int i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // TWE= collects 19, 22 and 4 before the padding, which give the bytes 0x4D and 0x61.
        // Anything after the first '=' is ignored.
        if (c == '=') {
            // Padding ends the data: two characters give one byte, three give two.
            if (count >= 2) out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
            if (count == 3) out.push_back(static_cast<char>(((quad[1] & 0x0f) << 4) | (quad[2] >> 2)));
            count = 0;
            break;
        }
        const int value = base64_value(c);
        // Skipping other characters lets line-wrapped text decode.
        if (value < 0) continue;
        quad[count++] = value;
        if (count == 4) {
            out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
            out.push_back(static_cast<char>(((quad[1] & 0x0f) << 4) | (quad[2] >> 2)));
            out.push_back(static_cast<char>(((quad[2] & 0x03) << 6) | quad[3]));
            count = 0;
        }
    }
    // The extra zero byte is not counted in decoded_length. Text with no usable characters gives a
    // non-null buffer of length 0.
    std::unique_ptr<unsigned char[]> result(new unsigned char[out.size() + 1]);
    out.copy(reinterpret_cast<char*>(result.get()), out.size());
    result[out.size()] = 0;
    decoded_length = static_cast<int>(out.size());
    return result;
}

// Only ASCII letters and digits stay plain, so a space becomes %20, not '+'. Three characters per
// byte is the most the result can need.
std::string url_encode(const std::string& text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_ascii_alnum(c)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        append_percent_byte(out, c);
        // The trail byte of a double-byte character is encoded with its lead.
        if (c >= 0x82 && c <= 0xFD && i + 1 < text.size()) {
            // A trail byte can be a letter that would otherwise stay plain: 0x82 0x61 becomes
            // %82%61. In UTF-8 text the last byte of a character can pair with a following letter
            // in the same way; the letter then appears as its percent code, which decodes to the
            // same text.
            const unsigned char next = static_cast<unsigned char>(text[i + 1]);
            if (next > 0x41) {
                append_percent_byte(out, next);
                ++i;
            }
        }
    }
    return out;
}

// Empty pieces are dropped, so .a..b split at '.' gives a and b, and a text of delimiters alone
// gives none.
std::vector<std::string> split_string(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        std::string::size_type end = text.find(delimiter, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Packs the pieces into 16-bit fields from the top, so versions with small pieces compare as plain
// integers: 1.2 becomes 0x0001000200000000, the same as 1.2.0.0.
int64_t get_version_value(const std::string& version) {
    if (version.empty()) {
        assert_fail(kSource, __LINE__);
        return 0;
    }
    const std::vector<std::string> pieces = split_string(version, '.');
    if (pieces.empty()) return 0;
    // Unsigned arithmetic: pieces shifted out of the top simply drop away.
    uint64_t value = 0;
    try {
        for (const std::string& piece : pieces) {
            const int32_t number = decimal_or_throw<int32_t>(piece);
            value = (value << 16) | static_cast<uint64_t>(static_cast<int64_t>(number));
        }
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "get_version_value exception[%s]", e.what());
        return 0;
    }
    // Moves a short version up so that its first piece lands in the top field. The size test is
    // needed: with five pieces, 4 - 5 would wrap to a huge shift count.
    if (pieces.size() < 4) value <<= 16 * (4 - pieces.size());
    return static_cast<int64_t>(value);
}

// A version that cannot be parsed has the value 0, so it equals another such version and sorts
// below 0.0.0.1.
int compare_version(const std::string& left, const std::string& right) {
    const int64_t a = get_version_value(left);
    const int64_t b = get_version_value(right);
    return a < b ? -1 : (a > b ? 1 : 0);
}

// counter goes in and out: a positive one sets the first number tried, and on success it holds the
// next number to try. With counter 0 and b.txt taken, b(1).txt is tried next; if that is free,
// counter ends at 2.
bool get_non_collision_path(const std::string& path, int& counter, std::string& free_path) {
    if (path.empty() || counter >= INT_MAX) {
        assert_fail(kSource, __LINE__);
        return false;
    }
    std::string extension;
    const bool has_extension = get_file_name(path).find('.') != std::string::npos;
    if (has_extension) {
        get_file_extension(path, extension);
        extension.insert(0, ".");
    }
    // Only the last extension is cut off, so a.tar.gz becomes a.tar(1).gz.
    const std::string stem = path.substr(0, path.size() - extension.size());
    std::string suffix = counter > 0 ? "(" + std::to_string(counter) + ")" : std::string();
    std::string candidate;
    try {
        for (;;) {
            candidate = stem + suffix + extension;
            ++counter;
            suffix = "(" + std::to_string(counter) + ")";
            boost::system::error_code ec;
            const bool exists = fs::exists(fs::path(candidate), ec);
            // A missing entry may set ec as well, so either sign ends the search with this
            // candidate.
            if (ec || !exists || counter >= INT_MAX) break;
        }
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "get_non_collision_path exception[%s]", e.what());
    }
    if (counter >= INT_MAX) {
        assert_fail(kSource, __LINE__);
        return false;
    }
    free_path = candidate;
    return true;
}

int convert_proxy_type(int engine_type, int& curl_type) {
    switch (engine_type) {
        case 1:
            curl_type = CURLPROXY_HTTP;
            return PluginSDK_Succeed;
        case 2:
            curl_type = CURLPROXY_SOCKS4;
            return PluginSDK_Succeed;
        case 3:
            curl_type = CURLPROXY_SOCKS5;
            return PluginSDK_Succeed;
        default:
            assert_fail(kSource, __LINE__);
            // The out parameter gets a valid curl type even on refusal, so it is not left unset.
            curl_type = CURLPROXY_SOCKS4;
            return PluginSDK_Error_Param;
    }
}

int set_curl_proxy(CURL* curl, int curl_type, const std::string& host, int port, const std::string& user,
                   const std::string& password) {
    if (!curl) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    // An empty host means that no proxy is asked for: the handle stays as it is, and port and type
    // are not checked.
    if (host.empty()) return PluginSDK_Succeed;
    if (port <= 0 || (curl_type != CURLPROXY_HTTP && curl_type != CURLPROXY_SOCKS4 && curl_type != CURLPROXY_SOCKS5)) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    // A failing option is reported and the rest are still set.
    if (curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(curl_type)) != CURLE_OK)
        assert_fail(kSource, __LINE__);
    const std::string proxy = host + ":" + std::to_string(port);
    // curl copies string options, so the local text may go away when this function returns.
    if (curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str()) != CURLE_OK) assert_fail(kSource, __LINE__);
    if (!user.empty()) {
        if (curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str()) != CURLE_OK) assert_fail(kSource, __LINE__);
        // A password is passed on only along with a user name.
        if (!password.empty() && curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str()) != CURLE_OK)
            assert_fail(kSource, __LINE__);
    }
    return PluginSDK_Succeed;
}

void parse_url(const std::string& text, HttpUrl& parts) {
    if (text.empty()) return;
    // Without a '?', find returns npos and min turns it into the end of the text, so the
    // comparisons and lengths below need no special case.
    const std::string::size_type query_mark = std::min(text.find('?'), text.size());
    std::string::size_type authority_start = 0;
    const std::string::size_type colon = text.find(':');
    // The colon in h:80/a is no scheme mark: it takes "://" before the query, with text after it.
    if (colon != std::string::npos && colon < query_mark && text.compare(colon, 3, "://") == 0 &&
        colon + 3 < text.size()) {
        parts.scheme = text.substr(0, colon);
        authority_start = colon + 3;
    }
    // Starting after the scheme keeps its two slashes from being taken for the path; the next test
    // rules out a slash inside the query.
    const std::string::size_type slash = text.find('/', authority_start);
    const bool has_path = slash != std::string::npos && slash < query_mark;
    const std::string::size_type authority_end = has_path ? slash : query_mark;
    const std::string authority = text.substr(authority_start, authority_end - authority_start);
    const std::string::size_type port_colon = authority.find(':');
    parts.host = authority.substr(0, port_colon);
    if (port_colon != std::string::npos) {
        try {
            // A port that is no number, an empty one included, leaves parts.port as it was, and
            // the path and query are still read.
            parts.port = decimal_or_throw<int32_t>(authority.substr(port_colon + 1));
        } catch (const std::exception& e) {
            internal_log(PluginSDKLog_Error, "lexical_cast port error %s", e.what());
        }
    }
    if (has_path) parts.path = text.substr(slash, query_mark - slash);
    if (query_mark < text.size()) parts.query = text.substr(query_mark);
}

// Keeps OpenSSL from registering its clean-up at process exit, so code still running then can go
// on using it. It has to come before other OpenSSL use, which would initialise the library with
// the default. The local static makes the call happen once, even with several threads.
void keep_crypto_through_exit() {
    static const bool kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)kept;
}

}  // namespace com::pluginsystem::base
