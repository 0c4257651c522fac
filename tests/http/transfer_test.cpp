// Transfers against the loopback servers: the add kinds, gzip bodies, body
// caps, headers, removal, timeouts, the proxy, redirects and certificates.
#include <atomic>

// GCC 12 misreads the copy of an empty boost::function member as a read of
// uninitialised bytes.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "base/http_curl_define.h"
#include "base/util.h"
#include "tests/http/support/transfer_fixture.h"

namespace qmd_test::http {
namespace {

using qh::HttpTask_Failed;
using qh::HttpTask_Removed;
using qh::HttpTask_Succeed;

// Drives transfer commands through the fixture's loop and checks both ends: the completion the
// caller gets and the requests the server recorded. A test scripts the server's handler first,
// then posts a command and blocks until it completes, so handlers may refer to the test's locals
// and to the current table row. Settings made on the loop's task, such as the body cap, timeout or
// proxy, stay in force for later transfers of the same test, which is why tables set them anew for
// each row. Pooled handles are reused as well, so some tests run a second transfer to see that
// nothing sticks.
TEST_F(TransferTest, DownloadToMemorySendsHeadersAndCookies) {
    const std::string cookies =
        std::string("a=Al1ceC00kie") + com::pluginsystem::base::COOKIE_SEPARATOR + "b=B0bC00kie";
    // The same expectations hold for both servers; only the recorded tls flag differs, and it
    // shows that the request really came in over the expected kind of connection.
    for (TestHttpServer* target : {&server, &tls_server}) {
        target->clear_requests();
        const Completion done = run(download(target->url("/bytes/5000"), {"X-Test: yes", "Accept: */*"}, cookies));
        EXPECT_EQ(HttpTask_Succeed, done.result);
        EXPECT_EQ(200, done.http_code);
        EXPECT_EQ(0, done.network_code);
        EXPECT_EQ(pattern_bytes(5000), done.body);
        EXPECT_TRUE(done.started);
        const std::vector<RecordedRequest> requests = target->requests();
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ("GET", requests[0].method);
        EXPECT_EQ("/bytes/5000", requests[0].target);
        EXPECT_EQ("yes", requests[0].header("X-Test"));
        EXPECT_FALSE(requests[0].has_header("Expect"));
        // The cookies are searched for one by one, so the test does not depend on their order or
        // on the separator used on the wire.
        const std::string sent = requests[0].header("Cookie");
        EXPECT_NE(std::string::npos, sent.find("a=Al1ceC00kie")) << sent;
        EXPECT_NE(std::string::npos, sent.find("b=B0bC00kie")) << sent;
        EXPECT_EQ(target == &tls_server, requests[0].tls);
    }
}

TEST_F(TransferTest, UploadFromMemoryPostsTheBlock) {
    const std::string body = pattern_bytes(200000);
    server.set_handler([](const RecordedRequest& request) {
        ScriptedReply reply;
        // The reply carries the size the server received, so the completion's body confirms the
        // upload independently of the recorded request.
        reply.body = "got " + std::to_string(request.body.size());
        return reply;
    });
    auto cmd = boost::make_shared<qh::AddTransTaskUploadMemoryCmd>(
        next_cookie(), server.url("/upload"), "", std::vector<std::string>{"Content-Type: text/plain"}, block_of(body));
    const Completion done = run(cmd);
    EXPECT_EQ(HttpTask_Succeed, done.result);
    EXPECT_EQ("got 200000", done.body);
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_EQ(body, requests[0].body);
    EXPECT_EQ("text/plain", requests[0].header("Content-Type"));
    // libcurl can add "Expect: 100-continue" to a large POST and hold the body back for an interim
    // reply; the command must not let that happen.
    EXPECT_FALSE(requests[0].has_header("Expect"));
}

TEST_F(TransferTest, FormUploadPullsChunksFromTheCallback) {
    const std::string payload = pattern_bytes(100000);
    tls_server.set_handler([](const RecordedRequest&) { return ScriptedReply(); });
    std::atomic<size_t> offset{0};
    std::atomic<int> calls{0};
    qh::HttpTaskCallbacks callbacks;
    // Hands out the payload 30000 bytes at a time and moves on by the size really cut, so the
    // offset never passes the end, where substr would throw. For 100000 bytes that makes pieces of
    // 30000, 30000, 30000 and 10000.
    callbacks.on_read_form_data = [&](int, boost::shared_ptr<qh::HttpMemoryBlock>& chunk) {
        ++calls;
        const size_t at = offset.load();
        const std::string piece = payload.substr(at, 30000);
        offset += piece.size();
        chunk = block_of(piece);
        return PluginSDK_Succeed;
    };
    auto cmd = boost::make_shared<qh::AddTransTaskUploadFormFromCallbackCmd>(
        next_cookie(), tls_server.url("/form"), "", std::vector<std::string>{}, payload.size(), 5, 30, callbacks);
    EXPECT_EQ(3, cmd->get_type());
    const Completion done = run(cmd);
    EXPECT_EQ(HttpTask_Succeed, done.result) << done.network_code << " " << done.http_code;
    // The command counts the outstanding form bytes down to zero, and the callback is then not
    // asked again: four calls for four pieces, with no fifth to learn that the data is over.
    EXPECT_EQ(0, cmd->_len_form_data);
    EXPECT_EQ(4, calls.load());
    const std::vector<RecordedRequest> requests = tls_server.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_NE(std::string::npos, requests[0].header("Content-Type").find("multipart/form-data"));
    const std::string& form = requests[0].body;
    EXPECT_NE(std::string::npos, form.find("name=\"filename\"; filename=\"name\""));
    EXPECT_NE(std::string::npos, form.find("Content-Type: application/octet-stream"));
    // Finding the payload in one stretch shows that the pieces were joined in order with nothing
    // between them.
    EXPECT_NE(std::string::npos, form.find(payload));
}

// The command announces 1000 bytes, but the callback reports failure and sets no block. The
// transfer must end as aborted and not go out with a short or empty form.
TEST_F(TransferTest, FormUploadWithoutDataAborts) {
    qh::HttpTaskCallbacks callbacks;
    callbacks.on_read_form_data = [](int, boost::shared_ptr<qh::HttpMemoryBlock>&) { return PluginSDK_Error_Failed; };
    auto cmd = boost::make_shared<qh::AddTransTaskUploadFormFromCallbackCmd>(
        next_cookie(), server.url("/form"), "", std::vector<std::string>{}, 1000, 0, 0, callbacks);
    const Completion done = run(cmd);
    EXPECT_EQ(HttpTask_Failed, done.result);
    EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, done.network_code);
}

// These commands are examined without being posted, so the made-up URL "u" and the repeated cookie
// 1 do no harm. A new command must start with all four outcome fields at zero.
TEST_F(TransferTest, CommandKindsAndFreshOutcome) {
    auto memory = download("http://127.0.0.1:1/");
    auto upload =
        boost::make_shared<qh::AddTransTaskUploadMemoryCmd>(1, "u", "", std::vector<std::string>{}, block_of("x"));
    auto file = boost::make_shared<qh::AddTransTaskDownloadToFileCmd>(1, "u", "", std::vector<std::string>{}, 0,
                                                                      "/tmp/x", false);
    EXPECT_EQ(1, memory->get_type());
    EXPECT_EQ(2, upload->get_type());
    EXPECT_EQ(4, file->get_type());
    EXPECT_EQ(0, memory->_result);
    EXPECT_EQ(0, memory->_local_code);
    EXPECT_EQ(0, memory->_network_code);
    EXPECT_EQ(0, memory->_http_code);
    // Without a task the command gives back an error code instead of using the null pointer.
    EXPECT_EQ(6, memory->execute(nullptr));
    // A negative limit is stored as zero, which the receiving side's counterpart uses in
    // TransferTimeoutAndSpeedLimit to lift a limit.
    qh::SendSpeedLimitCmd negative(-5);
    EXPECT_EQ(0, negative._limit);
    // Not owned by a shared pointer: refused loudly.
    qh::AddTransTaskDownloadToMemoryCmd loose(1, "u", "", {});
    // The task is a real one here, so the exception cannot be mixed up with the null case above.
    // The command asks for a shared pointer to itself, which exists only if a shared pointer
    // already owns it.
    EXPECT_THROW(loose.execute(&loop.task()), boost::bad_weak_ptr);
}

TEST_F(TransferTest, ErrorRepliesKeepTheirBody) {
    server.set_handler([](const RecordedRequest&) {
        ScriptedReply reply;
        reply.status = 429;
        reply.headers.emplace_back("Retry-After", "7");
        reply.body = "slow down";
        return reply;
    });
    // Must be set before the transfer, because the names are looked up when it completes. The
    // caller's letter case is kept in the result, and a header that never came has no entry at all
    // instead of an empty one.
    loop.read_on_complete({"Retry-After", "x-absent"});
    const Completion done = get(server.url("/busy"));
    // The HTTP status alone makes this a failure: the network code stays 0 and the body is
    // delivered, so a caller can still read the server's explanation.
    EXPECT_EQ(HttpTask_Failed, done.result);
    EXPECT_EQ(429, done.http_code);
    EXPECT_EQ(0, done.network_code);
    EXPECT_EQ("slow down", done.body);
    ASSERT_EQ(1u, done.complete_headers.count("Retry-After"));
    EXPECT_EQ("7", done.complete_headers.at("Retry-After"));
    EXPECT_EQ(0u, done.complete_headers.count("x-absent"));
}

TEST_F(TransferTest, GzipAndDeflateBodies) {
    const std::string text = pattern_bytes(300000);
    const std::string member = gzip_member(text);
    std::string corrupt = gzip_member("abc");
    // A gzip member ends with four bytes of CRC and four of length, so the eighth byte from the
    // end is the first of the CRC. The compressed data stays intact, and the text is expected in
    // spite of the mismatch.
    corrupt[corrupt.size() - 8] ^= 1;
    // Damaged input does not fail the transfer: a bad checksum still gives the text, and a body
    // that is not gzip comes through as it is. The encoding name is matched by exact case, so
    // "GZIP" leaves the body compressed. The cap applies to the inflated size: 300000 bytes fail
    // against 200000 and fit into 1 << 24, which is 16777216.
    struct Case {
        const char* what;
        std::string encoding;
        std::string body;
        size_t cap;
        int result;
        int local_code;
        std::string expected;
    } cases[] = {
        {"single", "gzip", member, 1 << 24, HttpTask_Succeed, 0, text},
        {"concatenated", "gzip", gzip_member("one,") + gzip_member("two"), 1 << 24, HttpTask_Succeed, 0, "one,two"},
        {"corrupt crc", "gzip", corrupt, 1 << 24, HttpTask_Succeed, 0, "abc"},
        {"not gzip", "gzip", "plain", 1 << 24, HttpTask_Succeed, 0, "plain"},
        {"truncated", "gzip", member.substr(0, 20), 1 << 24, HttpTask_Succeed, 0, ""},
        {"other letter case", "GZIP", gzip_member("x"), 1 << 24, HttpTask_Succeed, 0, gzip_member("x")},
        {"inflated over the cap", "gzip", member, 200000, HttpTask_Failed, qh::HttpLocal_Body_Too_Large, ""},
        {"zlib stream", "deflate", deflate_data(text, true), 1 << 24, HttpTask_Succeed, 0, text},
        {"raw deflate", "deflate", deflate_data(text, false), 1 << 24, HttpTask_Succeed, 0, text},
        {"deflate over the cap", "deflate", deflate_data(text, true), 200000, HttpTask_Failed,
         qh::HttpLocal_Body_Too_Large, ""},
    };
    for (const Case& c : cases) {
        // Set for every row, since the cap stays on the task; the 200000 of the gzip row would
        // otherwise fail the zlib row after it.
        loop.task().set_max_body_size(c.cap);
        server.set_handler([&](const RecordedRequest&) {
            ScriptedReply reply;
            reply.headers.emplace_back("Content-Encoding", c.encoding);
            reply.body = c.body;
            return reply;
        });
        const Completion done = get(server.url("/gz"));
        EXPECT_EQ(c.result, done.result) << c.what;
        EXPECT_EQ(c.local_code, done.local_code) << c.what;
        // How much text comes out of the first 20 compressed bytes is left open: whatever arrives,
        // even nothing, must be a prefix of the original.
        if (c.what == std::string("truncated")) {
            EXPECT_EQ(text.substr(0, done.body.size()), done.body) << c.what;
        } else {
            // Compared through EXPECT_TRUE, so that a mismatch prints the size and not hundreds of
            // thousands of bytes.
            EXPECT_TRUE(c.expected == done.body) << c.what << ": " << done.body.size() << " bytes";
        }
        // Libcurl never decodes on its own.
        EXPECT_FALSE(server.requests().back().has_header("Accept-Encoding")) << c.what;
    }
}

TEST_F(TransferTest, MemoryBodyOverTheCapFailsEmpty) {
    loop.task().set_max_body_size(100000);
    // With close_after the body ends when the connection closes and no length is announced, so the
    // limit has to be noticed while data arrives. Both ways must end alike.
    for (bool announced : {true, false}) {
        server.set_handler([announced](const RecordedRequest&) {
            ScriptedReply reply;
            reply.body = pattern_bytes(100001);
            reply.close_after = !announced;
            return reply;
        });
        const Completion done = get(server.url("/big"));
        EXPECT_EQ(HttpTask_Failed, done.result) << announced;
        EXPECT_EQ(qh::HttpLocal_Body_Too_Large, done.local_code) << announced;
        // The transfer is stopped by refusing what libcurl hands over, which libcurl reports as a
        // write error; the local code is what tells the caller that size was the reason. The part
        // already received is dropped.
        EXPECT_EQ(CURLE_WRITE_ERROR, done.network_code) << announced;
        EXPECT_TRUE(done.body.empty()) << announced;
    }
    server.set_handler([](const RecordedRequest&) {
        ScriptedReply reply;
        reply.body = pattern_bytes(100000);
        return reply;
    });
    // The limit is inclusive: exactly 100000 bytes pass where 100001 failed, and the refused
    // transfers before it leave nothing behind that would fail this one.
    EXPECT_EQ(HttpTask_Succeed, get(server.url("/fits")).result);
}

// A 10 MiB body costs the pool a small multiple of itself, sized from
// Content-Length or grown without it.
TEST_F(TransferTest, MemoryHeldByALargeBodyIsBounded) {
    const size_t size = 10u << 20;
    for (bool announced : {true, false}) {
        server.set_handler([announced, size](const RecordedRequest&) {
            ScriptedReply reply;
            reply.body = pattern_bytes(size);
            reply.close_after = !announced;
            return reply;
        });
        const Completion done = get(server.url("/large"));
        ASSERT_EQ(HttpTask_Succeed, done.result);
        ASSERT_EQ(size, done.body.size());
        // The run's thread lets go of its last reference when the run ends.
        loop.wait_idle();
        int freed = 0;
        int kept = 0;
        loop.pool().recycle(600000, &freed, &kept);
        // With a known length the pool may keep the body's 10 MiB plus 1 MiB, 11534336 bytes in
        // all. A body that grows without a length may leave up to four times its size plus 1 MiB,
        // 42991616 bytes, for the blocks outgrown on the way.
        EXPECT_LE(static_cast<size_t>(kept), (announced ? 1 : 4) * size + (1u << 20)) << announced;
        com::pluginsystem::base::platform::sleep(5);
        // Must come after the measurement, as it empties the pool. It also gives the second round
        // a pool without the first round's blocks.
        loop.pool().recycle(1, &freed, &kept);
        EXPECT_EQ(0, kept);
    }
}

TEST_F(TransferTest, HeaderTableLimits) {
    server.set_handler([](const RecordedRequest&) {
        ScriptedReply reply;
        for (int i = 0; i < 150; ++i) reply.headers.emplace_back("X-H" + std::to_string(i), std::to_string(i));
        reply.headers.emplace_back("Set-Cookie", "first=1");
        reply.headers.emplace_back("Set-Cookie", "second=2");
        reply.body = "ok";
        return reply;
    });
    const Completion done = get(server.url("/many"));
    EXPECT_EQ(HttpTask_Succeed, done.result);
    // The table takes one entry more than the constant says. The first arrivals win, so x-h0 is
    // present although later headers were turned away.
    EXPECT_EQ(qh::HttpCurlEasy::kMaxStoredHeaders + 1, done.headers.size());
    EXPECT_EQ("0", done.headers.at("x-h0"));
    // Status line, 150 + 2 header lines, Content-Length and the empty line.
    EXPECT_EQ(155, done.header_calls);
    // Of the 153 named lines, which are 150 numbered ones, two cookies and Content-Length, 101 are
    // stored and 52 are discarded with a log line each. The 101 and the 100 in the text follow
    // kMaxStoredHeaders, so a new value there means changing both here.
    EXPECT_EQ(size_t(150 + 2 + 1 - 101), lines_with("header count 100, discard").size());
    EXPECT_TRUE(lines_with("first=1").empty());
    // Both cookies come after the table is full and share one name, yet each must be handed on, in
    // order; the table's limit does not apply to them.
    const std::vector<std::string> cookies = loop.set_cookie_lines();
    ASSERT_EQ(2u, cookies.size());
    EXPECT_EQ("first=1", cookies[0]);
    EXPECT_EQ("second=2", cookies[1]);
}

TEST_F(TransferTest, RedirectHops) {
    server.set_handler([&](const RecordedRequest& request) {
        ScriptedReply reply;
        if (request.target == "/found") {
            reply.status = 302;
            reply.headers.emplace_back("Location", "/moved");
        } else if (request.target == "/moved") {
            reply.status = 301;
            reply.headers.emplace_back("Location", "/bytes/10");
        } else {
            return builtin_reply(request);
        }
        return reply;
    });
    // The chain runs from /found by a 302 to /moved, then by a 301 to /bytes/10, whose 200 decides
    // the result. That makes three recorded requests for a single completion.
    const Completion done = get(server.url("/found"));
    EXPECT_EQ(HttpTask_Succeed, done.result);
    EXPECT_EQ(pattern_bytes(10), done.body);
    EXPECT_EQ(3u, server.requests().size());
    // Status line, Location, Content-Length, empty line of the 301 hop and
    // of the final reply with its Content-Type; none of the 302 hop.
    EXPECT_EQ(4 + 4, done.header_calls);
}

// Each response of a chain has headers of its own, a redirect's and an
// interim one's included: the final reply is decoded by its own
// Content-Encoding and read by its own map.
TEST_F(TransferTest, TheFinalReplyIsReadByItsOwnHeaders) {
    const std::string text = pattern_bytes(20000);
    struct Case {
        const char* what;
        int first_status;  // a redirect to /final, or a 1xx before the reply
        const char* first_encoding;
        std::string final_encoding;  // empty: no such header
    };
    const Case cases[] = {
        {"302 identity, 200 gzip", 302, "identity", "gzip"},       {"302 gzip, 200 deflate", 302, "gzip", "deflate"},
        {"302 deflate, 200 identity", 302, "deflate", "identity"}, {"301 gzip, 200 without encoding", 301, "gzip", ""},
        {"103 deflate, 200 gzip", 103, "deflate", "gzip"},         {"100 gzip, 200 identity", 100, "gzip", "identity"},
    };
    loop.read_on_complete({"Content-Encoding", "X-Hop"});
    for (const Case& c : cases) {
        server.set_handler([&](const RecordedRequest& request) {
            ScriptedReply reply;
            const HeaderList first = {{"Content-Encoding", c.first_encoding}, {"X-Hop", "first"}};
            // Only a redirect row answers /first separately; its second request, to /final, falls
            // through to the final reply. In a 1xx row the single request to /first gets the
            // interim headers and the final reply together.
            if (c.first_status >= 200 && request.target == "/first") {
                reply.status = c.first_status;
                reply.headers = first;
                reply.headers.emplace_back("Location", "/final");
                reply.body = "moved";
                return reply;
            }
            if (c.first_status < 200) reply.interim.push_back({c.first_status, first});
            if (!c.final_encoding.empty()) reply.headers.emplace_back("Content-Encoding", c.final_encoding);
            reply.body = c.final_encoding == "gzip"      ? gzip_member(text)
                         : c.final_encoding == "deflate" ? deflate_data(text, true)
                                                         : text;
            return reply;
        });
        const Completion done = get(server.url("/first"));
        EXPECT_EQ(HttpTask_Succeed, done.result) << c.what;
        EXPECT_TRUE(text == done.body) << c.what << ": " << done.body.size() << " bytes";
        // An absent header is read as an empty text, which is how the row without a final encoding
        // describes it.
        const auto encoding = done.complete_headers.find("Content-Encoding");
        EXPECT_EQ(c.final_encoding, encoding == done.complete_headers.end() ? "" : encoding->second) << c.what;
        // X-Hop comes with the first response only. Content-Encoding might merely be overwritten
        // by the final reply, but X-Hop can vanish only if the stored headers are emptied between
        // responses.
        EXPECT_EQ(0u, done.complete_headers.count("X-Hop")) << c.what;
        EXPECT_EQ(0u, done.headers.count("x-hop")) << c.what;
        // A body that is not gzip comes through unchanged, as the "not gzip" row of
        // GzipAndDeflateBodies shows, so equal text alone does not prove that a stale encoding was
        // ignored. The log is therefore searched too.
        EXPECT_TRUE(lines_with(" fail").empty()) << c.what;
    }
}

// A flood of headers puts a bounded number of lines in the log: the first
// header lines of the response as ever (a debug line each, the discard line
// past the 101st stored), then one line with the count of the rest, also
// when libcurl cuts the headers off at its cap.
TEST_F(TransferTest, AHeaderFloodLogsABoundedNumberOfLines) {
    const size_t logged = qh::HttpCurlEasy::kLoggedHeaderLines;
    struct Case {
        const char* what;
        size_t headers;
        bool cut;
    };
    const Case cases[] = {{"within libcurl's cap", 8000, false}, {"past libcurl's cap", 40000, true}};
    for (const Case& c : cases) {
        server.set_handler([&](const RecordedRequest&) {
            ScriptedReply reply;
            for (size_t i = 0; i < c.headers; ++i) reply.headers.emplace_back("X-Flood" + std::to_string(i), "v");
            reply.body = "ok";
            return reply;
        });
        // Empties the log for each row, as the counts below are meant for one transfer only.
        qmd_test::clear_log();
        const Completion done = get(server.url("/flood"));
        EXPECT_EQ(c.cut ? HttpTask_Failed : HttpTask_Succeed, done.result) << c.what;
        // Allows two lines for each logged header, the debug line and the discard line, and 50 for
        // the rest of the transfer. The bound does not depend on the number of headers sent.
        EXPECT_LT(qmd_test::log_lines().size(), 2 * logged + 50) << c.what;
        // Of the logged lines one is the status line, which is not stored, and the next 101 fill
        // the table; each one after that brings a discard line.
        EXPECT_EQ(logged - (qh::HttpCurlEasy::kMaxStoredHeaders + 1) - 1,
                  lines_with("header count 100, discard").size())
            << c.what;
        const std::vector<std::string> summary = lines_with("more header lines not logged");
        ASSERT_EQ(1u, summary.size()) << c.what;
        // Status line, the flood, Content-Length and the empty line.
        if (!c.cut) {
            // The response has 1 + 8000 + 2 lines, so the summary must name 8003 less those
            // logged. In the cut row the total depends on where libcurl stops, so only the
            // presence of one summary is checked there.
            EXPECT_NE(std::string::npos, summary[0].find(" " + std::to_string(1 + c.headers + 2 - logged) + " more"))
                << summary[0];
        }
    }
}

TEST_F(TransferTest, HttpsNeverRedirectsToClearText) {
    tls_server.set_handler([&](const RecordedRequest&) {
        ScriptedReply reply;
        reply.status = 302;
        reply.headers.emplace_back("Location", server.url("/bytes/10"));
        return reply;
    });
    const Completion refused = get(tls_server.url("/to-http"));
    EXPECT_EQ(HttpTask_Failed, refused.result);
    EXPECT_EQ(CURLE_UNSUPPORTED_PROTOCOL, refused.network_code);
    // The refusal must come before any connection to the new address: the clear-text server has
    // seen no request.
    EXPECT_TRUE(server.requests().empty());
    // The same handle later carries an http transfer that may go to https.
    server.set_handler([&](const RecordedRequest&) {
        ScriptedReply reply;
        reply.status = 302;
        reply.headers.emplace_back("Location", tls_server.url("/bytes/10"));
        return reply;
    });
    // The TLS server has to stop redirecting, or the upgraded transfer would be sent back to clear
    // text and refused like the first one.
    tls_server.set_handler([](const RecordedRequest& request) { return builtin_reply(request); });
    const Completion upgraded = get(server.url("/to-https"));
    EXPECT_EQ(HttpTask_Succeed, upgraded.result);
    EXPECT_EQ(pattern_bytes(10), upgraded.body);
}

// libcurl can read local files through file URLs; the handle must be limited to the two web
// schemes, so the URL fails as unsupported whether or not the file exists.
TEST_F(TransferTest, OnlyHttpAndHttps) {
    const Completion done = get("file:///etc/hostname");
    EXPECT_EQ(HttpTask_Failed, done.result);
    EXPECT_EQ(CURLE_UNSUPPORTED_PROTOCOL, done.network_code);
}

TEST_F(TransferTest, ServerCertificatesThatMustBeRefused) {
    // One certificate comes from a different authority, the other names a different host. Both
    // checks must be on, since either kind alone has to stop the transfer.
    for (CertKind kind : {CertKind::OtherCa, CertKind::WrongHost}) {
        ServerOptions options;
        options.tls = true;
        options.cert = kind;
        TestHttpServer bad(options);
        const Completion done = get(bad.url("/bytes/10"));
        EXPECT_EQ(HttpTask_Failed, done.result);
        EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, done.network_code);
        // The handshake fails before any HTTP is sent, so no header or cookie reaches such a
        // server.
        EXPECT_TRUE(bad.requests().empty());
    }
}

