#include "base/http_curl_text.h"

#include <cctype>
#include <cstring>
#include <limits>

namespace com::pluginsystem::base::http {

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string trim(const char* begin, const char* end) {
    while (begin < end && is_space(*begin)) ++begin;
    while (end > begin && is_space(end[-1])) --end;
    return std::string(begin, end);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool starts_with_nocase(const std::string& text, size_t at, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (text.size() - at < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
    }
    return true;
}

bool contains_nocase(const std::string& text, const char* needle) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (starts_with_nocase(text, i, needle)) return true;
    }
    return false;
}

// Header names whose lines carry a cookie or a credential.
bool is_secret_header(const std::string& line) {
    size_t at = 0;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    // HTTP/2 and HTTP/3 pseudo-header forms print as "[name: value]".
    if (at < line.size() && line[at] == '[') ++at;
    static const char* const kNames[] = {"cookie", "set-cookie", "authorization", "proxy-authorization"};
    for (const char* name : kNames) {
        if (!starts_with_nocase(line, at, name)) continue;
        size_t end = at + std::strlen(name);
        while (end < line.size() && (line[end] == ' ' || line[end] == '\t')) ++end;
        if (end < line.size() && line[end] == ':') return true;
    }
    return false;
}

// libcurl's own texts that quote a cookie, a credential or a user name.
bool is_secret_info(const std::string& line) {
    static const char* const kNeedles[] = {
        "added cookie", "replaced cookie", "[cookie:",    "[set-cookie:", "[authorization:", "[proxy-authorization:",
        "cookie:",      "authorization:",  "with user '", "user name",    "password",
    };
    for (const char* needle : kNeedles) {
        if (contains_nocase(line, needle)) return true;
    }
    return false;
}

}  // namespace

bool parse_header_line(const char* line, size_t size, std::string& name, std::string& value) {
    if (!line || size == 0) return false;
    const void* found = std::memchr(line, ':', size);
    if (!found) return false;
    const char* colon = static_cast<const char*>(found);
    if (colon - line < 2) return false;
    name = lower(trim(line, colon));
    value = trim(colon + 1, line + size);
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
    size_t i = 0;
    while (i < text.size()) {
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
            out += text[i++];
            continue;
        }
        const size_t key_length = std::strlen(matched);
        out.append(text, i, key_length);
        i += key_length;
        size_t end = i;
        while (end < text.size() && text[end] != '&' && text[end] != '#' && text[end] != ' ' && text[end] != '"' &&
               text[end] != '\'' && text[end] != '\r' && text[end] != '\n' && text[end] != ';') {
            ++end;
        }
        if (end > i) out += "***";
        i = end;
    }
    return out;
}

std::string filter_debug_text(int type, const char* data, size_t size) {
    if (!data || size == 0) return std::string();
    const std::string text(data, size);
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        start = end;
        const bool secret = type == 0 ? is_secret_info(line) : is_secret_header(line);
        if (!secret) kept += line;
    }
    return redact_query_values(kept);
}

}  // namespace com::pluginsystem::base::http
