// The lines the code under test hands to internal_log, for the programs
// that link qmd_test_internal_log: its revision of the logging entry points
// stands in for the runtime's. (LogCapture takes the lines the runtime
// delivers to the log callback instead.)
#pragma once

#include <string>
#include <vector>

namespace qmd_test {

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

}  // namespace qmd_test
