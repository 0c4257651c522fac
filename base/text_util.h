#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

#include "base/json_text.h"

namespace com::pluginsystem::base {

// Between UTF-8 and the system character set; only a "GBK" system set is
// converted, any other leaves the text unchanged.
std::string convert_to_system_encoding(std::string text);
std::string convert_from_system_encoding(std::string text);

// Compact JSON (every value a string) followed by one newline; empty on failure.
std::string convert_ptree_to_string(const boost::property_tree::ptree& tree);
// The tree of a JSON text; empty for an empty or unparsable text.
boost::property_tree::ptree convert_string_to_ptree(const std::string& text);
void convert_string_to_ptree(const std::string& text, boost::property_tree::ptree& tree);

// UTF-32 wide text and UTF-8; invalid units or sequences are left out.
std::string wstring_to_string(const std::wstring& text);
std::wstring string_to_wstring(const std::string& text);

}  // namespace com::pluginsystem::base
