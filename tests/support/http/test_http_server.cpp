#include "tests/support/http/test_http_server.h"

#include "base/util.h"

#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qmd_test::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The size test comes first because std::equal with three iterators would read past a shorter b.
// The casts are needed since tolower is undefined for negative char values.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string cert_path(const std::string& name) {
    return std::string(QMD_TEST_CERT_DIR) + "/" + name;
}

// A status without a case still gets a well-formed line, such as "HTTP/1.1 500 Status".
std::string reason_of(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 404:
            return "Not Found";
        case 407:
            return "Proxy Authentication Required";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        default:
            return "Status";
    }
}

// Function-local statics are built on first use, and that is thread-safe, so no static
// initialisation order matters. Hold this mutex around each use of doh_table().
std::mutex& doh_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::vector<std::string>>& doh_table() {
    static std::map<std::string, std::vector<std::string>> table;
    return table;
}

}  // namespace

// The first match wins when a name is repeated. An absent header and an empty one both give an
// empty string; has_header() tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& entry : headers) {
        if (same_name(entry.first, name)) return entry.second;
    }
    return std::string();
}

bool RecordedRequest::has_header(const std::string& name) const {
    for (const auto& entry : headers) {
        if (same_name(entry.first, name)) return true;
    }
    return false;
}

// Everything the threads need lives here rather than in the server object. The accept thread and
// each connection thread hold a shared pointer, so the state lasts until the last of them ends.
// The options, TLS context and port are set before the accept thread starts and are read without
// the lock afterwards.
struct TestHttpServer::State : std::enable_shared_from_this<TestHttpServer::State> {
    ServerOptions options;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    // Null for a plain server; serve() chooses the stream type by it.
    std::unique_ptr<asio::ssl::context> tls;
    uint16_t port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopped_cv;
    bool stopping = false;
    Handler handler;
    std::vector<RecordedRequest> requests;
    size_t connections = 0;
    // Sockets that stop() must shut down to wake a thread blocked on them. A descriptor has to
    // leave the set before it is closed, because the system may give its number to something else.
    std::set<int> live_fds;
    std::vector<std::thread> threads;
    std::thread accept_thread;

    // Waits for the stall, or less when the server stops.
    bool pause(int ms) {
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for returns the predicate's value, so this is true after the full stall and false
        // when stopping. write_reply() drops the connection on false.
        return !stopped_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
    }

    void track(int fd, bool add) {
        std::lock_guard<std::mutex> lock(mutex);
        if (add)
            live_fds.insert(fd);
        else
            live_fds.erase(fd);
    }

