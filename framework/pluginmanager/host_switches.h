// What a text handed to the host program on its command line may hold.
#pragma once

#include <cstddef>

namespace com::pluginsystem::plugin {

// The longest value the SDK takes for a switch of the host's command line
// ("--uk=", "--crash_report_url="): exec refuses an argument of 128 KiB or
// more (switch name and terminating zero included), and every launch would
// fail. Far above what a real key or URL needs.
constexpr size_t kMaxHostSwitchValueBytes = 32 * 1024;

}  // namespace com::pluginsystem::plugin
