#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>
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

// The whole of |text| as a decimal number in the range of the type: an
// optional '+' or '-', then digits only (no space, no other character).
// False leaves |value| unchanged. Inline: the fuzz targets of the readers
// that use it build without the runtime base.
inline bool parse_decimal(const std::string& text, int64_t* value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars takes a '-' but no '+'; neither may stand alone.
    if (begin != end && *begin == '+') ++begin;
    if (begin == end || (*begin == '-' && begin + 1 == end) || (*begin == '-' && begin != text.data())) return false;
    int64_t parsed = 0;
    const std::from_chars_result result = std::from_chars(begin, end, parsed, 10);
    if (result.ec != std::errc() || result.ptr != end) return false;
    *value = parsed;
    return true;
}

inline bool parse_decimal(const std::string& text, int* value) {
    int64_t wide = 0;
    if (!parse_decimal(text, &wide) || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        return false;
    *value = static_cast<int>(wide);
    return true;
}

// The same, throwing std::invalid_argument when |text| is no such number,
// for readers that report every bad field alike. T is int or int64_t.
template <class T>
T decimal_or_throw(const std::string& text) {
    T value = 0;
    if (!parse_decimal(text, &value)) throw std::invalid_argument("not a decimal number: " + text);
    return value;
}

// UTF-32 wide text and UTF-8; invalid units or sequences are left out.
std::string wstring_to_string(const std::wstring& text);
std::wstring string_to_wstring(const std::string& text);

}  // namespace com::pluginsystem::base
