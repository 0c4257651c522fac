/*
 * Converts between text and its parsed or wide forms without letting a std::exception reach the
 * caller: a failed conversion is logged and yields an empty result. The by-value JSON reader only
 * hands a fresh tree to the one that fills a tree. No state is kept between calls.
 */
#include "base/text_util.h"

#include <exception>
#include <sstream>

#include <boost/locale/encoding_utf.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "base/internal_log.h"
#include "base/platform_api_linux.h"

namespace com::pluginsystem::base {

std::string convert_ptree_to_string(const boost::property_tree::ptree& tree) {
    try {
        std::ostringstream stream;
        // The false turns off indentation. An empty tree still gives {} and a line feed, so an
        // empty result means failure.
        boost::property_tree::write_json(stream, tree, false);
        return stream.str();
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "convert_ptree_to_string exception[%s]", e.what());
        return std::string();
    }
}

void convert_string_to_ptree(const std::string& text, boost::property_tree::ptree& tree) {
    tree.clear();
    if (text.empty()) return;
    try {
        read_json_text(text, tree);
    } catch (const std::exception& e) {
        // Whatever was filled in before the throw is dropped, so the caller sees all or nothing.
        tree.clear();
        // The input may hold login texts or keys: only its length is logged.
        internal_log(PluginSDKLog_Error, "convert_string_to_ptree parse data exception[%zu bytes][%s]", text.size(),
                     e.what());
    }
}

boost::property_tree::ptree convert_string_to_ptree(const std::string& text) {
    boost::property_tree::ptree tree;
    convert_string_to_ptree(text, tree);
    return tree;
}

std::string wstring_to_string(const std::wstring& text) {
    try {
        return platform::wstring_to_utf8string(text);
    } catch (const std::exception& e) {
        std::string shown;
        // The second attempt has its own guard: another throw leaves the shown text empty instead
        // of escaping this handler.
        try {
            shown = platform::wstring_to_utf8string(text);
        } catch (const std::exception&) {}
        internal_log(PluginSDKLog_Error, "wstring_to_string[%s] exception[%s]", shown.c_str(), e.what());
        return std::string();
    }
}

std::wstring string_to_wstring(const std::string& text) {
    try {
        return platform::utf8string_to_wstring(text);
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "wstring_to_string[%s] exception[%s]", text.c_str(), e.what());
        return std::wstring();
    }
}

}  // namespace com::pluginsystem::base