TEST_F(TransferTest, RemoveWhileQueuedAndWhileRunning) {
    server.set_handler([](const RecordedRequest& request) {
        ScriptedReply reply;
        reply.body = pattern_bytes(100000);
        if (request.target == "/stall") {
            // Sends 1000 of the 100000 bytes and then holds still for a minute, so that the remove
            // finds the transfer in the middle of its body.
            reply.stall_after_bytes = 1000;
            reply.stall_ms = 60000;
        }
        return reply;
    });
    // Not yet attached when the remove runs: the transfer goes on.
    auto queued = download(server.url("/quick"));
    loop.task().post_cmd(queued);
    loop.post(boost::make_shared<qh::RemoveTransTaskCmd>(queued->_cookie));
    // Success shows that a remove for a cookie not yet attached is dropped and not kept for when
    // the transfer arrives.
    EXPECT_EQ(HttpTask_Succeed, loop.wait(queued->_cookie).result);

    auto running = download(server.url("/stall"));
    loop.post(running);
    // The start callback may come before the server has read the request. The loop below therefore
    // waits for the second recorded request, /quick being the first, to be sure the transfer is
    // under way.
    ASSERT_TRUE(loop.wait_started(running->_cookie));
    while (server.requests().size() < 2) com::pluginsystem::base::platform::sleep(5);
    loop.post(boost::make_shared<qh::RemoveTransTaskCmd>(running->_cookie));
    const Completion removed = loop.wait(running->_cookie);
    EXPECT_EQ(HttpTask_Removed, removed.result);
    // For libcurl a removal is an abort by callback, the same code a failed form read gives; only
    // the result tells Removed from Failed.
    EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, removed.network_code);
    // Already complete: nothing changes.
    loop.post(boost::make_shared<qh::RemoveTransTaskCmd>(running->_cookie));
    loop.post(boost::make_shared<qh::ChannelSetTimeoutTaskCmd>(running->_cookie, 1));
    EXPECT_EQ(HttpTask_Succeed, get(server.url("/after")).result);
    // Neither the late remove nor the late timeout change may complete the cookie a second time.
    EXPECT_EQ(1u, loop.completion_count(running->_cookie));
}

