#ifndef QMD_BASE_MD5_UTIL_H
#define QMD_BASE_MD5_UTIL_H

#include <string>

namespace com::pluginsystem::base {

// 32 lower-case hex digits of the MD5 of the bytes; the empty text for an empty input.
std::string md5(const std::string& text);

// 0 with the file's digest in `digest` (left unchanged for an empty file);
// 1 when the file cannot be read.
int get_file_md5(const std::string& path, std::string& digest);

}  // namespace com::pluginsystem::base

#endif
