// Where a task or watcher was created, for diagnostics only. Plain value type.
#pragma once

#include <string>

namespace base {

// Carries a function name, file name and line from the place that creates it to whatever prints
// it, storing the two strings as bare pointers, so they must outlive every copy, as literals do.
class Location {
public:
    constexpr Location() = default;
    constexpr Location(const char* function_name, const char* file_name = "", int line = 0)
        : function_name_(function_name), file_name_(file_name), line_(line) {}

    // The builtins sit in default arguments so that they yield the caller's position; inside the
    // body they would name this function.
    static constexpr Location Current(const char* function_name = __builtin_FUNCTION(),
                                      const char* file_name = __builtin_FILE(), int line = __builtin_LINE()) {
        return Location(function_name, file_name, line);
    }

    const char* function_name() const { return function_name_; }
    const char* file_name() const { return file_name_; }
    int line_number() const { return line_; }
    std::string ToString() const {
        return std::string(function_name_) + "@" + file_name_ + ":" + std::to_string(line_);
    }

private:
    const char* function_name_ = "";
    const char* file_name_ = "";
    int line_ = 0;
};

}  // namespace base

#define FROM_HERE ::base::Location(__func__, __FILE__, __LINE__)
