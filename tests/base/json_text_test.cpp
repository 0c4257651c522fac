// The bounds of the JSON reader that every reply body and setting text goes
// through.
#include "base/json_text.h"

#include <cstring>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "tests/support/process_holdings.h"

namespace {

namespace qb = com::pluginsystem::base;

std::string flat_array(size_t count) {
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
    return text + "]";
}

// Bodies far below any transport cap that would cost a tree node per value:
// refused before the first node, whatever the reply would have been; the
// largest text that stays within the node limit still parses.
TEST(JsonBounds, TextsWithTooManyValuesAreRefusedBeforeAnyNodeIsBuilt) {
    std::string many_keys = "{";
    for (size_t i = 0; i < 2 * qb::kMaxJsonNodes; ++i) many_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    many_keys += "}";
    struct Case {
        const char* what;
        std::string text;
        bool parsed;
        size_t root_children;
    };
    const Case cases[] = {
        {"a 6 MB flat array in an unused member",
         R"({"Question":[],"Answer":[],"pad":)" + flat_array(3 * 1000 * 1000) + "}", false, 0},
        {"an object of many keys", many_keys, false, 0},
        {"a flat array at the node limit", flat_array(qb::kMaxJsonNodes - 1), true, qb::kMaxJsonNodes - 1},
        {"a flat array one past the limit", flat_array(qb::kMaxJsonNodes), false, 0},
        {"commas inside a string are no values", "[\"" + std::string(3 * qb::kMaxJsonNodes, ',') + "\"]", true, 1},
    };
    for (const Case& c : cases) {
        const long growth = qmd_test::peak_growth_kib([&] {
            boost::property_tree::ptree tree;
            if (c.parsed) {
                EXPECT_NO_THROW(qb::read_json_text(c.text, tree)) << c.what;
                EXPECT_EQ(c.root_children, tree.size()) << c.what;
            } else {
                try {
                    qb::read_json_text(c.text, tree);
                    ADD_FAILURE() << c.what << " parsed";
                } catch (const boost::property_tree::json_parser_error& e) {
                    EXPECT_TRUE(std::strstr(e.what(), "values")) << e.what();
                }
                EXPECT_TRUE(tree.empty()) << c.what;
            }
        });
        // A tree of the refused texts' values would take a gigabyte.
        if (qmd_test::kRssIsTheProgramsOwn) {
            EXPECT_LT(growth, 100 * 1024) << c.what << ": KiB of peak growth";
        }
    }
}

}  // namespace
