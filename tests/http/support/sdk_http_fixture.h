// The frame of the SDK's HTTP suites (loopback servers, a recorder of
// request completions, the sweep of every line for secrets), and the engine
// running on the process's loops as the SDK core runs it but without the
// core: the log callback of the client double and an identity whose user
// agent the test sets.
#pragma once

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "base/http_curl_define.h"
#include "base/http_dns.h"
#include "base/http_engine.h"
#include "base/log_manager.h"
#include "base/message_loop_manager.h"
#include "base/util_request_header.h"
#include "service_settings.h"
#include "tests/http/support/secret_sweep.h"
#include "tests/support/hang_guard.h"
#include "tests/support/http/loop_harness.h"
#include "tests/support/http/test_http_server.h"
#include "tests/support/sdk_client.h"
#include "tests/support/temp_dir.h"

namespace qmd_test::http {

namespace qb = com::pluginsystem::base;
namespace qh = com::pluginsystem::base::http;

// A resolver answer to every host given, all pinned to the one address.
inline std::string doh_answer(const std::vector<std::string>& hosts, const std::string& address, int ttl) {
    std::string questions;
    for (const std::string& host : hosts)
        questions += (questions.empty() ? "" : ",") + (R"({"name":")" + host + R"(."})");
    return R"({"Question":[)" + questions + R"(],"Answer":[{"type":1,"TTL":)" + std::to_string(ttl) + R"(,"data":")" +
           address + R"("}]})";
}

// What the loop harness records, and the thread the completion ran on.
struct Done : Completion {
    std::thread::id thread;
};

// Completions by cookie; every callback counts, so a second one shows.
class Recorder {
public:
    qh::HttpTaskCallbacks callbacks() {
        qh::HttpTaskCallbacks set;
        set.on_start = [this](int cookie) {
            std::lock_guard<std::mutex> lock(mutex_);
            started_[cookie] = true;
            return PluginSDK_Succeed;
        };
        set.on_complete = [this](int cookie, qh::HttpTaskResult result, int http_code, int network_code, int local_code,
                                 std::string body) {
            std::lock_guard<std::mutex> lock(mutex_);
            Done done;
            done.cookie = cookie;
            done.result = result;
            done.http_code = http_code;
            done.network_code = network_code;
            done.local_code = local_code;
            done.body = std::move(body);
            done.thread = std::this_thread::get_id();
            done_[cookie].push_back(done);
            return PluginSDK_Succeed;
        };
        return set;
    }
    Done wait(int cookie) {
        const bool came = wait_until([&] { return count(cookie) > 0; });
        EXPECT_TRUE(came) << "no completion for " << cookie;
        std::lock_guard<std::mutex> lock(mutex_);
        return came ? done_[cookie].front() : Done();
    }
    size_t count(int cookie) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = done_.find(cookie);
        return found == done_.end() ? 0 : found->second.size();
    }
    bool started(int cookie) {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_.count(cookie) != 0;
    }

private:
    std::mutex mutex_;
    std::map<int, std::vector<Done>> done_;
    std::map<int, bool> started_;
};

// What the web URL manager gives right after initialisation, with the user
// agent the test sets.
class TestIdentity : public qb::RequestIdentity {
public:
    void set_user_agent(const std::string& user_agent) {
        std::lock_guard<std::mutex> lock(mutex_);
        user_agent_ = user_agent;
    }
    int get_user_agent(std::string& user_agent) override {
        std::lock_guard<std::mutex> lock(mutex_);
        user_agent = user_agent_;
        return 0;
    }
    void set_cookies(const std::vector<std::string>& cookies) {
        std::lock_guard<std::mutex> lock(mutex_);
        cookies_ = cookies;
    }
    int get_cookies(std::vector<std::string>& cookies) override {
        std::lock_guard<std::mutex> lock(mutex_);
        cookies = cookies_;
        return 0;
    }
    std::string get_domain() override { return com::pluginsystem::settings::kDefaultDomain; }

private:
    std::mutex mutex_;
    std::string user_agent_;
    std::vector<std::string> cookies_;
};

