// The one JSON reader of both deliverables, free of the runtime (no logging,
// no platform calls), so that the readers built on it can be fuzzed alone.
#pragma once

#include <cstddef>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace com::pluginsystem::base {

// Every JSON text the deliverables parse goes through here. Boost's reader
// recurses once per level, so a text nested deeper than kMaxJsonDepth
// (objects and arrays) is refused with the reader's own exception before it
// can exhaust the stack. A tree node costs a few hundred bytes whatever the
// text spent on it ("0," is two), so a text with more than kMaxJsonNodes
// values is refused the same way, before any node is built; what else a
// tree holds is text of the input. Throws
// boost::property_tree::json_parser_error.
constexpr int kMaxJsonDepth = 64;
constexpr size_t kMaxJsonNodes = 50000;
void read_json_text(const std::string& text, boost::property_tree::ptree& tree);

// The values that several texts share, when one reply carries JSON texts
// inside its own values: each text read against it draws what it holds,
// so the trees kept from one reply never hold more than the one bound.
class JsonValueBudget {
public:
    explicit JsonValueBudget(size_t values = kMaxJsonNodes) : left_(values) {}
    size_t left() const { return left_; }
    // False, drawing nothing, when fewer than |values| are left.
    bool draw(size_t values);

private:
    size_t left_;
};

// As above, within what |budget| has left, which the text's values are
// drawn from when it is read; a text over it draws nothing.
void read_json_text(const std::string& text, boost::property_tree::ptree& tree, JsonValueBudget& budget);

// The values a tree holds, itself included, counted as a text of it would be.
size_t count_json_values(const boost::property_tree::ptree& tree);

}  // namespace com::pluginsystem::base
