/*
 * Parses response header lines and cookie attributes, and decides how much of a debug text, a URL
 * or a body a log may show. Nothing is kept between calls, so callers on several threads need no
 * lock here. Debug texts are cut into lines, lines that carry a secret are dropped whole, and what
 * remains goes through the query redaction as one string. The parsers answer malformed input with
 * false instead of throwing, and the two number parsers write their result only on success.
 */
#include "base/http_curl_text.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <limits>

#include <boost/locale/encoding_utf.hpp>

namespace com::pluginsystem::base::http {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Works on a half-open range that may be empty. Blank input moves begin up to end and yields an
// empty string, and end[-1] is read only while end is past begin.
std::string trim(const char* begin, const char* end) {
    while (begin < end && is_space(*begin)) ++begin;
    while (end > begin && is_space(end[-1])) --end;
    return std::string(begin, end);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The caller must keep at within text.size(), or the subtraction wraps around. Only the text is
// lowered, so the prefix has to be given in lower case.
bool starts_with_nocase(const std::string& text, size_t at, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (text.size() - at < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
    }
    return true;
}

// Header names whose lines carry a cookie or a credential.
bool is_secret_header(const char* line, size_t size) {
    size_t at = 0;
    while (at < size && (line[at] == ' ' || line[at] == '\t')) ++at;
    // HTTP/2 and HTTP/3 pseudo-header forms print as "[name: value]".
    if (at < size && line[at] == '[') ++at;
    static const char* const kNames[] = {"cookie", "set-cookie", "authorization", "proxy-authorization"};
    for (const char* name : kNames) {
        const size_t length = std::strlen(name);
        if (size - at < length || strncasecmp(line + at, name, length) != 0) continue;
        size_t end = at + length;
        while (end < size && (line[end] == ' ' || line[end] == '\t')) ++end;
        // The name must be followed by a colon, with blanks allowed between: "Cookie : a=b" is
        // secret, while "Cookies: 1" is not, because an 's' follows the matched name.
        if (end < size && line[end] == ':') return true;
    }
    return false;
}

// libcurl's own texts that quote a cookie, a credential or a user name.
// Every line of every transfer passes here: the line is lowered once.
bool is_secret_info(const char* line, size_t size, std::string& lowered) {
    static const char* const kNeedles[] = {
        "added cookie", "replaced cookie", "[cookie:",    "[set-cookie:", "[authorization:", "[proxy-authorization:",
        "cookie:",      "authorization:",  "with user '", "user name",    "password",
    };
    // The buffer belongs to the caller, so its capacity carries over from one line to the next.
    lowered.assign(line, size);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* needle : kNeedles) {
        if (lowered.find(needle) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

bool parse_header_line(const char* line, size_t size, std::string& name, std::string& value) {
    if (!line || size == 0) return false;
    // The search is bounded by size because the line need not end in a null byte.
    const void* found = std::memchr(line, ':', size);
    if (!found) return false;
    const char* colon = static_cast<const char*>(found);
    if (colon - line < 2) return false;
    name = lower(trim(line, colon));
    value = trim(colon + 1, line + size);
    // A name of blanks, as in "  : x", passes the colon check but trims to nothing. Both outputs
    // have been overwritten by then, so they mean something only when the answer is true.
    return !name.empty();
}

bool parse_content_range_start(const std::string& value, int64_t& first) {
    size_t at = 0;
    while (at < value.size() && is_space(value[at])) ++at;
    if (!starts_with_nocase(value, at, "bytes")) return false;
    at += 5;
    while (at < value.size() && is_space(value[at])) ++at;
    if (at >= value.size() || !std::isdigit(static_cast<unsigned char>(value[at]))) return false;
    int64_t number = 0;
    while (at < value.size() && std::isdigit(static_cast<unsigned char>(value[at]))) {
        const int digit = value[at] - '0';
        // Tests before multiplying, since signed overflow is undefined. With 922337203685477580
        // read so far, a further 7 gives exactly the int64 maximum and passes; an 8 lowers the
        // bound to 922337203685477579 and is refused.
        if (number > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
        number = number * 10 + digit;
        ++at;
    }
    if (at >= value.size() || value[at] != '-') return false;
    first = number;
    return true;
}

bool parse_content_length(const std::string& value, int64_t& length) {
    if (value.empty()) return false;
    int64_t number = 0;
    // Nothing is trimmed here, so a sign, a blank or a comma anywhere makes the whole value
    // invalid.
    for (char c : value) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        const int digit = c - '0';
        if (number > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
        number = number * 10 + digit;
    }
    length = number;
    return true;
}

std::string redact_query_values(const std::string& text) {
    static const char* const kKeys[] = {"devuid=", "rand=", "logid="};
    std::string out;
    out.reserve(text.size());
    // Bytes before |copied| are in |out|; the rest goes over in runs.
    size_t copied = 0;
    size_t i = 0;
    while (i < text.size()) {
        // A key counts only at the start of the text or after a separator, so "brand=5" is not
        // mistaken for "rand=".
        const bool boundary = i == 0 || text[i - 1] == '?' || text[i - 1] == '&' || text[i - 1] == ';' ||
                              text[i - 1] == ' ' || text[i - 1] == '"' || text[i - 1] == '\'';
        const char* matched = nullptr;
        if (boundary) {
            for (const char* key : kKeys) {
                if (starts_with_nocase(text, i, key)) {
                    matched = key;
                    break;
                }
            }
        }
        if (!matched) {
            ++i;
            continue;
        }
        i += std::strlen(matched);
        size_t end = i;
        while (end < text.size() && text[end] != '&' && text[end] != '#' && text[end] != ' ' && text[end] != '"' &&
               text[end] != '\'' && text[end] != '\r' && text[end] != '\n' && text[end] != ';') {
            ++end;
        }
        // In "?rand=12&logid=7" the key matches at 1, i moves to 6 and end to 8: "?rand=" is
        // copied, the stars follow, and copying resumes at the '&'. An empty value gets no stars.
        out.append(text, copied, i - copied);
        if (end > i) out += "***";
        i = copied = end;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

std::string filter_debug_text(int type, const char* data, size_t size) {
    if (!data || size == 0) return std::string();
    std::string kept;
    std::string lowered;
    kept.reserve(size);
    const char* const end = data + size;
    for (const char* start = data; start < end;) {
        const void* newline = std::memchr(start, '\n', static_cast<size_t>(end - start));
        // The line end stays with its line, so the kept lines join up unchanged. A last line
        // without a newline runs to the end of the data.
        const char* next = newline ? static_cast<const char*>(newline) + 1 : end;
        const size_t length = static_cast<size_t>(next - start);
        const bool secret = type == 0 ? is_secret_info(start, length, lowered) : is_secret_header(start, length);
        if (!secret) kept.append(start, length);
        start = next;
    }
    // Redacting the joined text is equivalent to doing it line by line, because a value stops at a
    // line end.
    return redact_query_values(kept);
}

std::string loggable_body(const std::string& body) {
    bool text = true;
    for (const char c : body) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) {
            text = false;
            break;
        }
    }
    if (text) {
        try {
            // Run only for its check: with the stop method it throws at the first invalid
            // sequence, and the converted text is dropped. The loop above is still needed because
            // control bytes are valid UTF-8.
            boost::locale::conv::utf_to_utf<char>(body, boost::locale::conv::stop);
        } catch (const boost::locale::conv::conversion_error&) {
            text = false;
        }
    }
    return text ? body : "[" + std::to_string(body.size()) + " bytes of binary data]";
}

namespace {
std::string lower_text(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A colon marks an IPv6 address, as a host name cannot contain one; otherwise digits and dots
// alone count as IPv4.
bool is_address_literal(const std::string& host) {
    if (host.find(':') != std::string::npos) return true;
    for (const char c : host) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
    }
    return !host.empty();
}
}  // namespace

CookieParts split_cookie(const std::string& line) {
    CookieParts parts;
    size_t start = 0;
    bool first = true;
    // The bound is inclusive so that an empty line still makes one pass and fills the first part.
    // A trailing semicolon adds one empty segment, which is skipped.
    while (start <= line.size()) {
        size_t end = line.find(';', start);
        if (end == std::string::npos) end = line.size();
        const size_t equals = line.find('=', start);
        // The search for '=' may run into a later segment or give npos; both are not below end, so
        // "Secure; Path=/" leaves "Secure" without a value. Only the first '=' splits, so "a=b=c"
        // has the value "b=c".
        const bool paired = equals < end;
        const std::string name = trim(line.data() + start, line.data() + (paired ? equals : end));
        const std::string value = paired ? trim(line.data() + equals + 1, line.data() + end) : std::string();
        if (first) {
            parts.name = name;
            parts.value = value;
            parts.has_value = paired;
            first = false;
        } else if (!name.empty()) {
            parts.attributes.emplace_back(lower_text(name), value);
            if (parts.attributes.back().first == "domain") {
                const std::string domain = lower_text(value);
                // A repeated Domain attribute replaces the earlier one, even when its value is
                // empty.
                parts.domain = !domain.empty() && domain[0] == '.' ? domain.substr(1) : domain;
            }
        }
        start = end + 1;
    }
    return parts;
}

bool cookie_domain_matches(const std::string& host, const std::string& domain) {
    const std::string h = lower_text(host);
    std::string d = lower_text(domain);
    if (!d.empty() && d[0] == '.') d.erase(0, 1);
    if (h.empty() || d.empty()) return false;
    if (h == d) return true;
    if (is_address_literal(h) || d.find('.') == std::string::npos) return false;
    // The character before the suffix must be a dot: "a.example.com" matches "example.com",
    // "badexample.com" does not. The length test comes first because it keeps the index from
    // wrapping.
    return h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 && h[h.size() - d.size() - 1] == '.';
}

}  // namespace com::pluginsystem::base::http
