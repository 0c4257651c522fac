// Cookie texts, response header lines and the debug filter.
#include <gtest/gtest.h>

#include <cstring>

#include "base/http_curl_text.h"

namespace {

using namespace com::pluginsystem::base::http;

// Checks the text helpers of the transfer code against tables of input and expected output: cookie
// splitting and domain matching, the parsing of header lines and numbers, and the filter that
// decides what libcurl's debug output may put in the log. The tests keep no state between rows, so
// rows can be added or reordered freely. The table loops print the row's input or label, which
// tells a failing row from its neighbours.
TEST(CookieText, DomainAttributeAndWhereItMatches) {
    // The pair is split at its first equals sign, so the value keeps the second one. Blanks around
    // names and values go, and the domain loses its leading dot and its capitals.
    const CookieParts parts = split_cookie(" Sid = a=b ; Path=/x; DOMAIN=.Jar.Test ;Secure");
    EXPECT_EQ("Sid", parts.name);
    EXPECT_EQ("a=b", parts.value);
    EXPECT_EQ("jar.test", parts.domain);
    ASSERT_EQ(3u, parts.attributes.size());
    EXPECT_EQ("path", parts.attributes[0].first);
    EXPECT_EQ("/x", parts.attributes[0].second);
    // Index 2, because the domain attribute keeps its place between path and secure although it is
    // also given in a field of its own.
    EXPECT_EQ("secure", parts.attributes[2].first);
    EXPECT_TRUE(split_cookie("Flag").domain.empty());
    EXPECT_FALSE(split_cookie("Flag").has_value);
    struct Case {
        const char* host;
        const char* domain;
        bool matches;
    };
    // A domain matches itself or a suffix that begins after a dot, whatever the letter case:
    // svc.jar.test belongs to jar.test, eviljar.test does not. A domain of a single label, such as
    // test or localhost, and an IP address match only when equal, so 0.0.1 is no parent of
    // 10.127.0.0.1. An empty side matches nothing.
    const Case cases[] = {
        {"svc.jar.test", "jar.test", true},
        {"svc.jar.test", ".jar.test", true},
        {"jar.test", "jar.test", true},
        {"SVC.Jar.Test", "jar.TEST", true},
        {"eviljar.test", "jar.test", false},
        {"jar.test", "svc.jar.test", false},
        {"localhost", "localhost", true},
        {"a.localhost", "localhost", false},
        {"svc.jar.test", "test", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"10.127.0.0.1", "0.0.1", false},
        {"127.0.0.1", "localhost", false},
        {"", "jar.test", false},
        {"svc.jar.test", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.matches, cookie_domain_matches(c.host, c.domain)) << c.host << " " << c.domain;
}

// The first colon ends the name, so a Location value keeps the colons of its URL. The name needs
// at least two characters: "Ab:" parses, with an empty value, while "A: ..." is refused just like
// a line that starts with the colon.
TEST(HeaderLine, Split) {
    struct Case {
        const char* line;
        bool parsed;
        const char* name;
        const char* value;
    } cases[] = {
        {"Content-Type: text/html\r\n", true, "content-type", "text/html"},
        {"  X-Padded  :   spaced value \t\r\n", true, "x-padded", "spaced value"},
        {"Location: http://127.0.0.1:1/a:b\r\n", true, "location", "http://127.0.0.1:1/a:b"},
        {"HTTP/1.1 200 OK\r\n", false, "", ""},
        {"\r\n", false, "", ""},
        {"A: colon at index one\r\n", false, "", ""},
        {": no name\r\n", false, "", ""},
        {"Ab:\r\n", true, "ab", ""},
    };
    for (const Case& c : cases) {
        std::string name;
        std::string value;
        EXPECT_EQ(c.parsed, parse_header_line(c.line, std::strlen(c.line), name, value)) << c.line;
        // Name and value are compared for accepted lines only; what a refused line leaves in them
        // is not laid down here.
        if (c.parsed) {
            EXPECT_EQ(c.name, name) << c.line;
            EXPECT_EQ(c.value, value) << c.line;
        }
    }
}

TEST(HeaderLine, ContentRangeAndLength) {
    struct Case {
        const char* value;
        bool parsed;
        int64_t first;
    } ranges[] = {
        {"bytes 100-199/200", true, 100},
        {"bytes 0-0/*", true, 0},
        {"bytes */200", false, 0},
        {"items 1-2/3", false, 0},
        {"bytes 99999999999999999999-1/2", false, 0},
    };
    for (const Case& c : ranges) {
        int64_t first = -1;
        EXPECT_EQ(c.parsed, parse_content_range_start(c.value, first)) << c.value;
        if (c.parsed) {
            EXPECT_EQ(c.first, first) << c.value;
        }
    }
    int64_t length = -1;
    EXPECT_TRUE(parse_content_length("1048576", length));
    EXPECT_EQ(1048576, length);
    EXPECT_FALSE(parse_content_length("12a", length));
    EXPECT_FALSE(parse_content_length("", length));
    // More digits than int64_t can hold must be refused, not wrapped or cut to the largest value;
    // the last row of the range table asks the same of a range start.
    EXPECT_FALSE(parse_content_length("99999999999999999999999", length));
}

// What may reach the log of the texts libcurl hands to the debug callback.
TEST(DebugFilter, DropsCookiesAndCredentials) {
    // The type decides how a text is treated: the rows use 2 for outgoing blocks, 1 for incoming
    // header lines and 0 for libcurl's own messages. In a block only the secret lines go and the
    // rest stays, closing empty line included; a message that names a cookie or credential goes
    // whole, which leaves an empty string.
    struct Case {
        const char* what;
        int type;
        const char* text;
        const char* kept;
    } cases[] = {
        {"request block", 2,
         "GET /a?devuid=D123&x=1&rand=R9&logid=L7 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: sid=SECRET\r\n"
         "Authorization: Bearer TOKEN\r\nAccept: */*\r\n\r\n",
         "GET /a?devuid=***&x=1&rand=***&logid=*** HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n"},
        {"CONNECT block", 2,
         "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n",
         "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n"},
        {"incoming set-cookie", 1, "Set-Cookie: sid=SECRET; Path=/\r\n", ""},
        {"letter case", 1, "sEt-CoOkIe : sid=SECRET\r\n", ""},
        {"incoming plain header", 1, "Content-Length: 5\r\n", "Content-Length: 5\r\n"},
        {"name that only starts alike", 1, "Cookie-Policy: strict\r\n", "Cookie-Policy: strict\r\n"},
        {"added cookie", 0, "Added cookie sid=\"SECRET\" for domain 127.0.0.1, path /, expire 0\n", ""},
        {"replaced cookie", 0, "Replaced cookie sid=\"SECRET2\" for domain 127.0.0.1\n", ""},
        {"http2 cookie form", 0, "[HTTP/2] [1] [cookie: sid=SECRET]\n", ""},
        {"http2 authorization form", 0, "[HTTP/2] [1] [authorization: Basic eA==]\n", ""},
        {"proxy user", 0, "Proxy auth using Basic with user 'proxyuser'\n", ""},
        {"connect info keeps", 0, "Connected to 127.0.0.1 (127.0.0.1) port 80\n",
         "Connected to 127.0.0.1 (127.0.0.1) port 80\n"},
        {"url in info", 0, "Issue another request to this URL: 'http://h/p?rand=55&logid=66'\n",
         "Issue another request to this URL: 'http://h/p?rand=***&logid=***'\n"},
        {"brand is not rand", 0, "GET /p?brand=x\n", "GET /p?brand=x\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.kept, filter_debug_text(c.type, c.text, std::strlen(c.text))) << c.what;
    }
}

TEST(DebugFilter, RedactsQueryValuesWhereverTheyStand) {
    // A key counts only at the start of the text or after a delimiter, so brand and xlogid stay
    // untouched. Its value ends at an ampersand, a hash, a blank, a quote or a line break; the key
    // keeps its letter case, and an empty value gets no stars.
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"rand=1", "rand=***"},
        {"/p?RAND=1&LogId=2#f", "/p?RAND=***&LogId=***#f"},
        {"a;devuid=D b", "a;devuid=*** b"},
        {"?rand=&logid=", "?rand=&logid="},
        {"'rand=x' \"logid=y\"", "'rand=***' \"logid=***\""},
        {"?rand=1&rand=2\r\nx", "?rand=***&rand=***\r\nx"},
        {"?brand=1&xlogid=2", "?brand=1&xlogid=2"},
        {"plain text", "plain text"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.shown, redact_query_values(c.text)) << c.text;
}

TEST(DebugFilter, UsesTheGivenLengthOnly) {
    const char text[] = "Host: a\r\nCookie: sid=SECRET\r\n";
    // No terminating zero inside the range, and bytes past it never read.
    EXPECT_EQ("Host: a\r\n", filter_debug_text(2, text, 9));
    // The explicit length of 11 is needed, since a string built from the bare literal would end at
    // the embedded zero.
    const std::string with_zero("Host: a\0b\r\n", 11);
    EXPECT_EQ(with_zero, filter_debug_text(2, with_zero.data(), with_zero.size()));
    // A zero inside the name is no cookie header.
    const std::string zero_in_name("Coo\0kie: x\r\n", 13);
    EXPECT_EQ(zero_in_name, filter_debug_text(1, zero_in_name.data(), zero_in_name.size()));
}

}  // namespace