// The suites' common frame; start() brings up the engine under test.
class HttpSuiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // libcurl reads proxies from the environment when none is set.
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                                 "NO_PROXY", "no_proxy"})
            unsetenv(name);
        Captured::get().clear();
        start();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(engine_);
    }
    void TearDown() override {
        stop();
        // Every line of the test, up to the teardown's own.
        secrets_.check(Captured::get().logs());
        secrets_.check(Captured::get().statistics());
    }
    // Sets engine_; stop() lets go of it and of everything start() began.
    virtual void start() = 0;
    virtual void stop() = 0;

    // The transfer loop's thread, as seen from a task posted to it.
    static std::thread::id transfer_thread() {
        std::mutex mutex;
        std::thread::id id;
        bool set = false;
        boost::asio::post(*qb::messageloop::message_loop_manager()->get_transfer_ios(), [&] {
            std::lock_guard<std::mutex> lock(mutex);
            id = std::this_thread::get_id();
            set = true;
        });
        wait_until([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return set;
        });
        std::lock_guard<std::mutex> lock(mutex);
        return id;
    }

    // Cookies of two engines may meet: each engine needs its own recorder.
    int download(qh::HttpEngine& engine, const std::string& url, const std::string& cookies = "",
                 const std::vector<std::string>& headers = {}, Recorder* recorder = nullptr) {
        int cookie = -1;
        EXPECT_EQ(0, engine.add_download_to_memory_task(url, cookies, headers,
                                                        (recorder ? recorder : &recorder_)->callbacks(), &cookie))
            << url;
        return cookie;
    }
    int upload(qh::HttpEngine& engine, const std::string& url, const std::string& body,
               const std::vector<std::string>& headers = {}, const std::string& cookies = "") {
        int cookie = -1;
        EXPECT_EQ(0, engine.add_upload_memory_task(url, body, cookies, headers, recorder_.callbacks(), &cookie)) << url;
        return cookie;
    }

    // Transfers to these names go to the address, never through the system
    // resolver: they are answered just now, so switching pinning on asks
    // the resolver nothing. Empty when a step failed.
    boost::shared_ptr<qh::HttpDns> pin_hosts(const std::vector<std::string>& hosts,
                                             const std::string& address = "127.0.0.1") {
        boost::shared_ptr<qh::HttpDns> dns = engine_->get_http_dns();
        if (!dns) return dns;
        for (const std::string& host : hosts) engine_->add_domain(host);
        if (dns->parse_httpdns_info(doh_answer(hosts, address, 600)) != 0) return nullptr;
        dns->on_transfer_finished(0, 6, "https://" + hosts.front() + "/");
        return dns;
    }

    // Every captured line that holds the text.
    static std::vector<std::string> lines_with(const std::string& text) {
        std::vector<std::string> found;
        for (const std::string& line : Captured::get().logs()) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    TempDir dir_;
    Recorder recorder_;
    boost::shared_ptr<qh::HttpEngine> engine_;
    SecretSweep secrets_;
};

class EngineHttpTest : public HttpSuiteTest {
protected:
    void start() override {
        set_internal_log_callback(&Captured::on_log, &Captured::on_statistic, "");
        ASSERT_TRUE(qb::messageloop::initialize());
        identity_ = boost::make_shared<TestIdentity>();
        qb::set_request_identity(identity_);
        engine_ = boost::make_shared<qh::HttpEngine>();
        ASSERT_EQ(0, engine_->init());
    }
    void stop() override {
        if (engine_) engine_->uninit();
        engine_.reset();
        qb::set_request_identity(boost::shared_ptr<qb::RequestIdentity>());
        set_internal_log_callback(nullptr, nullptr, nullptr);
        while (qb::messageloop::message_loop_manager()) qb::messageloop::uninitialize();
    }

    boost::shared_ptr<TestIdentity> identity_;
};

}  // namespace qmd_test::http
