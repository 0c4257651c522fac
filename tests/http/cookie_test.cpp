// Which cookies a request carries: the Cookie header made from a cookie text,
// and the jar's default path, refusals, bounds and expiry at given times.
#include <gtest/gtest.h>

#include "base/http_cookie.h"
#include "base/util.h"

namespace {

using namespace com::pluginsystem::base::http;
using com::pluginsystem::base::COOKIE_SEPARATOR;

// Checks the cookie code at fixed times, so that no result depends on the real clock. One test
// runs a table of cookie texts and URLs through cookie_header_value; the others store lines in a
// fresh CookieJar and read them back with append_lines, find and size. Times are whole seconds
// counted from kNow, and expiry is tested by passing a later time, never by waiting. Within a jar
// test the order of calls matters, since each store builds on what the earlier ones left.
constexpr int64_t kNow = 1700000000;

// An empty first part gives a text that starts with the separator, the form append_lines produces.
std::string joined(const std::string& first, const std::string& second) {
    return first + COOKIE_SEPARATOR + second;
}

TEST(CookieHeader, WhatARequestCarries) {
    struct Case {
        const char* what;
        std::string text;
        const char* url;
        // An empty string means that the request carries no cookie.
        const char* header;
    };
    const Case cases[] = {
        {"host-only", "a=1", "http://svc.test/x", "a=1"},
        {"domain", "a=1; Domain=.jar.test", "http://svc.jar.test/", "a=1"},
        {"other domain", "a=1; Domain=jar.test", "http://evil.test/", ""},
        {"path itself", "a=1; Path=/api", "http://h.test/api", "a=1"},
        {"path below", "a=1; Path=/api", "http://h.test/api/v1?q=1", "a=1"},
        {"path prefix only", "a=1; Path=/api", "http://h.test/apix", ""},
        {"secure over http", "a=1; Secure", "http://h.test/", ""},
        {"secure over https", "a=1; Secure", "https://h.test/", "a=1"},
        {"secure to loopback", "a=1; Secure", "http://127.0.0.1:8080/", "a=1"},
        {"max-age 0", "a=1; Max-Age=0", "http://h.test/", ""},
        {"expires passed", "a=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT", "http://h.test/", ""},
        {"max-age wins", "a=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=60", "http://h.test/", "a=1"},
        {"later line replaces", joined("a=1", "a=2"), "http://h.test/", "a=2"},
        {"other path kept", joined("a=1", "a=2; Path=/x"), "http://h.test/x/y", "a=1; a=2"},
        {"without path for the whole host", "a=1", "http://h.test/x/y", "a=1"},
        {"two cookies", joined("a=1", "b=2; Domain=h.test"), "http://h.test/", "a=1; b=2"},
        {"no value", joined("Flag", "=v"), "http://h.test/", ""},
        {"empty text", "", "http://h.test/", ""},
        {"line break in the value", "a=1\r\nX-Injected: 1", "http://h.test/", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.header, cookie_header_value(c.text, c.url, kNow)) << c.what;
}

TEST(CookieJar, DefaultPathRefusalsAndReplacement) {
    CookieJar jar;
    EXPECT_EQ(CookieJar::Cookie_Kept, jar.store("Dir=1", "http://h.test/dir/page", kNow));
    // The name differs from the line before only in case, so this replaces that cookie instead of
    // adding a second.
    EXPECT_EQ(CookieJar::Cookie_Kept, jar.store("dir=2", "http://h.test/dir/page", kNow));
    EXPECT_EQ(CookieJar::Cookie_Refused_Domain, jar.store("a=1; Domain=other.test", "http://h.test/", kNow));
    // The four characters of the name and equals sign push this line over kMaxLineSize.
    EXPECT_EQ(CookieJar::Cookie_Refused_Size,
              jar.store("big=" + std::string(CookieJar::kMaxLineSize, 'x'), "http://h.test/", kNow));
    EXPECT_EQ(CookieJar::Cookie_Ignored, jar.store("", "http://h.test/", kNow));
    // Kept under its whole line, but no cookie to send.
    EXPECT_EQ(CookieJar::Cookie_Kept, jar.store("=v", "http://h.test/", kNow));
    // Two remain: dir=2 and the nameless line.
    EXPECT_EQ(2u, jar.size());
    std::string line;
    ASSERT_TRUE(jar.find("DIR", line));
    EXPECT_EQ("dir=2", line);
    std::string text;
    // The page /dir/page gave the cookie the default path /dir, which covers /dir/other but not
    // /elsewhere below.
    jar.append_lines("http://h.test/dir/other", kNow, text);
    EXPECT_EQ(std::string(COOKIE_SEPARATOR) + "dir=2", text);
    text.clear();
    jar.append_lines("http://h.test/elsewhere", kNow, text);
    EXPECT_EQ("", text);
}

TEST(CookieJar, ExpiredCookiesLeave) {
    CookieJar jar;
    jar.store("brief=1; Max-Age=10", "http://h.test/", kNow);
    jar.store("session=1", "http://h.test/", kNow);
    jar.store("gone=1", "http://h.test/", kNow);
    EXPECT_EQ(CookieJar::Cookie_Deleted, jar.store("gone=; Max-Age=0", "http://h.test/", kNow));
    std::string text;
    // Max-Age=10 still holds at second 9 and has run out at exactly second 10.
    jar.append_lines("http://h.test/", kNow + 9, text);
    EXPECT_EQ(joined("", "brief=1; Max-Age=10") + COOKIE_SEPARATOR + "session=1", text);
    text.clear();
    jar.append_lines("http://h.test/", kNow + 10, text);
    EXPECT_EQ(std::string(COOKIE_SEPARATOR) + "session=1", text);
    // Only session=1 is left, so the expired cookie was removed and not merely skipped.
    EXPECT_EQ(1u, jar.size());
}

// Expired cookies make room before live ones are evicted.
TEST(CookieJar, ExpiredOnesGoFirstWhenADomainIsFull) {
    CookieJar jar;
    jar.store("old=1", "http://h.test/", kNow);
    jar.store("brief=1; Max-Age=1", "http://h.test/", kNow);
    // Starting at 2 counts old and brief, so the domain ends up exactly full.
    for (size_t i = 2; i < CookieJar::kMaxPerDomain; ++i)
        jar.store("c" + std::to_string(i) + "=1", "http://h.test/", kNow);
    EXPECT_EQ(CookieJar::kMaxPerDomain, jar.size());
    // By now brief has expired, so it gives up its place and old survives although it was stored
    // first.
    jar.store("new=1", "http://h.test/", kNow + 5);
    std::string line;
    EXPECT_TRUE(jar.find("old", line));
    EXPECT_FALSE(jar.find("brief", line));
    // Nothing has expired this time, so the live cookie stored first is evicted and the count
    // stays at the limit.
    jar.store("newer=1", "http://h.test/", kNow + 5);
    EXPECT_FALSE(jar.find("old", line));
    EXPECT_EQ(CookieJar::kMaxPerDomain, jar.size());
}

}  // namespace
