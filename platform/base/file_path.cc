/*
 * Splits and joins paths purely as text, without touching the file system; trailing slashes are
 * dropped before a split.
 */
#include "platform/base/file_path.h"

namespace base {

FilePath FilePath::DirName() const {
    std::string path = path_;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return FilePath(".");
    // "/a" has the root as parent; the substring would be empty.
    if (slash == 0) return FilePath("/");
    return FilePath(path.substr(0, slash));
}

FilePath FilePath::BaseName() const {
    std::string path = path_;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    // The root is its own base name.
    if (slash == std::string::npos || path == "/") return FilePath(path);
    return FilePath(path.substr(slash + 1));
}

FilePath FilePath::Append(std::string_view component) const {
    // Avoids turning a relative component into an absolute one.
    if (path_.empty()) return FilePath(component);
    std::string out = path_;
    if (out.back() != '/') out.push_back('/');
    out.append(component);
    return FilePath(out);
}

}  // namespace base