    // The stop flag is tested under the mutex that stop() holds while it sets the flag and walks
    // live_fds. A socket accepted around that moment is therefore either registered in time to be
    // shut down or dropped here.
    void accept_loop() {
        for (;;) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return;
            // A failed accept is retried; only stopping ends the loop.
            if (ec) continue;
            ++connections;
            // Without Nagle's delay, small pieces written before a scripted stall leave at once
            // instead of being held back.
            socket.set_option(tcp::no_delay(true), ec);
            std::shared_ptr<State> self = shared_from_this();
            auto shared_socket = std::make_shared<tcp::socket>(std::move(socket));
            live_fds.insert(shared_socket->native_handle());
            threads.emplace_back([self, shared_socket] { self->serve(shared_socket); });
        }
    }

    // Runs one connection to its end on its own thread. A failed handshake ends it quietly, and
    // exceptions are caught because one that left the thread function would terminate the process.
    void serve(std::shared_ptr<tcp::socket> socket) {
        const int fd = socket->native_handle();
        try {
            if (tls) {
                asio::ssl::stream<tcp::socket&> stream(*socket, *tls);
                boost::system::error_code ec;
                stream.handshake(asio::ssl::stream_base::server, ec);
                if (!ec) serve_stream(stream, true);
            } else {
                serve_stream(*socket, false);
            }
        } catch (const std::exception&) {
            // A peer that went away mid-reply.
        }
        // Untracked before the close below, so that stop() cannot shut down a reused descriptor
        // number.
        track(fd, false);
        boost::system::error_code ec;
        socket->shutdown(tcp::socket::shutdown_both, ec);
        socket->close(ec);
    }

    template <typename Stream>
    void serve_stream(Stream& stream, bool is_tls) {
        // Lives across requests because a read may already pull in the start of the next one. The
        // parser, in contrast, handles a single message and is made anew each time.
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            // Beast's default limits are lower; these allow bodies of 256 MiB and headers of 1
            // MiB.
            parser.body_limit(256u * 1024 * 1024);
            parser.header_limit(1024 * 1024);
            boost::system::error_code ec;
            bhttp::read(stream, buffer, parser, ec);
            if (ec) return;
            const bhttp::request<bhttp::string_body>& message = parser.get();
            RecordedRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            request.version = message.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
            for (const auto& field : message) {
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            request.body = message.body();
            request.tls = is_tls;
            Handler current;
            {
                // The request is recorded before any reply goes out, so a client that has its
                // reply finds the request in requests(). The handler is copied and later called
                // without the lock, so it may block or call the server's own locking methods.
                std::lock_guard<std::mutex> lock(mutex);
                requests.push_back(request);
                current = handler;
            }
            // A proxy connection serves one request: a CONNECT turns into a tunnel, and anything
            // else is refused.
            if (options.proxy) {
                serve_proxy(stream, request);
                return;
            }
            const ScriptedReply reply = current ? current(request) : builtin_reply(request);
            // The connection is kept for another request unless the reply was cut short or failed,
            // asks for a close, or the client does not want keep-alive.
            if (!write_reply(stream, reply) || reply.close_after || !message.keep_alive()) return;
        }
    }

    // Sends the interim responses and the final head in one write, then the body in pieces. True
    // means the whole body went out and the connection can be reused.
    template <typename Stream>
    bool write_reply(Stream& stream, const ScriptedReply& reply) {
        if (reply.stall_before_ms > 0 && !pause(reply.stall_before_ms)) return false;
        std::string head;
        for (const InterimReply& interim : reply.interim) {
            head += "HTTP/1.1 " + std::to_string(interim.status) + " " + reason_of(interim.status) + "\r\n";
            for (const auto& header : interim.headers) head += header.first + ": " + header.second + "\r\n";
            head += "\r\n";
        }
        head += "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
        bool has_length = false;
        for (const auto& header : reply.headers) {
            head += header.first + ": " + header.second + "\r\n";
            if (same_name(header.first, "content-length")) has_length = true;
        }
        // The length is that of the whole body even when truncate_at cuts it. A body of 1000 with
        // truncate_at 400 announces 1000, sends 400 and returns false, so the client sees the
        // connection end early. With close_after no length is added, and the close marks the end
        // of the body.
        if (!has_length && !reply.close_after) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        if (reply.close_after) head += "Connection: close\r\n";
        head += "\r\n";
        boost::system::error_code ec;
        asio::write(stream, asio::buffer(head), ec);
        if (ec) return false;
        const size_t total = std::min(reply.body.size(), reply.truncate_at);
        size_t sent = 0;
        while (sent < total) {
            size_t piece = total - sent;
            // Stops the first piece at the stall point. For a body of 1000 and stall_after_bytes
            // 300, 300 bytes go out, the stall follows, and then the other 700. With 0 there is no
            // stall inside the body, since sent is above 0 after the first write.
            if (sent < reply.stall_after_bytes) piece = std::min(piece, reply.stall_after_bytes - sent);
            asio::write(stream, asio::buffer(reply.body.data() + sent, piece), ec);
            if (ec) return false;
            sent += piece;
            if (sent == reply.stall_after_bytes && reply.stall_ms > 0 && !pause(reply.stall_ms)) return false;
        }
        return total == reply.body.size();
    }

    // Answers a CONNECT and then relays bytes both ways until either side ends. This thread
    // carries client to upstream, and a second one carries upstream to client.
    template <typename Stream>
    void serve_proxy(Stream& stream, const RecordedRequest& request) {
        boost::system::error_code ec;
        if (request.method != "CONNECT") {
            asio::write(stream,
                        asio::buffer(std::string("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")), ec);
            return;
        }
        // An empty proxy_user turns authentication off. Otherwise the header must match the
        // expected Basic value exactly, and the 407 ends the connection, so the client retries on
        // a new one.
        if (!options.proxy_user.empty()) {
            const std::string expected = "Basic " + base64(options.proxy_user + ":" + options.proxy_password);
            if (request.header("Proxy-Authorization") != expected) {
                asio::write(stream,
                            asio::buffer(std::string("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                                     "Proxy-Authenticate: Basic realm=\"loopback\"\r\n"
                                                     "Content-Length: 0\r\n\r\n")),
                            ec);
                return;
            }
        }
        // "localhost:8443" gives host "localhost" and port 8443. Without a colon substr takes the
        // whole target, and the npos test below refuses it. Tunnels go to loopback alone, and both
        // accepted names connect to 127.0.0.1.
        const size_t colon = request.target.rfind(':');
        const std::string host = request.target.substr(0, colon);
        if (colon == std::string::npos || (host != "127.0.0.1" && host != "localhost")) {
            asio::write(stream, asio::buffer(std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")), ec);
            return;
        }
        tcp::socket upstream(io);
        upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                       static_cast<unsigned short>(std::stoi(request.target.substr(colon + 1)))),
                         ec);
        if (ec) {
            asio::write(stream, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")), ec);
            return;
        }
        asio::write(stream, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
        if (ec) return;
        const int upstream_fd = upstream.native_handle();
        // Tracked so that stop() can also wake the relay thread blocked on the upstream socket.
        track(upstream_fd, true);
        // Captures locals by reference, so it must be joined before this function returns. When
        // the upstream ends, it shuts the client socket down, which wakes the read in the loop
        // below.
        std::thread back([&stream, &upstream] {
            char data[16384];
            boost::system::error_code read_ec;
            for (;;) {
                const size_t n = upstream.read_some(asio::buffer(data), read_ec);
                if (read_ec) break;
                asio::write(stream, asio::buffer(data, n), read_ec);
                if (read_ec) break;
            }
            ::shutdown(stream.lowest_layer().native_handle(), SHUT_RDWR);
        });
        // The mirror of the thread above: when the client ends, shutting the upstream down wakes
        // that thread's read, and the join can finish.
        char data[16384];
        for (;;) {
            const size_t n = stream.read_some(asio::buffer(data), ec);
            if (ec) break;
            asio::write(upstream, asio::buffer(data, n), ec);
            if (ec) break;
        }
        ::shutdown(upstream_fd, SHUT_RDWR);
        back.join();
        track(upstream_fd, false);
    }
};

// Listening starts before the accept thread does, so a client may connect as soon as the
// constructor returns. The calls without an error code throw, for example when the port is taken.
TestHttpServer::TestHttpServer(ServerOptions options) : _state(std::make_shared<State>()) {
    _state->options = options;
    if (options.tls) {
        _state->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        // The names select a certificate and key pair: "server" for Trusted, "wrong_host" for
        // WrongHost, and "other_ca_server" for any other kind.
        const char* name = options.cert == CertKind::Trusted     ? "server"
                           : options.cert == CertKind::WrongHost ? "wrong_host"
                                                                 : "other_ca_server";
        _state->tls->use_certificate_chain_file(cert_path(std::string(name) + ".pem"));
        _state->tls->use_private_key_file(cert_path(std::string(name) + ".key"), asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    _state->acceptor.open(endpoint.protocol());
    _state->acceptor.set_option(tcp::acceptor::reuse_address(true));
    _state->acceptor.bind(endpoint);
    _state->acceptor.listen(asio::socket_base::max_listen_connections);
    // Read back from the socket, because a requested port of 0 lets the system choose one.
    _state->port = _state->acceptor.local_endpoint().port();
    std::shared_ptr<State> state = _state;
    _state->accept_thread = std::thread([state] { state->accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
    stop();
}

uint16_t TestHttpServer::port() const {
    return _state->port;
}

std::string TestHttpServer::url(const std::string& path) const {
    return std::string(_state->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(_state->port) + path;
}

// Takes effect from the next request, on open connections too; a call under way keeps its own
// copy. An empty handler brings back builtin_reply().
void TestHttpServer::set_handler(Handler handler) {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->handler = std::move(handler);
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->requests;
}

void TestHttpServer::clear_requests() {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->requests.clear();
}

size_t TestHttpServer::connection_count() const {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->connections;
}

// Later calls return at once, so the destructor may follow an explicit stop. The accept thread is
// joined before the list of connection threads is taken, so no thread can be added afterwards.
void TestHttpServer::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        if (_state->stopping) return;
        _state->stopping = true;
        // Wakes the blocked accept and every blocked read of a connection.
        ::shutdown(_state->acceptor.native_handle(), SHUT_RDWR);
        for (int fd : _state->live_fds) ::shutdown(fd, SHUT_RDWR);
    }
    _state->stopped_cv.notify_all();
    if (_state->accept_thread.joinable()) _state->accept_thread.join();
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        threads.swap(_state->threads);
        // A second pass, for sockets tracked since the first one, such as the upstream of a tunnel
        // that was just being set up.
        for (int fd : _state->live_fds) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex, which the ending threads still need in track() and pause().
    for (std::thread& thread : threads) thread.join();
    boost::system::error_code ec;
    _state->acceptor.close(ec);
}

std::string pattern_bytes(size_t size) {
    std::string bytes(size, '\0');
    // The same size always gives the same bytes. The 7-step alone would repeat every 26 bytes; i /
    // 251 shifts it by a letter every 251, so a misplaced chunk is easier to notice. Byte 0 is
    // 'a', byte 1 is 'h', and byte 251 is 'q' rather than 'p'.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

// Replaces the whole table; names left out of answers no longer resolve.
void set_doh_answers(const std::map<std::string, std::vector<std::string>>& answers) {
    std::lock_guard<std::mutex> lock(doh_mutex());
    doh_table() = answers;
}

// Serves "/bytes/N" and "/resolve?name=X", and gives 404 for the rest. A size that is not a number
// makes stoul throw, which serve() catches by ending the connection without a reply.
ScriptedReply builtin_reply(const RecordedRequest& request) {
    ScriptedReply reply;
    static const std::string kBytes = "/bytes/";
    static const std::string kResolve = "/resolve?name=";
    if (request.target.compare(0, kBytes.size(), kBytes) == 0) {
        const size_t size = std::stoul(request.target.substr(kBytes.size()));
        // The benchmark asks for the same few sizes over and over.
        static std::mutex cache_mutex;
        static std::map<size_t, std::string> cache;
        const std::string* body = nullptr;
        {
            std::lock_guard<std::mutex> lock(cache_mutex);
            // A new entry is empty and gets filled here, while size 0 already matches. The pointer
            // stays valid after the lock is released because std::map does not move its elements
            // on insertion.
            std::string& entry = cache[size];
            if (entry.size() != size) entry = pattern_bytes(size);
            body = &entry;
        }
        // A made entry never changes again: the copy needs no lock, and the
        // connections do not queue behind each other's copies.
        reply.body = *body;
        reply.headers.emplace_back("Content-Type", "application/octet-stream");
        return reply;
    }
    if (request.target.compare(0, kResolve.size(), kResolve) == 0) {
        std::string name = request.target.substr(kResolve.size());
        // "/resolve?name=a.test&type=1" gives "a.test"; without an '&' find returns npos and the
        // whole rest is kept. The name is not percent-decoded.
        name = name.substr(0, name.find('&'));
        std::vector<std::string> addresses;
        {
            std::lock_guard<std::mutex> lock(doh_mutex());
            auto found = doh_table().find(name);
            if (found != doh_table().end()) addresses = found->second;
        }
        std::ostringstream json;
        // Status 3 is the DNS code for a name that does not exist, and 0 is success. A name listed
        // with no addresses is answered like an unknown one.
        json << "{\"Status\":" << (addresses.empty() ? 3 : 0)
             << ",\"TC\":false,\"RD\":true,\"RA\":true,\"AD\":false,\"CD\":false,"
             << "\"Question\":[{\"name\":\"" << name << ".\",\"type\":1}]";
        if (!addresses.empty()) {
            json << ",\"Answer\":[";
            for (size_t i = 0; i < addresses.size(); ++i) {
                json << (i ? "," : "") << "{\"name\":\"" << name << ".\",\"type\":1,\"TTL\":300,\"data\":\""
                     << addresses[i] << "\"}";
            }
            json << "]";
        }
        json << "}";
        reply.body = json.str();
        reply.headers.emplace_back("Content-Type", "application/dns-json");
        return reply;
    }
    reply.status = 404;
    reply.body = "not found";
    return reply;
}

std::string deflate_data(const std::string& text, bool zlib_wrapped) {
    z_stream stream{};
    // Window bits of 15 add the zlib header and checksum, and -15 gives raw deflate data, which
    // gzip_member() needs because it writes its own framing.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, zlib_wrapped ? 15 : -15, 8, Z_DEFAULT_STRATEGY);
    // Sized from deflateBound() so that the single Z_FINISH call can complete; total_out then
    // trims the string to what was written.
    std::string deflated(deflateBound(&stream, text.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(&deflated[0]);
    stream.avail_out = static_cast<uInt>(deflated.size());
    deflate(&stream, Z_FINISH);
    deflated.resize(stream.total_out);
    deflateEnd(&stream);
    return deflated;
}

// Builds header, deflated data and trailer by hand, so that the optional header fields can be
// tested. Flags 0x18 combine 0x08 for a name and 0x10 for a comment.
std::string gzip_member(const std::string& text, bool name_and_comment) {
    const std::string deflated = deflate_data(text, false);
    std::string member = {'\x1f', '\x8b', '\x08', static_cast<char>(name_and_comment ? 0x18 : 0), 0, 0, 0,
                          0,      0,      '\x03'};
    if (name_and_comment) {
        // Each field ends with a zero byte, which has to be appended explicitly because the
        // literal's own terminator is not copied.
        member += std::string("body.txt") + '\0';
        member += std::string("a comment") + '\0';
    }
    member += deflated;
    const uLong crc =
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    for (int i = 0; i < 4; ++i) member += static_cast<char>((crc >> (8 * i)) & 0xFF);
    // The trailer holds the checksum and length of the uncompressed text, low byte first: a length
    // of 300 is written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) member += static_cast<char>((text.size() >> (8 * i)) & 0xFF);
    return member;
}

// Answers a resumed download. For "bytes=4-" on a 10-byte resource it sends 206, "bytes 4-9/10"
// and the last 6 bytes. Without a "bytes=" range the whole resource goes out with the default
// status.
ScriptedReply range_reply(const std::string& resource, const RecordedRequest& request) {
    ScriptedReply reply;
    const std::string range = request.header("Range");
    static const std::string kPrefix = "bytes=";
    if (range.compare(0, kPrefix.size(), kPrefix) != 0) {
        reply.body = resource;
        return reply;
    }
    const size_t first = std::stoul(range.substr(kPrefix.size()));
    if (first >= resource.size()) {
        reply.status = 416;
        reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(resource.size()));
        return reply;
    }
    reply.status = 206;
    reply.body = resource.substr(first);
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(resource.size() - 1) + "/" +
                                                    std::to_string(resource.size()));
    return reply;
}

std::string base64(const std::string& text) {
    if (text.empty()) return std::string();
    std::unique_ptr<char[]> encoded = com::pluginsystem::base::base64_encode(
        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // A null result from the encoder becomes an empty string.
    return encoded ? std::string(encoded.get()) : std::string();
}

}  // namespace qmd_test::http
