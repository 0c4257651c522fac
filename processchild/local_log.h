#pragma once

#include <string>

namespace com::pluginsystem::base {

// 1 when "debugset.ini" beside the program sets log_local above 0, else 0.
// The file is read once: a missing or unreadable one is off for good.
int enable_log_to_local();

// True once the switch file has been read as off (or found missing): no
// line will ever be written for the rest of the process.
bool local_log_known_off();

// Appends "<local time> <message>" to "log_server.txt" beside the program
// when local logging is on; a link or anything but a plain file there is
// not written. Safe from any thread.
void write_log_to_file(const std::string& message);

}  // namespace com::pluginsystem::base
