#pragma once

// In-process tests own the process's library manager: a test program that
// installs one here gets a get_library_manager() that hands it out (the
// runtime's own is a weak fallback; a program with the SDK core's
// application object must not use this).

#include <boost/shared_ptr.hpp>

#include "base/library_manager.h"

namespace qmd_test {

void install_library_manager(boost::shared_ptr<com::pluginsystem::base::qmd::LibraryManager> manager);

}  // namespace qmd_test
