/*
 * Turns a resolver's JSON answer into questions, aliases and address records, and an address into
 * the line that pins a host in curl. parse_doh_answer fills a DohAnswer, addresses_for picks from
 * it the records that count for one name, is_usable_pin_address judges an address and
 * build_resolve_line formats it. The functions share no state, and names are compared as plain
 * text, so a name passed to addresses_for must already be in lower case without its trailing dot.
 */
#include "base/http_dns_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include <boost/property_tree/ptree.hpp>

#include "base/json_text.h"
#include "base/text_util.h"

namespace com::pluginsystem::base::http {

namespace {
std::string lower(std::string text) {
    // std::tolower is undefined for negative values, which a plain char above 127 may be, hence
    // the cast.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

constexpr int kCnameType = 5;

std::string record_name(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return lower(std::move(name));
}
}  // namespace

// The output is reset first and filled record by record, so after a return of 1 it may hold what
// was read before the failing record.
int parse_doh_answer(const std::string& body, DohAnswer& out, std::string& error) {
    out = DohAnswer();
    try {
        boost::property_tree::ptree tree;
        read_json_text(body, tree);
        const boost::property_tree::ptree& questions = tree.get_child("Question");
        const boost::property_tree::ptree& answers = tree.get_child("Answer");
        for (const boost::property_tree::ptree::value_type& question : questions) {
            std::string name = question.second.get<std::string>("name");
            if (!name.empty()) name.pop_back();
            out.questions.push_back(lower(name));
        }
        for (const boost::property_tree::ptree::value_type& answer : answers) {
            DohRecord record;
            record.type = decimal_or_throw<int>(answer.second.get_child("type").data());
            record.name = record_name(answer.second.get<std::string>("name", ""));
            if (record.type == kCnameType) {
                const std::string target = record_name(answer.second.get<std::string>("data", ""));
                if (!record.name.empty() && !target.empty()) out.aliases.push_back({record.name, target});
                // An alias is done before its TTL is looked at, so a CNAME record without one does
                // not fail the answer.
                continue;
            }
            if (record.type != 1) continue;
            record.ttl = decimal_or_throw<int>(answer.second.get_child("TTL").data());
            // A TTL of 0 or an unsuitable address skips this record alone, whereas a TTL that is
            // missing or does not convert throws and fails the whole answer.
            if (record.ttl <= 0) continue;
            record.data = answer.second.get<std::string>("data");
            if (!is_ipv4_literal(record.data)) continue;
            out.addresses.push_back(record);
        }
    } catch (const std::exception& e) {
        error = e.what();
        return 1;
    }
    return 0;
}

std::vector<DohRecord> addresses_for(const DohAnswer& answer, const std::string& name) {
    std::vector<std::string> chain{name};
    for (int hop = 0; hop < kMaxAliasHops; ++hop) {
        const auto alias = std::find_if(answer.aliases.begin(), answer.aliases.end(),
                                        [&](const DohAlias& candidate) { return candidate.name == chain.back(); });
        // With aliases a to b and b to a, the chain for a grows to [a, b]; the next target, a, is
        // already in it and the walk ends.
        if (alias == answer.aliases.end() || std::find(chain.begin(), chain.end(), alias->target) != chain.end()) break;
        chain.push_back(alias->target);
    }
    std::vector<DohRecord> found;
    for (const DohRecord& record : answer.addresses) {
        if (record.name.empty() || std::find(chain.begin(), chain.end(), record.name) != chain.end())
            found.push_back(record);
    }
    return found;
}

bool is_ipv4_literal(const std::string& text) {
    if (text.empty() || text.size() > 15) return false;
    // inet_pton reads up to the first zero byte: bytes after one (a JSON
    // "\u0000") would ride along into the resolve line.
    if (text.find('\0') != std::string::npos) return false;
    // inet_pton takes only the four-part dotted decimal form.
    in_addr address;
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool is_usable_pin_address(const std::string& address, bool allow_loopback) {
    in_addr parsed;
    if (!is_ipv4_literal(address) || inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    const unsigned first = ntohl(parsed.s_addr) >> 24;
    if (first == 0 || first >= 224) return false;
    return first != 127 || allow_loopback;
}

std::string build_resolve_line(const std::string& host, int port, const std::string& address) {
    // Only an IPv4 literal: a comma or colon in the address would add hosts or addresses to the line.
    if (host.empty() || port <= 0 || port > 65535 || !is_ipv4_literal(address)) return std::string();
    for (const char c : host) {
        if (c == ':' || c == ',' || std::isspace(static_cast<unsigned char>(c)) || c == '\0') return std::string();
    }
    return host + ":" + std::to_string(port) + ":" + address;
}

}  // namespace com::pluginsystem::base::http
