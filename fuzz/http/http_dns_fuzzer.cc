// The DNS-over-HTTPS answer parser and the resolve-line builder over
// arbitrary bytes: an accepted answer may only ever yield lines of exactly
// "host:port:address" with an IPv4 address, whatever the reply held.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/http_dns_text.h"
#include "base/text_util.h"

using namespace com::pluginsystem::base::http;

namespace {
void check_line(const std::string& host, int port, const std::string& address) {
    const std::string line = build_resolve_line(host, port, address);
    if (line.empty()) return;
    if (line.find(',') != std::string::npos) std::abort();
    const std::string::size_type first = line.find(':');
    const std::string::size_type second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) std::abort();
    if (line.find(':', second + 1) != std::string::npos) std::abort();
    if (line.substr(0, first) != host || line.substr(second + 1) != address) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int port = (data[0] << 8) | data[1];
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    DohAnswer answer;
    std::string error;
    if (parse_doh_answer(body, answer, error) == 0) {
        for (const DohRecord& record : answer.addresses) {
            if (record.type != 1 || record.ttl <= 0 || !is_ipv4_literal(record.data)) std::abort();
            for (const std::string& name : answer.questions) check_line(name, port, record.data);
        }
        // What answers for a name is some of the answer's own address records.
        for (const std::string& name : answer.questions)
            if (addresses_for(answer, name).size() > answer.addresses.size()) std::abort();
    }
    // The body's own bytes as host and address as well.
    const std::string::size_type cut = body.size() / 2;
    check_line(body.substr(0, cut), port, body.substr(cut));
    int value = 0;
    com::pluginsystem::base::parse_decimal(body, &value);
    return 0;
}
