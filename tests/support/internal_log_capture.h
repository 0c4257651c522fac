// Captures the lines handed to internal_log by the code under test (this
// test binary's own revision of the logging entry points).
#pragma once

#include <string>
#include <vector>

namespace dbtest {

struct LogLine {
    int level;
    std::string text;
};

std::vector<LogLine> log_lines();
void clear_log();
// Lines that contain the text.
int count_log_lines(const std::string& part);
// Whether any line contains the text.
bool log_contains(const std::string& part);

}  // namespace dbtest
