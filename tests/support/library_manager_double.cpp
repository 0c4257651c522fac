/*
 * Keeps one process-wide library manager behind a mutex, null until a test installs one.
 */
#include "tests/support/library_manager_double.h"

#include <mutex>

namespace {
std::mutex g_mutex;
boost::shared_ptr<com::pluginsystem::base::qmd::LibraryManager> g_manager;
}  // namespace

namespace qmd_test {

void install_library_manager(boost::shared_ptr<com::pluginsystem::base::qmd::LibraryManager> manager) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_manager = std::move(manager);
}

}  // namespace qmd_test

namespace com::pluginsystem::base {

boost::shared_ptr<qmd::LibraryManager> get_library_manager() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Returns a shared copy, so a caller's manager outlives a later install.
    return g_manager;
}

}  // namespace com::pluginsystem::base
