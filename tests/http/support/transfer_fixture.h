// A loop harness and loopback servers for the transfer tests.
#pragma once

#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "base/http_curl_cmd.h"
#include "base/http_curl_easy.h"
#include "base/platform_api_linux.h"
#include "base/http_memory_block.h"
#include "tests/http/support/secret_sweep.h"
#include "tests/support/http/loop_harness.h"
#include "tests/support/http/test_http_server.h"
#include "tests/support/internal_log_capture.h"

namespace qmd_test::http {

namespace qh = com::pluginsystem::base::http;

// Gives each test its own loop harness and two loopback servers, one plain and one TLS, and turns
// a URL into a finished Completion. A helper builds a command under a fresh cookie, then run()
// posts it and blocks until that cookie completes. The log is emptied before the test and swept
// for secrets after it.
class TransferTest : public ::testing::Test {
protected:
    void SetUp() override { qmd_test::clear_log(); }
    void TearDown() override {
        std::vector<std::string> lines;
        for (const qmd_test::LogLine& line : qmd_test::log_lines()) lines.push_back(line.text);
        secrets_.check(lines);
    }

    // Counts up before use, so the first cookie handed out is 2. Completions are waited for by
    // cookie, so two posted commands must not share one.
    int next_cookie() { return ++_cookie; }

    boost::shared_ptr<qh::AddTransTaskDownloadToMemoryCmd> download(const std::string& url,
                                                                    const std::vector<std::string>& headers = {},
                                                                    const std::string& cookies = "") {
        return boost::make_shared<qh::AddTransTaskDownloadToMemoryCmd>(next_cookie(), url, cookies, headers);
    }

    boost::shared_ptr<qh::HttpMemoryBlock> block_of(const std::string& text) {
        boost::shared_ptr<qh::HttpMemoryBlock> block;
        // Asks for at least one byte, so empty text still gets a block; its write position then
        // stays at the buffer's start, zero bytes in.
        loop.pool().get_block(static_cast<unsigned>(std::max<size_t>(text.size(), 1)), block);
        char* buffer = nullptr;
        block->get_buffer(&buffer);
        std::copy(text.begin(), text.end(), buffer);
        block->set_write_pos(buffer + text.size());
        return block;
    }

    Completion run(const boost::shared_ptr<qh::AddTransTaskCmd>& cmd) {
        loop.post(cmd);
        return loop.wait(cmd->_cookie);
    }

    Completion get(const std::string& url, const std::vector<std::string>& headers = {}) {
        return run(download(url, headers));
    }

    // Every captured line that holds the text.
    static std::vector<std::string> lines_with(const std::string& text) {
        std::vector<std::string> found;
        for (const qmd_test::LogLine& line : qmd_test::log_lines()) {
            if (line.text.find(text) != std::string::npos) found.push_back(line.text);
        }
        return found;
    }

    TestHttpServer server;
    TestHttpServer tls_server{tls_options()};
    // Declared after the servers, so it is destroyed first, while both servers still stand.
    LoopHarness loop;
    SecretSweep secrets_;

private:
    static ServerOptions tls_options() {
        ServerOptions options;
        options.tls = true;
        return options;
    }
    int _cookie = 1;
};

}  // namespace qmd_test::http
