// Loopback HTTP and HTTPS servers for the HTTP stack's tests and benchmarks:
// every request is recorded and every reply is scripted. One listener on
// 127.0.0.1 with an ephemeral port; a thread per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qmd_test::http {

typedef std::vector<std::pair<std::string, std::string>> HeaderList;

struct RecordedRequest {
    std::string method;
    std::string target;
    std::string version;
    HeaderList headers;
    std::string body;
    bool tls = false;
    // The first value of a header, by name in any letter case; empty when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// A 1xx response sent ahead of the final one.
struct InterimReply {
    int status = 100;
    HeaderList headers;
};

struct ScriptedReply {
    std::vector<InterimReply> interim;
    int status = 200;
    HeaderList headers;
    std::string body;
    // Content-Length is sent unless the reply ends by closing the connection.
    bool close_after = false;
    int stall_before_ms = 0;
    // A pause after that many body bytes (stall_ms), then the rest.
    size_t stall_after_bytes = static_cast<size_t>(-1);
    int stall_ms = 0;
    // Sends only that many body bytes, then closes (Content-Length stays).
    size_t truncate_at = static_cast<size_t>(-1);
};

typedef std::function<ScriptedReply(const RecordedRequest&)> Handler;

enum class CertKind {
    Trusted,    // from the test CA, for 127.0.0.1 and localhost
    WrongHost,  // from the test CA, for another host name
    OtherCa,    // for 127.0.0.1, from a CA no test trusts
};

struct ServerOptions {
    bool tls = false;
    CertKind cert = CertKind::Trusted;
    // A CONNECT proxy (plain listener) that asks for Basic credentials when
    // a user is set; it only tunnels to 127.0.0.1.
    bool proxy = false;
    std::string proxy_user;
    std::string proxy_password;
    // 0: an ephemeral port. A given one lets a restarted server take the
    // place of a killed one (the listener reuses the address).
    uint16_t port = 0;
};

class TestHttpServer {
public:
    explicit TestHttpServer(ServerOptions options = ServerOptions());
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    uint16_t port() const;
    // "http(s)://127.0.0.1:<port>" followed by the path.
    std::string url(const std::string& path) const;
    // Replaces the handler; without one every request gets the built-in routes.
    void set_handler(Handler handler);
    std::vector<RecordedRequest> requests() const;
    void clear_requests();
    size_t connection_count() const;
    void stop();

private:
    struct State;
    std::shared_ptr<State> _state;
};

// The built-in routes: "/bytes/<n>" gives n bytes of a fixed pattern,
// "/resolve?name=<host>" answers in the DNS-over-HTTPS JSON form from the
// table given to set_doh_answers, anything else 404.
ScriptedReply builtin_reply(const RecordedRequest& request);
std::string pattern_bytes(size_t size);
// Answers of the JSON mode: host name -> addresses (type 1 records).
void set_doh_answers(const std::map<std::string, std::vector<std::string>>& answers);

// One gzip member of the text; flags add a file name and a comment.
std::string gzip_member(const std::string& text, bool name_and_comment = false);
// The text deflated, as a zlib stream or as raw deflate data.
std::string deflate_data(const std::string& text, bool zlib_wrapped);
// Serves a resource honouring "Range: bytes=<first>-" with 206 and Content-Range.
ScriptedReply range_reply(const std::string& resource, const RecordedRequest& request);

std::string base64(const std::string& text);

}  // namespace qmd_test::http