TEST_F(TransferTest, TransferTimeoutAndSpeedLimit) {
    server.set_handler([](const RecordedRequest& request) {
        ScriptedReply reply;
        // libcurl's limit is coarse on loopback: the slow body is large.
        reply.body = pattern_bytes(request.target == "/slow" ? 16 << 20 : 1 << 20);
        // Thirty seconds of silence before the reply, far past the one-second limit, so the
        // timeout is what ends this transfer.
        if (request.target == "/stall") reply.stall_before_ms = 30000;
        return reply;
    });
    loop.task().set_timeout(10, 1, 100);
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, get(server.url("/stall")).network_code);
    EXPECT_EQ(HttpTask_Succeed, get(server.url("/fast")).result);
    // At 20 KB/s the body takes far longer than the one-second limit.
    loop.post(boost::make_shared<qh::RecvSpeedLimitCmd>(20000));
    // The body is 16777216 bytes; at 20000 bytes a second it would need about 839 seconds. Data
    // keeps flowing, so this shows that the limit covers the whole transfer and not just silence.
    const Completion limited = get(server.url("/slow"));
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, limited.network_code);
    // Zero lifts the limit. Left in force, it would stretch the 1 MiB of /fast-again to about 52
    // seconds and run into the timeout as well.
    loop.post(boost::make_shared<qh::RecvSpeedLimitCmd>(0));
    EXPECT_EQ(HttpTask_Succeed, get(server.url("/fast-again")).result);
}

