// The texts of DNS over HTTPS: the resolver's JSON answer and the curl
// resolve lines that pin a host to an address. Free of the SDK's state, so
// that they can be fuzzed alone.
#pragma once

#include <string>
#include <vector>

namespace com::pluginsystem::base::http {

struct DohRecord {
    int type = 0;
    int ttl = 0;
    // The name the record is for, as a record name is kept (below); empty
    // when the record gives none.
    std::string name;
    std::string data;
};

struct DohAlias {
    std::string name;
    std::string target;
};

struct DohAnswer {
    // Each "Question" name without its last character, lower-cased.
    std::vector<std::string> questions;
    // The "Answer" records that may pin: type 1, TTL above 0, and data an
    // IPv4 literal, so that an answer never adds hosts or ports to a line.
    std::vector<DohRecord> addresses;
    // Its CNAME records, which pin nothing themselves.
    std::vector<DohAlias> aliases;
};

// Record names and alias targets are kept lower-cased, without the
// trailing dot of a fully qualified name.
constexpr int kMaxAliasHops = 8;

// 0, or 1 with the reason in |error| (not JSON, nested too deep, a required
// member missing, a value that does not convert).
int parse_doh_answer(const std::string& body, DohAnswer& out, std::string& error);
// The address records that answer for |name| (kept as a record name is):
// those for the name itself or for a name its chain of aliases in the same
// answer leads to (at most kMaxAliasHops, a loop ends it), and those that
// name nothing. A record for any other name answers for that name alone.
std::vector<DohRecord> addresses_for(const DohAnswer& answer, const std::string& name);
bool is_ipv4_literal(const std::string& text);
// Whether an IPv4 literal may stand as a host's address: not unspecified
// (0/8, which connects to this machine), multicast (224/4) or reserved
// (240/4, the broadcast address among them), and loopback (127/8) only when
// allowed.
bool is_usable_pin_address(const std::string& address, bool allow_loopback);
// "host:port:address"; empty when the host could not stand in a line (empty,
// or holding a separator or a blank) or the port is outside 1..65535.
std::string build_resolve_line(const std::string& host, int port, const std::string& address);

}  // namespace com::pluginsystem::base::http
