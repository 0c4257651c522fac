// Texts of a transfer that come from outside: response header lines and the
// lines libcurl hands to the debug callback. Free of state and of logging,
// so that fuzz targets can drive them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace com::pluginsystem::base::http {

// "Name: value" with the colon at index 2 or later: the trimmed, lower-cased
// name and the trimmed value. False for status lines and the empty last line.
bool parse_header_line(const char* line, size_t size, std::string& name, std::string& value);

// "bytes first-last/total" (or "bytes first-last/*"): the first byte offset.
bool parse_content_range_start(const std::string& value, int64_t& first);

// A decimal Content-Length, within int64.
bool parse_content_length(const std::string& value, int64_t& length);

// Replaces the values of devuid, rand and logid query parameters by "***".
std::string redact_query_values(const std::string& text);

// The part of a debug text that may be logged: header blocks (types 1 and
// 2) lose their Cookie, Set-Cookie, Authorization and Proxy-Authorization
// lines, info texts (type 0) their cookie and credential lines; every kept
// line has its query values redacted. Empty when nothing may be logged.
std::string filter_debug_text(int type, const char* data, size_t size);

// A Set-Cookie value split at its semicolons: the trimmed "name=value" and
// each trimmed attribute, with the attribute names lower-cased
// ("path=/a", "secure").
struct CookieParts {
    std::string name;
    std::string value;
    bool has_value = false;
    std::vector<std::pair<std::string, std::string>> attributes;
    // The Domain attribute lower-cased without its leading dot; empty for none.
    std::string domain;
};
CookieParts split_cookie(const std::string& line);

// Whether a cookie of that Domain attribute belongs to the host: the host
// itself, or (for a domain name of at least two labels) a host under it.
// An address literal matches only itself.
bool cookie_domain_matches(const std::string& host, const std::string& domain);

// A reply body as a log line may show it: the body when it is text (UTF-8
// without control characters other than tab and line ends), else only its
// size.
std::string loggable_body(const std::string& body);

}  // namespace com::pluginsystem::base::http
