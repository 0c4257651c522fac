/*
 * Checks the base helpers for paths, files, encodings, version numbers, MD5 digests, splitting,
 * curl proxies and URL parsing. Many tests run a table of cases through one helper and compare its
 * result code and its output argument. That argument often starts with a marker value, so that a
 * call which leaves it alone can be told from one that writes it. Files are written to a temporary
 * directory, and a LogCapture is created before the calls whose log lines it gathers. Proxy
 * credentials are checked with a real curl transfer to a proxy thread on loopback.
 */
#include "base/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/internal_log.h"
#include "tests/support/hang_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace base = com::pluginsystem::base;
using qmd_test::LogCapture;

namespace {

void write_file(const std::string& path, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
}

std::string encode(const std::string& bytes) {
    std::unique_ptr<char[]> encoded =
        base::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    return encoded ? std::string(encoded.get()) : std::string("<null>");
}

// Builds the result from the reported length, so zero bytes inside the data survive. The buffer
// must hold one byte more than that length: for YWJj the length is 3 and decoded[3] has to be 0.
std::string decode(const std::string& text) {
    int length = -1;
    std::unique_ptr<unsigned char[]> decoded = base::base64_decode(text.data(), static_cast<int>(text.size()), length);
    if (!decoded) return "<null>";
    EXPECT_EQ(decoded[length], 0) << "decoded bytes end with a zero byte";
    return std::string(reinterpret_cast<char*>(decoded.get()), static_cast<size_t>(length));
}

// Standard base64 without line feeds, from OpenSSL.
std::string reference_base64(const std::string& bytes) {
    // EVP_EncodeBlock writes a terminating zero, hence the extra byte. For 55 bytes the buffer is
    // 4 * 19 + 1 = 77, the call returns 76 without the zero, and the resize drops it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

TEST(UtilPathsTest, NamesParentsAndExtensions) {
    struct Case {
        std::string path, name, parent, extension;
    };
    // A path without a slash comes back whole as its own parent, and one ending in a slash has an
    // empty file name. The extension follows the last dot of the file name alone: the dot in
    // /a.d/file belongs to the directory, so the output is not written.
    const Case cases[] = {
        {"/a/b/c.txt", "c.txt", "/a/b/", "txt"},
        {"c.tar.gz", "c.tar.gz", "c.tar.gz", "gz"},
        {"/a/b/", "", "/a/b/", "<unchanged>"},
        {"/a.d/file", "file", "/a.d/", "<unchanged>"},
        {"", "", "", "<unchanged>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(base::get_file_name(c.path), c.name);
        EXPECT_EQ(base::get_parent_path(c.path), c.parent);
        std::string extension = "<unchanged>";
        base::get_file_extension(c.path, extension);
        EXPECT_EQ(extension, c.extension);
    }
}

TEST(UtilFilesTest, CreateDeleteExistAndSize) {
    qmd_test::TempDir dir;
    const std::string nested = dir.file("x/y/z/");
    EXPECT_EQ(base::create_dir(""), 6);
    EXPECT_EQ(base::create_dir(nested), 0);
    EXPECT_TRUE(base::is_path_exist(dir.file("x/y/z")));
    EXPECT_EQ(base::create_dir(nested), 0) << "an existing directory is success";

    write_file(dir.file("x/file"), 20000);
    EXPECT_EQ(base::get_file_size(dir.file("x/file")), 20000);
    EXPECT_EQ(base::create_dir(dir.file("x/file/sub")), 1) << "a file in the way";

    EXPECT_EQ(base::get_file_size(dir.file("missing")), -1);
    EXPECT_EQ(base::get_file_size(""), -1);
    EXPECT_EQ(base::get_file_size(dir.file("x")), -1) << "a directory has no file size";
    EXPECT_FALSE(base::is_path_exist(""));
    EXPECT_FALSE(base::is_path_exist(dir.file("missing")));

    EXPECT_EQ(base::delete_dir(""), 6);
    // A missing directory counts as deleted. The next call removes x with a file and nested
    // directories still in it, so deletion has to be recursive.
    EXPECT_EQ(base::delete_dir(dir.file("missing")), 0);
    EXPECT_EQ(base::delete_dir(dir.file("x")), 0);
    EXPECT_FALSE(base::is_path_exist(dir.file("x")));
}

// The counter is input and output: 0 tries the plain name first, a higher value starts with that
// number in brackets, and success leaves it one past the value used. From 0, name.txt and
// name(1).txt are taken, name(2).txt is free and the counter ends at 3, so a caller that passes it
// on does not try the earlier names again.
TEST(UtilFilesTest, NonCollisionPathCountsPastExistingNames) {
    qmd_test::TempDir dir;
    write_file(dir.file("name.txt"), 1);
    write_file(dir.file("name(1).txt"), 1);
    write_file(dir.file("bare"), 1);
    struct Case {
        std::string file;
        int counter;
        std::string expected;
        int counter_after;
    };
    const Case cases[] = {
        {"name.txt", 0, "name(2).txt", 3},
        {"free.txt", 0, "free.txt", 1},
        {"name.txt", 5, "name(5).txt", 6},
        {"bare", 0, "bare(1)", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        int counter = c.counter;
        std::string free_path;
        ASSERT_TRUE(base::get_non_collision_path(dir.file(c.file), counter, free_path));
        EXPECT_EQ(free_path, dir.file(c.expected));
        EXPECT_EQ(counter, c.counter_after);
    }
    int counter = 0;
    std::string free_path = "untouched";
    EXPECT_FALSE(base::get_non_collision_path("", counter, free_path));
    // The largest int has no successor to leave in the counter, so the call fails although no file
    // with that number exists. Both failures leave free_path as it was.
    counter = 2147483647;
    EXPECT_FALSE(base::get_non_collision_path(dir.file("name.txt"), counter, free_path));
    EXPECT_EQ(free_path, "untouched");
}

TEST(UtilEncodingTest, HexAndUrlEncoding) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa9, 0xff};
    EXPECT_EQ(base::to_hex(bytes, sizeof(bytes)), "000fa9ff");
    EXPECT_EQ(base::to_hex(nullptr, 4), "");

    // Letters and digits pass through, but even - _ . ~ are escaped, which standard URL encoding
    // leaves alone. A lead byte takes the next byte along if that is above 0x41, so B is escaped
    // after A9 though it passes elsewhere.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"aZ09", "aZ09"},
        {"a b", "a%20b"},
        {"-_.~/", "%2d%5f%2e%7e%2f"},
        {"\xC3\xA9", "%c3%a9"},
        {"\xA9\x42", "%a9%42"},  // B follows a lead byte, so it is encoded with it
        {"\xA9\x41", "%a9A"},    // 0x41 is not above 0x41: a letter of its own
        {"\xFE\x42", "%feB"},    // 0xFE is outside the lead range
        {"x\x82", "x%82"},       // a lead byte at the end
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(base::url_encode(text), expected) << text;
}

TEST(UtilEncodingTest, Base64EncodeLineBreaks) {
    const std::pair<std::string, std::string> short_cases[] = {
        {"abc", "YWJj"}, {std::string(1, '\0'), "AA=="}, {"ab", "YWI="}, {"a", "YQ=="}};
    for (const auto& [bytes, expected] : short_cases) EXPECT_EQ(encode(bytes), expected);
    EXPECT_EQ(encode(""), "<null>");

    // Line lengths of the encoding (line feeds are inserted whenever the
    // output, line feeds included, reaches a multiple of 72).
    struct Case {
        size_t bytes;
        std::vector<size_t> lines;
        bool trailing_line_feed;
    };
    // The 108-byte case shows that line feeds count towards the length. Of its 144 characters the
    // first 72 fill a line, the feed makes the output 73 long, and 144 is reached after 71 more,
    // which leaves one character for a third line. 52 and 54 bytes both give exactly 72 characters
    // and end in a feed; 51 bytes give 68 and get none.
    const Case cases[] = {
        {51, {68}, false}, {52, {72}, true}, {54, {72}, true}, {55, {72, 4}, false}, {108, {72, 71, 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string input;
        for (size_t i = 0; i < c.bytes; ++i) input.push_back(static_cast<char>(i * 7));
        const std::string encoded = encode(input);
        std::vector<size_t> lines;
        std::string data;
        size_t start = 0;
        while (start < encoded.size()) {
            size_t end = encoded.find('\n', start);
            if (end == std::string::npos) end = encoded.size();
            lines.push_back(end - start);
            data += encoded.substr(start, end - start);
            // After a trailing feed start equals the size and the loop ends without adding an
            // empty line, which is why trailing_line_feed is checked separately.
            start = end + 1;
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(!encoded.empty() && encoded.back() == '\n', c.trailing_line_feed);
        EXPECT_EQ(data, reference_base64(input));
        EXPECT_EQ(decode(encoded), input) << "round trip across line feeds";
    }
}

TEST(UtilEncodingTest, Base64DecodeSkipsNoiseAndStopsAtPadding) {
    // The first = ends the input, so YQ==YWJj gives just a. An unfinished last group is dropped:
    // the ZA in YWJjZA is lost. A leading = gives a buffer of length 0, whereas empty text gives
    // null.
    const std::pair<std::string, std::string> cases[] = {
        {"YWJj", "abc"}, {"YW Jj", "abc"},  {"Y*W\r\nJj", "abc"}, {"YWI=", "ab"},
        {"YQ==", "a"},   {"YQ==YWJj", "a"}, {"YWJjZA", "abc"},    {"=YWJj", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(decode(text), expected) << text;
    EXPECT_EQ(decode(""), "<null>");
}

TEST(UtilVersionTest, ValuesAndComparison) {
    // A version packs into four 16-bit fields with the first piece highest, so versions compare as
    // numbers. 1.2.3 gives 0x0001000200030000.
    const int64_t v123 = (int64_t{1} << 48) | (int64_t{2} << 32) | (int64_t{3} << 16);
    struct Case {
        std::string version;
        int64_t value;
    };
    // Empty pieces are dropped before positions are assigned, so 1..2 equals 1.2. A piece is cut
    // to 16 bits, which makes -1 the same as 65535; in the top field either one sets the sign bit
    // and the value is negative.
    const Case cases[] = {
        {"1.2.3", v123},
        {"1.2.3.0", v123},
        {"1", int64_t{1} << 48},
        {"+1.2", (int64_t{1} << 48) | (int64_t{2} << 32)},
        {"1.2.3.4", v123 | 4},
        {"9.1.2.3.4", v123 | 4},  // only the last four pieces remain
        {"1..2", (int64_t{1} << 48) | (int64_t{2} << 32)},
        {"65535.0", static_cast<int64_t>(uint64_t{0xFFFF} << 48)},
        {"-1", static_cast<int64_t>(uint64_t{0xFFFF} << 48)},
        {"", 0},
        {"...", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(base::get_version_value(c.version), c.value) << c.version;

    EXPECT_EQ(base::get_version_value("1.2"), base::get_version_value("1.2.0.0"));
    EXPECT_EQ(base::compare_version("1.10", "1.9"), 1);
    EXPECT_EQ(base::compare_version("1.9", "1.10"), -1);
    EXPECT_EQ(base::compare_version("2.0", "2"), 0);
}

TEST(UtilVersionTest, UnconvertiblePieceGivesZeroAndALogLine) {
    LogCapture log;
    // One bad piece voids the whole version: 1.a gives 0, not the value of 1. The last text is all
    // digits but too large for a 32-bit int. An empty version gives 0 too, so the value alone does
    // not reveal a failure.
    for (const std::string bad : {"1.a", "1. 2", "1.99999999999"}) {
        EXPECT_EQ(base::get_version_value(bad), 0) << bad;
    }
    EXPECT_TRUE(log.wait_for_part(PluginSDKLog_Error, "get_version_value exception["));
}

TEST(UtilFileMd5Test, FileSpanningSeveralChunksMatchesTheTextDigest) {
    qmd_test::TempDir dir;
    std::string content;
    for (int i = 0; i < 20000; ++i) content.push_back(static_cast<char>(i * 7));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. With a stream still open, the digest could miss the last bytes.
    std::ofstream(dir.file("big"), std::ios::binary) << content;
    std::string digest;
    EXPECT_EQ(base::get_file_md5(dir.file("big"), digest), 0);
    EXPECT_EQ(digest, base::md5(content));
}

TEST(UtilFileMd5Test, PathsWithoutASizeAboveZero) {
    LogCapture log;
    qmd_test::TempDir dir;
    write_file(dir.file("empty"), 0);
    struct Case {
        const char* name;
        std::string path;
        int result;
        std::vector<std::string> lines;  // in this order
    };
    const std::string size_assertion = "64 ASSERT FAIL @ base/util(";
    // Result 0 does not promise a digest: the empty file and the directory return 0 and leave the
    // output alone, so a caller has to look at the string as well.
    const Case cases[] = {
        {"empty file", dir.file("empty"), 0, {}},
        {"missing path", dir.file("missing"), 1, {size_assertion, "64 get_file_md5 file open error"}},
        {"empty path", "", 1, {size_assertion, "64 get_file_md5 file open error"}},
        {"directory", dir.path(), 0, {"64 get_file_size exception["}},
    };
    for (const Case& c : cases) {
        log.clear();
        std::string digest = "unchanged";
        EXPECT_EQ(base::get_file_md5(c.path, digest), c.result) << c.name;
        EXPECT_EQ(digest, "unchanged") << c.name;
        // "level text", as the expected lines read.
        std::vector<std::string> lines;
        for (const auto& line : log.sync()) lines.push_back(std::to_string(line.level) + " " + line.text);
        // Stops the test on a mismatch, because the loop below indexes c.lines by the size of
        // lines.
        ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << c.name << ": " << lines[i];
    }
}

// A FIFO or a device in a plugin file's place is not opened (it would hold
// the caller), and a file over the bound is not read.
TEST(UtilFileMd5Test, SpecialFilesAreNotOpenedAndHugeOnesNotRead) {
    LogCapture log;
    qmd_test::TempDir dir;
    const std::string fifo = dir.file("plugin.fifo");
    // Opening a FIFO for reading normally blocks until a writer appears, and this test has none.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.file("huge.so");
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, base::kMaxDigestFileSize + 1), 0);  // sparse
        ::close(fd);
    }
    struct Case {
        const char* name;
        std::string path;
        int result;
        std::string line;
    };
    const Case cases[] = {
        {"a FIFO", fifo, 0, "get_file_md5 file[" + fifo + "] not a regular file"},
        {"a device", "/dev/zero", 0, "get_file_md5 file[/dev/zero] not a regular file"},
        {"over the bound", huge, 1, "get_file_md5 file[" + huge + "] over "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Detached: a call that hangs must not hang the test's end too.
        auto digest = std::make_shared<std::string>("unchanged");
        // The thread owns copies of the path and both shared pointers, so it may outlive this loop
        // step and the test. A future from a promise does not wait in its destructor, unlike one
        // from std::async, which would block on the hang again.
        auto done = std::make_shared<std::promise<int>>();
        std::future<int> result = done->get_future();
        std::thread([path = c.path, digest, done] { done->set_value(base::get_file_md5(path, *digest)); }).detach();
        // Must come before result.get(), which waits without limit. Once the result is ready, the
        // thread's write to digest is complete and can be read here.
        ASSERT_EQ(result.wait_for(qmd_test::kHangGuard), std::future_status::ready) << "hang";
        EXPECT_EQ(result.get(), c.result);
        EXPECT_EQ(*digest, "unchanged");
        EXPECT_TRUE(log.wait_for_part(PluginSDKLog_Error, c.line));
    }
}

TEST(UtilSplitTest, DropsEmptyPieces) {
    using List = std::vector<std::string>;
    EXPECT_EQ(base::split_string("a..b.", '.'), (List{"a", "b"}));
    EXPECT_EQ(base::split_string("", '.'), List{});
    EXPECT_EQ(base::split_string("abc", '.'), List{"abc"});
}

TEST(UtilProxyTest, ConvertProxyType) {
    struct Case {
        int engine_type, curl_type, result;
    };
    // An unknown engine type is refused with 6, yet the output is still set to CURLPROXY_SOCKS4.
    // Callers must go by the result, not by the output.
    const Case cases[] = {{1, CURLPROXY_HTTP, 0},   {2, CURLPROXY_SOCKS4, 0}, {3, CURLPROXY_SOCKS5, 0},
                          {0, CURLPROXY_SOCKS4, 6}, {4, CURLPROXY_SOCKS4, 6}, {-1, CURLPROXY_SOCKS4, 6}};
    for (const Case& c : cases) {
        int curl_type = -100;
        EXPECT_EQ(base::convert_proxy_type(c.engine_type, curl_type), c.result) << c.engine_type;
        EXPECT_EQ(curl_type, c.curl_type) << c.engine_type;
    }
}

TEST(UtilProxyTest, SetCurlProxyChecks) {
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    struct Case {
        CURL* handle;
        int type;
        std::string host;
        int port;
        int result;
    };
    // An empty host succeeds even with port 0, which gives 6 once a host is named. Type 2 is
    // refused although the handle, host and port are good.
    const Case cases[] = {
        {nullptr, CURLPROXY_HTTP, "127.0.0.1", 8080, 6}, {curl, CURLPROXY_HTTP, "", 0, 0},  // no proxy, nothing set
        {curl, CURLPROXY_HTTP, "127.0.0.1", 0, 6},       {curl, 2, "127.0.0.1", 8080, 6},
        {curl, CURLPROXY_SOCKS5, "127.0.0.1", 1080, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(base::set_curl_proxy(c.handle, c.type, c.host, c.port, "user", "secret"), c.result) << c.host;
    curl_easy_cleanup(curl);
}

using Credentials = std::vector<std::pair<std::string, std::string>>;

// What a transfer sends to an HTTP proxy on loopback after set_curl_proxy
// has been called on its handle with each user and password in turn: the
// request head the proxy received.
std::string request_through_proxy(const Credentials& settings) {
    namespace asio = boost::asio;
    asio::io_context io;
    // Port 0 lets the system pick a free one, read back through local_endpoint(). The acceptor
    // listens as soon as it is constructed, so curl may connect before the thread reaches accept.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string head;
    std::thread proxy([&] {
        asio::ip::tcp::socket peer(io);
        acceptor.accept(peer);
        boost::system::error_code ec;
        asio::read_until(peer, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        asio::write(peer, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")), ec);
    });
    CURL* curl = curl_easy_init();
    // The settings all go to one handle, so anything an earlier call left on it would show in the
    // request.
    for (const auto& setting : settings)
        EXPECT_EQ(base::set_curl_proxy(curl, CURLPROXY_HTTP, "127.0.0.1", acceptor.local_endpoint().port(),
                                       setting.first, setting.second),
                  0);
    curl_easy_setopt(curl, CURLOPT_URL, "http://127.0.0.1:9/target");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");  // whatever NO_PROXY says
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);
    // The thread writes to head by reference, so it must have ended before head is returned.
    proxy.join();
    return head;
}

TEST(UtilProxyTest, CredentialsReachTheProxyOnlyWithAUser) {
    struct Case {
        Credentials settings;
        const char* authorization;  // null: no credentials sent
    };
    const char kUserAndSecret[] = "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n";  // user:secret
    const char kUserAlone[] = "Proxy-Authorization: Basic dXNlcjo=\r\n";              // user:
    // A user without a password is sent with nothing after the colon. In the last case a password
    // left over from the first call would show up as user:secret.
    const Case cases[] = {
        {{{"user", "secret"}}, kUserAndSecret},
        {{{"user", ""}}, kUserAlone},
        {{{"", "secret"}}, nullptr},
        // A password given without a user never reached the handle.
        {{{"", "secret"}, {"user", ""}}, kUserAlone},
    };
    for (const Case& c : cases) {
        const std::string head = request_through_proxy(c.settings);
        // A request to an HTTP proxy names the full URL, while a direct one would begin with GET
        // /target. This shows the proxy was used even when no credentials are expected.
        EXPECT_EQ(head.rfind("GET http://127.0.0.1:9/target HTTP/1.1\r\n", 0), 0u) << head;
        if (c.authorization)
            EXPECT_NE(head.find(c.authorization), std::string::npos) << head;
        else
            EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
    }
}

TEST(UtilParseUrlTest, FillsTheFieldsItFinds) {
    struct Case {
        std::string url;
        base::HttpUrl expected;
    };
    // Fields the URL does not name keep these values.
    const base::HttpUrl prefilled{"Q", "P", "S", "H", 7};
    const Case cases[] = {
        {"https://example.test:8443/a/b?x=1&y=/z", {"?x=1&y=/z", "/a/b", "https", "example.test", 8443}},
        {"http://host?q=/a", {"?q=/a", "P", "http", "host", 7}},
        {"host.only", {"Q", "P", "S", "host.only", 7}},
        {"host:81/p", {"Q", "/p", "S", "host", 81}},
        {"", prefilled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        base::HttpUrl parts = prefilled;
        base::parse_url(c.url, parts);
        EXPECT_EQ(parts.query, c.expected.query);
        EXPECT_EQ(parts.path, c.expected.path);
        EXPECT_EQ(parts.scheme, c.expected.scheme);
        EXPECT_EQ(parts.host, c.expected.host);
        EXPECT_EQ(parts.port, c.expected.port);
    }
}

TEST(UtilParseUrlTest, BadPortIsLoggedAndKept) {
    LogCapture log;
    // A port that is no number and an empty one both fail to convert. The failure affects the port
    // alone; host and path are still filled in.
    for (const std::string url : {"http://h:abc/p", "http://h:/p"}) {
        base::HttpUrl parts;
        parts.port = 7;
        base::parse_url(url, parts);
        EXPECT_EQ(parts.port, 7) << url;
        EXPECT_EQ(parts.host, "h");
        EXPECT_EQ(parts.path, "/p");
    }
    EXPECT_TRUE(log.wait_for_part(PluginSDKLog_Error, "lexical_cast port error"));
}
