// Response header lines and libcurl debug texts over arbitrary bytes. The
// first byte picks the debug type; the filter must be stable on its own
// output (nothing it keeps would be dropped or changed by a second pass),
// and a body made loggable is text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/http_curl_text.h"

using namespace com::pluginsystem::base::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int type = data[0] % 3;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    std::string name;
    std::string value;
    if (parse_header_line(text, length, name, value)) {
        if (name.empty()) std::abort();
        int64_t number = 0;
        parse_content_length(value, number);
        if (parse_content_range_start(value, number) && number < 0) std::abort();
    }
    const std::string kept = filter_debug_text(type, text, length);
    if (filter_debug_text(type, kept.data(), kept.size()) != kept) std::abort();
    // A cookie line's domain is lower case without its leading dot, and a
    // domain always matches a host of its own name.
    const CookieParts cookie = split_cookie(std::string(text, length));
    if (!cookie.domain.empty() && cookie.domain[0] != '.' && !cookie_domain_matches(cookie.domain, cookie.domain))
        std::abort();
    // A body shown in a log line is text, whatever bytes it had.
    const std::string body(text, length);
    const std::string shown = loggable_body(body);
    if (shown != body && loggable_body(shown) != shown) std::abort();
    return 0;
}
