#ifndef QMD_TESTS_ADAPTERS_LIBRARY_MANAGER_DOUBLE_H
#define QMD_TESTS_ADAPTERS_LIBRARY_MANAGER_DOUBLE_H

// In-process tests own the process's library manager: this test binary's
// get_library_manager() hands out whatever was installed here.

#include <boost/shared_ptr.hpp>

#include "base/library_manager.h"

namespace qmd_test {

void install_library_manager(boost::shared_ptr<com::pluginsystem::base::qmd::LibraryManager> manager);

}  // namespace qmd_test

#endif
