#pragma once

// KorvaneHost serving one of the engine and player doubles, driven from the
// SDK side: a copy of the program with local logging on, so that its log
// lines can be read back, and the double's call journal.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mojom/plugin.mojom.h"
#include "tests/support/hang_guard.h"
#include "tests/support/host_process.h"
#include "tests/support/ipc_environment.h"
#include "tests/support/journal.h"
#include "tests/support/temp_dir.h"

namespace qmd_test {

namespace mojom = com::pluginsystem::plugin::mojom;

class HostServerTest : public ::testing::Test {
protected:
    HostServerTest(int plugin_id, const char* journal_variable, std::string library)
        : plugin_id_(plugin_id), library_(std::move(library)), journal_(journal_variable) {}

    // Starts the host on `library` (the double by default).
    void launch(const std::string& library);
    void launch() { launch(library_); }
    // A task pipe for the running host, bound as a remote of Interface.
    template <typename Interface>
    std::unique_ptr<ServerRemote<Interface>> connect() {
        auto pipe = host_.send_task_pipe();
        EXPECT_TRUE(pipe.is_valid());
        return std::make_unique<ServerRemote<Interface>>(std::move(pipe));
    }
    // The remote's proxy; one that drops every call when the remote is not
    // bound (the host did not start), so that a test fails rather than crashes.
    template <typename Interface>
    static Interface* proxy(const std::unique_ptr<ServerRemote<Interface>>& remote) {
        static typename Interface::Proxy_ dropping(mojo::internal::DroppingReceiver::Get());
        Interface* bound = remote ? remote->remote().get() : nullptr;
        return bound ? bound : &dropping;
    }
    // Closes the bootstrap pipe and returns the host's exit code.
    int shut_down();

    // The host's log messages so far, without their time stamps.
    std::vector<std::string> log_messages() const;
    size_t log_count(const std::string& message) const;
    // The whole log, for failure messages.
    std::string log_text() const;
    bool wait_for_log(const std::string& message, size_t count = 1) const;

    // A path where no library is yet.
    std::string missing_library() const { return dir_.file("later_library.so"); }
    void install_library(const std::string& path) const;

    const int plugin_id_;
    const std::string library_;
    IpcEnvironment ipc_;
    TempDir dir_;
    Journal journal_;
    HostProcess host_;
};

}  // namespace qmd_test