TEST_F(TransferTest, ProxyTunnelWithCredentials) {
    ServerOptions options;
    options.proxy = true;
    options.proxy_user = "proxyuser";
    options.proxy_password = "Pr0xyPass";
    TestHttpServer proxy(options);
    struct Case {
        const char* password;
        int result;
    } cases[] = {{"Pr0xyPass", HttpTask_Succeed}, {"wrong", HttpTask_Failed}};
    for (const Case& c : cases) {
        proxy.clear_requests();
        tls_server.clear_requests();
        // The new password replaces the one of the round before, and the wrong one must fail even
        // though a tunnel with the right one was opened just earlier.
        ASSERT_EQ(0, loop.task().set_proxy(1, "127.0.0.1", proxy.port(), "proxyuser", c.password));
        const Completion done = get(tls_server.url("/bytes/100"), {"Authorization: Bearer T0kenValue"});
        EXPECT_EQ(c.result, done.result) << c.password;
        const std::vector<RecordedRequest> requests = proxy.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ("CONNECT", requests.back().method);
        EXPECT_EQ("127.0.0.1:" + std::to_string(tls_server.port()), requests.back().target);
        // The proxy credentials belong to the CONNECT request, while the caller's Authorization
        // header is checked at the far end of the tunnel.
        EXPECT_EQ("Basic " + base64(std::string("proxyuser:") + c.password),
                  requests.back().header("Proxy-Authorization"));
        if (c.result == HttpTask_Succeed) {
            EXPECT_EQ(pattern_bytes(100), done.body);
            ASSERT_EQ(1u, tls_server.requests().size());
            EXPECT_EQ("Bearer T0kenValue", tls_server.requests()[0].header("Authorization"));
        }
    }
    // Type 0 switches the proxy off and needs no host. The next two calls are refused, one for its
    // empty host and one for its unknown type.
    EXPECT_EQ(0, loop.task().set_proxy(0, "", 0, "", ""));
    EXPECT_EQ(6, loop.task().set_proxy(1, "", 8080, "", ""));
    EXPECT_EQ(6, loop.task().set_proxy(7, "127.0.0.1", 8080, "", ""));
    // A refused call must leave the direct connection in force; had one been half applied, this
    // transfer would be sent towards port 8080.
    EXPECT_EQ(HttpTask_Succeed, get(tls_server.url("/bytes/1")).result);
    for (const char* secret : {"Pr0xyPass", "wrong", "proxyuser", "T0kenValue"}) {
        EXPECT_TRUE(lines_with(secret).empty()) << secret;
    }
    // Basic credentials travel in base64, where neither the user nor the password can be found as
    // plain text, so the encoded pair needs a search of its own.
    EXPECT_TRUE(lines_with(base64("proxyuser:Pr0xyPass")).empty());
    EXPECT_FALSE(lines_with("CONNECT 127.0.0.1").empty()) << "the debug output was not captured";
}

