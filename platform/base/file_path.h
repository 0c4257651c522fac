// A file-system path as text. Plain value type.
#pragma once

#include <string>
#include <string_view>

namespace base {

class FilePath {
public:
    using StringType = std::string;

    FilePath() = default;
    explicit FilePath(std::string_view path) : path_(path) {}

    const std::string& value() const { return path_; }
    bool empty() const { return path_.empty(); }
    bool IsAbsolute() const { return !path_.empty() && path_[0] == '/'; }
    // The path without its last component ("." when there is none).
    FilePath DirName() const;
    FilePath BaseName() const;
    FilePath Append(std::string_view component) const;
    bool operator==(const FilePath& o) const { return path_ == o.path_; }
    bool operator!=(const FilePath& o) const { return path_ != o.path_; }

private:
    std::string path_;
};

}  // namespace base
