// Apart from the rest of text_util: the only user of Boost.Locale's
// charset conversion (and so of ICU), which a program that never converts
// to the system set then does not load.
#include "base/text_util.h"

#include <exception>

#include <boost/locale/encoding.hpp>

#include "base/internal_log.h"
#include "base/platform_api_linux.h"

namespace com::pluginsystem::base {

namespace {

const char* const kGbk = "GBK";
const char* const kUtf8 = "UTF-8";

// Only a "GBK" system set is converted; a failed conversion keeps the text.
std::string convert_if_gbk(std::string text, const char* to, const char* from, const char* failure_format) {
    if (text.empty() || platform::get_system_encoding() != kGbk) return text;
    try {
        return boost::locale::conv::between(text, to, from, boost::locale::conv::skip);
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, failure_format, e.what());
        return text;
    }
}

}  // namespace

std::string convert_to_system_encoding(std::string text) {
    return convert_if_gbk(std::move(text), kGbk, kUtf8, "convert_to_system_encoding error exception[%s]");
}

std::string convert_from_system_encoding(std::string text) {
    return convert_if_gbk(std::move(text), kUtf8, kGbk, "convert_from_system_encoding error exception[%s]");
}

}  // namespace com::pluginsystem::base