// Every line a run logs, over transfers that reuse pooled handles, is free
// of cookie values, credentials and the redacted query values.
TEST_F(TransferTest, LogSweepCarriesNoSecrets) {
    server.set_handler([](const RecordedRequest& request) {
        ScriptedReply reply;
        reply.headers.emplace_back("Set-Cookie", "srv=Srv5ecret; Path=/");
        // The same cookie name again with another value makes libcurl replace the stored cookie,
        // which it reports in a different message from the one for adding it. A search for the
        // first value finds the second too, as it is a prefix.
        reply.headers.emplace_back("Set-Cookie", "srv=Srv5ecret2; Path=/");
        if (request.target.find("/redirect") == 0) {
            reply.status = 307;
            // The redirect's target carries the query values as well, so they pass through the
            // Location header and the follow-up request besides the first URL.
            reply.headers.emplace_back("Location", "/bytes/10?devuid=Dev1d&rand=R4nd&logid=L0g1d");
        } else {
            reply.body = "done";
        }
        return reply;
    });
    for (int round = 0; round < 3; ++round) {
        for (const std::string& url :
             {server.url("/redirect?devuid=Dev1d&rand=R4nd&logid=L0g1d"), tls_server.url("/bytes/64?rand=R4nd")}) {
            const Completion done =
                run(download(url, {"Authorization: Basic QXV0aFNlY3JldA==", "X-Keep: visible"}, "cli=C00kieVal"));
            EXPECT_EQ(HttpTask_Succeed, done.result);
        }
    }
    // Six transfers ran one after the other over two servers; a single idle handle at the end
    // means that they shared it, and with it whatever state it keeps.
    EXPECT_EQ(1u, loop.task().get_idle_easy_count()) << "handles were not reused";
    EXPECT_FALSE(lines_with("X-Keep: visible").empty()) << "the debug output was not captured";
    EXPECT_FALSE(lines_with("devuid=***").empty());
    // The credential is given without its base64 padding, so it is found whether or not a line
    // holds the closing equals signs.
    for (const char* secret : {"Srv5ecret", "C00kieVal", "QXV0aFNlY3JldA", "Dev1d", "R4nd", "L0g1d"}) {
        for (const std::string& line : lines_with(secret)) ADD_FAILURE() << secret << " in: " << line;
    }
}

}  // namespace
}  // namespace qmd_test::http

