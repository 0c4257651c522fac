// Clients that end with exit() and no plugin_sdk_uninit while the library is
// at work: hosts starting, P2P traffic in flight, a host just lost, a
// configuration pull under way. What the library's threads go on touching
// must outlive exit's destruction of static objects; a sanitized build
// reports any use of what it destroyed. Each run is a fresh client process
// (qmd_exit_client), a few per case at different moments.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "platform/base/process.h"
#include "platform/base/time.h"
#include "tests/support/hang_guard.h"
#include "tests/support/http/test_http_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = boost::filesystem;
namespace http = qmd_test::http;

// What a sanitizer, the C++ runtime or the C library writes when the
// process went wrong, though the exit status may still be 0.
const char* const kFaultMarks[] = {"Sanitizer",        "runtime error", "pure virtual",
                                   "terminate called", "double free",   "corrupted"};

struct ClientRun {
    int status = -1;
    std::string output;
};

// One client process; its standard error is kept in |folder|.
ClientRun run_client(const std::string& name, const std::string& folder, int delay_ms, const std::string& root) {
    ClientRun run;
    const std::string output = folder + "/stderr.txt";
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return run;
    base::LaunchOptions options;
    options.fds_to_remap = {{fd, STDERR_FILENO}};
    // Whatever the client leaves behind ends with it.
    options.new_process_group = true;
    const base::Process client =
        base::LaunchProcess({QMD_EXIT_CLIENT, name, folder, std::to_string(delay_ms), root}, options);
    close(fd);
    if (!client.IsValid()) return run;
    if (!client.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(qmd_test::kHangGuard.count()), &run.status)) {
        client.Kill();
        run.status = -2;
    }
    run.output = qmd_test::read_file(output);
    return run;
}

class ClientExitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // LeakSanitizer's exit-time scan cannot stop threads that run on
        // through exit; the clients run without it.
        const char* const options = std::getenv("ASAN_OPTIONS");
        kept_ = options ? options : "";
        had_options_ = options != nullptr;
        setenv("ASAN_OPTIONS", (kept_ + (kept_.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
        http::ServerOptions plain;
        server_.reset(new http::TestHttpServer(plain));
        // Headers with a cookie at once, then the body slowly: the pull is
        // under way for a while, and the cookie jar in use.
        server_->set_handler([](const http::RecordedRequest&) {
            http::ScriptedReply reply;
            reply.headers.emplace_back("Content-Type", "application/json");
            reply.headers.emplace_back("Set-Cookie", "session=s1; Path=/");
            reply.body = R"({"errno":31045,"padding":")" + std::string(4096, 'x') + R"("})";
            reply.stall_after_bytes = 16;
            reply.stall_ms = 150;
            return reply;
        });
    }
    void TearDown() override {
        server_.reset();
        if (had_options_)
            setenv("ASAN_OPTIONS", kept_.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }

    std::unique_ptr<http::TestHttpServer> server_;
    std::string kept_;
    bool had_options_ = false;
};

TEST_F(ClientExitTest, ExitWithoutUninitWhileTheLibraryWorksIsCleanInEveryRun) {
    struct Case {
        const char* name;
        std::vector<int> delays_ms;
    };
    const Case cases[] = {
        {"traffic", {0, 2, 10, 30}},
        // From the digest of the plugin's file to the first task pipe.
        {"host_start", {0, 5, 20, 60, 150}},
        // The loss seen, the plugin unloaded, event 1 sent.
        {"host_lost", {0, 3, 15, 50}},
        {"pull", {0, 20, 80, 200}},
    };
    for (const Case& c : cases) {
        for (int delay : c.delays_ms) {
            SCOPED_TRACE(std::string(c.name) + ", exit " + std::to_string(delay) + " ms on");
            qmd_test::TempDir folder("qmd-exit-client");
            fs::create_directories(folder.file("res/plugins/p2p"));
            for (const char* file : {"KorvaneModuleList.db", "plugins/p2p/libzorp2p.so"})
                fs::copy_file(std::string(QMD_P2P_CLIENT_RESOURCES) + "/" + file,
                              folder.file(std::string("res/") + file));
            const ClientRun run = run_client(c.name, folder.path(), delay, server_->url("/"));
            EXPECT_EQ(run.status, 0) << run.output;
            for (const char* mark : kFaultMarks) EXPECT_EQ(run.output.find(mark), std::string::npos) << run.output;
        }
    }
}

}  // namespace
