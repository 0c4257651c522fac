#pragma once

#include <string>

namespace com::pluginsystem::base {

// 32 lower-case hex digits of the MD5 of the bytes; the empty text for an empty input.
std::string md5(const std::string& text);

}  // namespace com::pluginsystem::base