namespace qmd_test::http {
namespace {

// A name pinned with the loop's resolve line never reaches the system
// resolver; the JSON mode answers like a DNS-over-HTTPS service.
TEST_F(TransferTest, PinnedNameAndJsonResolveMode) {
    set_doh_answers({{"svc.test", {"127.0.0.1", "127.0.0.2"}}});
    // The line has libcurl's host:port:address form. The port must be the one in the URL, or the
    // entry would not apply and the name would go to the system resolver.
    ASSERT_EQ(0, loop.task().set_resolve(true, "svc.test:" + std::to_string(server.port()) + ":127.0.0.1"));
    const Completion done = get("http://svc.test:" + std::to_string(server.port()) + "/resolve?name=svc.test");
    EXPECT_EQ(HttpTask_Succeed, done.result);
    EXPECT_NE(std::string::npos, done.body.find("\"Status\":0"));
    // The second address exists only as data in the JSON answer; the connection itself goes to the
    // pinned 127.0.0.1.
    EXPECT_NE(std::string::npos, done.body.find("\"data\":\"127.0.0.2\""));
    // Pinning changes where the connection goes, not what is asked for: the Host header still
    // carries the name.
    EXPECT_EQ("svc.test:" + std::to_string(server.port()), server.requests().back().header("Host"));
    const Completion unknown = get(tls_server.url("/resolve?name=other.test"));
    EXPECT_NE(std::string::npos, unknown.body.find("\"Status\":3"));
    // The answer table is set through a free function and is no part of the fixture, so it is
    // emptied here to keep it from later tests.
    set_doh_answers({});
}

}  // namespace
}  // namespace qmd_test::http
