/*
 * Scans a JSON text once before Boost's reader sees it, tracking strings and brackets, so a text
 * too deep or with too many values throws before a tree exists. The count from that scan is then
 * drawn from the caller's budget, which lets several texts share one bound.
 */
#include "base/json_text.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

namespace com::pluginsystem::base {

void read_json_text(const std::string& text, boost::property_tree::ptree& tree) {
    JsonValueBudget budget;
    read_json_text(text, tree, budget);
}

bool JsonValueBudget::draw(size_t values) {
    if (values > left_) return false;
    left_ -= values;
    return true;
}

void read_json_text(const std::string& text, boost::property_tree::ptree& tree, JsonValueBudget& budget) {
    const size_t limit = budget.left();
    int depth = 0;
    // Every value but the first follows a comma or opens a container.
    size_t nodes = 1;
    int line = 1;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (c == '\n') ++line;
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxJsonDepth)
                throw boost::property_tree::json_parser_error(
                    "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", "", line);
        } else if ((c == '}' || c == ']') && depth > 0) {
            // Stray closers must not take the depth below zero, or later openers could nest past
            // the limit.
            --depth;
        }
        // For {"a":[1,2]} the count goes 1, then 2, 3 and 4 at the brace, bracket and comma: the
        // root, a, 1 and 2. An empty container is counted one too high.
        if ((c == ',' || c == '{' || c == '[') && ++nodes > limit)
            throw boost::property_tree::json_parser_error("more than " + std::to_string(limit) + " values", "", line);
    }
    // Needed when nothing is left: a lone scalar has no comma or bracket to trigger the check in
    // the loop.
    if (nodes > limit)
        throw boost::property_tree::json_parser_error("more than " + std::to_string(limit) + " values", "", line);
    std::istringstream stream(text);
    boost::property_tree::read_json(stream, tree);
    // Cannot fail, since nodes is within the limit; a parse error throws earlier and leaves the
    // budget untouched.
    budget.draw(nodes);
}

size_t count_json_values(const boost::property_tree::ptree& tree) {
    size_t values = 1;
    for (const boost::property_tree::ptree::value_type& child : tree) values += count_json_values(child.second);
    return values;
}

}  // namespace com::pluginsystem::base
