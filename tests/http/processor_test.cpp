// The request processor and the configuration pull against a loopback
// HTTPS server: URL, signature, headers and body as the server saw them,
// the reply shapes, the retry table and its delays, removal, and a sweep of
// every log line for secrets.
#include <chrono>
#include <iomanip>

#include <openssl/sha.h>

#include "framework/configmanager/plugin_config_manager.h"
#include "framework/configmanager/plugin_config_processor.h"
#include "framework/plugin_system_implement.h"
#include "service_settings.h"
#include "tests/http/support/core_http_fixture.h"
#include "tests/support/process_holdings.h"

namespace qmd_test::http {
namespace {

namespace qp = com::pluginsystem::plugin;
namespace settings = com::pluginsystem::settings;
using boost::property_tree::ptree;

// The sign key is RC4("4711", "sign-key-0123") in base64.
const char kCommon[] = R"({"channel":"a b","ua":"agent/1","app_version":"1.2","sys_version":"6.1","devuid":"dev/1",)"
                       R"("cuid":"c","client_type":"5","vip_flag":"0","vip_level":"1"})";
// Builds the login parameters with the given root, which sends the processor's requests to the
// loopback server. The cookies, sign key and qrts value are distinctive texts, so that a log line
// containing one of them can be found by a plain search.
std::string login(const std::string& https_root) {
    return R"({"uk":"4711","uid":"99","cookies":["qrts=c00kie-one","other=c00kie-two"],)"
           R"("sign_key":"/wxhWiuVc/Z+UtuFPg==","qrts":"qrts-value","vip_flag":"2","user_cache_dir":"/u",)"
           R"("lumacor_https_root":")" +
           https_root + R"("})";
}

std::string sha1_hex(const std::string& text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::ostringstream out;
    // The width applies to one output only and so is set again for each byte; the cast makes the
    // stream print a number and not a character.
    for (unsigned char byte : digest) out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(byte);
    return out.str();
}

// Returns the value still percent-escaped, or an empty string when the name is missing. Searching
// with the leading "?" or "&" keeps "type" from matching inside "clienttype=".
std::string query_value(const std::string& target, const std::string& name) {
    const std::string key = name + "=";
    std::string::size_type at = target.find("?" + key);
    if (at == std::string::npos) at = target.find("&" + key);
    if (at == std::string::npos) return std::string();
    // Skips the separator and "name=". In "/p?a=1&time=5" the "&" is at 6 and "time=" has 5
    // characters, so the value starts at 6 + 1 + 5 = 12. For the last parameter find gives npos,
    // and substr stops at the end of the string.
    const std::string::size_type start = at + 1 + key.size();
    return target.substr(start, target.find('&', start) - start);
}

// The defaults of -1 tell a completion that has not come from one with error 0.
struct Outcome {
    int calls = 0;
    int64_t request_id = -1;
    int error = -1;
    ptree reply;
};

// Runs the processor inside a started core against a local TLS server. The server's handler and
// the completion callback record what happened under a mutex each, because they run while the
// test's own thread waits; tests read outcomes through outcome() or wait_outcome(). SetUp starts
// the base first, then the server, and only then logs in, since the login needs the server's
// address.
class ProcessorTest : public CoreHttpTest {
protected:
    void SetUp() override {
        CoreHttpTest::SetUp();
        ServerOptions tls;
        tls.tls = true;
        server_.reset(new TestHttpServer(tls));
        ASSERT_EQ(0, plugin_sdk_set_common_param(kCommon));
        ASSERT_EQ(0, plugin_sdk_login(login(server_->url("/")).c_str()));
    }
    // Runs the values through secrets_ before the base teardown, which has to know them for its
    // sweep. SetUp may have failed before the server existed, hence the null check. The server
    // goes last, after the base has shut down.
    void TearDown() override {
        // The values each pull signed with, for the sweep of every line.
        for (const RecordedRequest& request : server_ ? server_->requests() : std::vector<RecordedRequest>()) {
            for (const char* name : {"rand", "logid"}) {
                const std::string value = query_value(request.target, name);
                secrets_.add(value);
                // The log id without its escaped padding.
                secrets_.add(value.substr(0, value.find('%')));
            }
        }
        CoreHttpTest::TearDown();
        server_.reset();
    }

    // The handler outlives this call, so it copies the status, body and stall. It notes the
    // arrival time before the reply is stalled, and the retry test measures its delays between
    // those times.
    void reply_with(int status, const std::string& body, int stall_ms = 0) {
        server_->set_handler([this, status, body, stall_ms](const RecordedRequest&) {
            {
                std::lock_guard<std::mutex> lock(times_mutex_);
                times_.push_back(std::chrono::steady_clock::now());
            }
            ScriptedReply reply;
            reply.status = status;
            reply.body = body;
            reply.stall_before_ms = stall_ms;
            reply.headers.emplace_back("Content-Type", "application/json");
            return reply;
        });
    }

    // The callback writes into the fixture, so a processor must not complete after the fixture is
    // gone. Counting calls, and not just storing the last one, exposes a second completion.
    boost::shared_ptr<qp::PluginConfigProcessor> processor(int64_t id) {
        return boost::shared_ptr<qp::PluginConfigProcessor>(
            new qp::PluginConfigProcessor(id, [this](int64_t request_id, int error, const ptree& reply) {
                std::lock_guard<std::mutex> lock(outcome_mutex_);
                ++outcome_.calls;
                outcome_.request_id = request_id;
                outcome_.error = error;
                outcome_.reply = reply;
            }));
    }
    // Returns a copy taken under the lock, so that a later completion cannot change it while the
    // test reads it.
    Outcome outcome() {
        std::lock_guard<std::mutex> lock(outcome_mutex_);
        return outcome_;
    }
    // On a timeout the expectation fails but the call still returns, with the defaults of Outcome.
    Outcome wait_outcome() {
        EXPECT_TRUE(wait_until([&] { return outcome().calls > 0; }));
        return outcome();
    }
    // One pull from a clean slate: no requests, outcome or lines before it.
    Outcome pull_once(int64_t id) {
        server_->clear_requests();
        {
            std::lock_guard<std::mutex> lock(outcome_mutex_);
            // The old outcome has to be cleared before the start, or wait_outcome would return at
            // once with the previous result.
            outcome_ = Outcome();
        }
        Captured::get().clear();
        // The local pointer keeps the processor alive until its outcome has arrived.
        boost::shared_ptr<qp::PluginConfigProcessor> pull = processor(id);
        EXPECT_EQ(0, pull->start());
        return wait_outcome();
    }

    std::unique_ptr<TestHttpServer> server_;
    std::mutex outcome_mutex_;
    Outcome outcome_;
    std::mutex times_mutex_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

TEST_F(ProcessorTest, PullCarriesTheSignedQueryHeadersAndBody) {
    reply_with(200, R"({"errno":0,"data":{"group":{"linux_plugin_config":"{\"updatelist\":[]}"}}})");
    boost::shared_ptr<qp::PluginConfigProcessor> pull = processor(17);
    ASSERT_EQ(0, pull->start());
    EXPECT_EQ(1, pull->start()) << "one transfer at a time";
    const Outcome done = wait_outcome();
    EXPECT_EQ(17, done.request_id);
    EXPECT_EQ(0, done.error);
    // The configuration is JSON inside a JSON string, so reading the reply removes one level of
    // escaping and leaves text.
    EXPECT_EQ(R"({"updatelist":[]})", done.reply.get<std::string>("data.group.linux_plugin_config"));

    const std::vector<RecordedRequest> requests = server_->requests();
    ASSERT_EQ(1u, requests.size());
    const RecordedRequest& pulled = requests[0];
    EXPECT_EQ("POST", pulled.method);
    EXPECT_EQ(R"({"app_ids": [105]})", pulled.body);
    // The values come from the common parameters with escaping applied: "a b" turns into a%20b and
    // "dev/1" into dev%2f1, with lowercase hex digits.
    const std::string prefix =
        "/rest/1.0/operation/kfg/pull?clienttype=5&channel=a%20b&version=1.2&devuid=dev%2f1&rand=";
    ASSERT_EQ(0u, pulled.target.rfind(prefix, 0)) << pulled.target;
    // The time is not known beforehand, so it is taken from the request itself to recompute the
    // signature.
    const std::string time = query_value(pulled.target, "time");
    ASSERT_FALSE(time.empty());
    // The signature hashes the hex digest of the qrts value, the uk, the decrypted sign key, the
    // time and the device id joined without separators. The device id goes in raw as "dev/1", not
    // in its escaped form.
    EXPECT_EQ(sha1_hex(sha1_hex("qrts-value") + "4711" + "sign-key-0123" + time + "dev/1"),
              query_value(pulled.target, "rand"));
    // The login's vip_flag of 2 wins over the 0 in the common parameters.
    EXPECT_EQ("2", query_value(pulled.target, "vip"));
    EXPECT_FALSE(query_value(pulled.target, "logid").empty());
    // The processor's lines in order, the user agent last.
    std::vector<std::string> names;
    for (const auto& header : pulled.headers) names.push_back(header.first);
    // A missing name gives names.size(), which would pass as the later of two positions; the value
    // checks below rule that out before the order is compared.
    const auto position = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_EQ("gzip,deflate", pulled.header("Accept-Encoding"));
    EXPECT_EQ("application/json", pulled.header("Content-Type"));
    EXPECT_EQ("agent/1", pulled.header("User-Agent"));
    EXPECT_LT(position("Accept-Encoding"), position("Content-Type"));
    EXPECT_LT(position("Content-Type"), position("User-Agent"));
    EXPECT_TRUE(wait_until([&] { return outcome().calls == 1; }));
    // Log lines arrive from another thread, so the line is awaited before the captured ones are
    // counted.
    qmd_test::Captured::get().wait_for_log("BaseProcessor::start url = ");
    const std::vector<std::string> start = lines_with("BaseProcessor::start url = ");
    ASSERT_EQ(1u, start.size());
    EXPECT_NE(std::string::npos, start[0].find("devuid=***&rand=***&time=***&vip=***&logid=***")) << start[0];
    EXPECT_NE(std::string::npos, start[0].find(R"(param={"app_ids": [105]} cookie=17)")) << start[0];

    // No line carries a secret or an identifier of the user or the device.
    const std::string secrets[] = {"dev/1",
                                   "dev%2f1",
                                   query_value(pulled.target, "rand"),
                                   query_value(pulled.target, "logid"),
                                   "c00kie-one",
                                   "c00kie-two",
                                   "sign-key-0123",
                                   "/wxhWiuVc",
                                   "qrts-value",
                                   settings::kPluginDatabaseKey};
    for (const std::string& line : Captured::get().logs()) {
        for (const std::string& secret : secrets) EXPECT_EQ(std::string::npos, line.find(secret)) << line;
    }
}

TEST_F(ProcessorTest, ReplyShapesAndTheRetryTable) {
    struct Case {
        int status;
        const char* body;
        int error;
        size_t attempts;
    };
    // Status and code together decide on a retry: code 7 is tried three times under 404 but once
    // under 503, while under 404 code 412 is final. A missing or non-numeric errno counts as
    // unreadable, 99998, just as text that is not JSON does.
    const Case cases[] = {
        {200, R"({"errno":31045})", 31045, 1},
        {200, R"({"errno":2})", 2, 3},
        {200, R"(not json)", 99998, 3},
        {200, R"({"data":{}})", 99998, 3},
        {200, R"({"errno":"two"})", 99998, 3},
        {404, R"({"error_code":412})", 412, 1},
        {404, R"({"error_code":7})", 7, 3},
        {503, R"({"error_code":7})", 7, 1},
        {404, R"({"error_code":100000})", 100000, 1},
        {404, R"({"error_code":-3})", -3, 1},
        {404, R"({"error_code":-7})", -7, 3},
        {403, R"({"error_code":99999})", 99999, 3},
    };
    int64_t id = 0;
    for (const Case& c : cases) {
        reply_with(c.status, c.body);
        server_->clear_requests();
        {
            std::lock_guard<std::mutex> lock(outcome_mutex_);
            outcome_ = Outcome();
        }
        {
            std::lock_guard<std::mutex> lock(times_mutex_);
            // Arrival times pile up across cases; without clearing, the indexes below would
            // measure an earlier case.
            times_.clear();
        }
        boost::shared_ptr<qp::PluginConfigProcessor> pull = processor(++id);
        ASSERT_EQ(0, pull->start());
        const Outcome done = wait_outcome();
        EXPECT_EQ(c.error, done.error) << c.status << " " << c.body;
        EXPECT_TRUE(done.reply.empty());
        // The count includes the first transfer, so 3 means two retries.
        EXPECT_EQ(c.attempts, server_->requests().size()) << c.status << " " << c.body;
        // Exactly one outcome, also after the last retry had its chance.
        EXPECT_EQ(1, outcome().calls);
        if (c.attempts == 3) {
            std::lock_guard<std::mutex> lock(times_mutex_);
            ASSERT_EQ(3u, times_.size());
            // The second wait is twice the first. Only lower bounds are checked, since a busy
            // machine can make the gaps longer.
            EXPECT_GE(times_[1] - times_[0], std::chrono::milliseconds(settings::kRequestRetryDelayMs));
            EXPECT_GE(times_[2] - times_[1], std::chrono::milliseconds(2 * settings::kRequestRetryDelayMs));
        }
    }
    EXPECT_FALSE(
        lines_with("PluginConfigProcessor::process_request_complete parse response exception[not json]").empty());
    EXPECT_FALSE(lines_with("BaseProcessor retry").empty());
}

// A reply over the processor's cap reaches the owner as the local code, with
// its line, before any parse and without a retry; a valid 6 MB reply costs no
// more than the cap. Under the cap a text still meets the JSON reader's
// node limit, which fails as an unreadable reply.
TEST_F(ProcessorTest, RepliesOverTheirCapOrTheNodeLimitAreAnsweredWithACode) {
    // Grows one "pad" value, a text or an array of zeros, until the two closing characters bring
    // the body to the wanted size. The text grows by one character and hits the size exactly; the
    // array grows by two and can end one over.
    const auto padded = [](const std::string& pad, size_t size) {
        std::string body = R"({"errno":0,"pad":)" + pad;
        const bool array = pad == "[0";
        while (body.size() + 2 < size) body += array ? ",0" : "x";
        return body + (array ? "]}" : "\"}");
    };
    struct Case {
        const char* what;
        std::string body;
        int error;
        size_t attempts;
    };
    // The last array asks for cap - 2 because of that step. With a cap of 1048576 the target is
    // 1048574; the body starts at 19 characters, 21 once closed, and so ends at the odd size
    // 1048575, still under the cap.
    const Case cases[] = {
        {"a 6 MB flat array", padded("[0", 6 * 1000 * 1000), qh::HttpLocal_Body_Too_Large, 1},
        {"one byte over the cap", padded("\"", qb::BaseProcessor::kMaxReplySize + 1), qh::HttpLocal_Body_Too_Large, 1},
        {"a long text at the cap", padded("\"", qb::BaseProcessor::kMaxReplySize), 0, 1},
        {"a flat array under the cap", padded("[0", qb::BaseProcessor::kMaxReplySize - 2), 99998, 3},
    };
    int64_t id = 100;
    for (const Case& c : cases) {
        // The whole pull runs inside the measured call, including the server's copy of the body
        // and the wait for the log line.
        const long growth = peak_growth_kib([&] {
            reply_with(200, c.body);
            EXPECT_EQ(c.error, pull_once(++id).error) << c.what;
            EXPECT_EQ(c.attempts, server_->requests().size()) << c.what;
            // Lines arrive on the log's own thread: each awaited before the next pull.
            const bool over = c.error == qh::HttpLocal_Body_Too_Large;
            const char* kOver = "BaseProcessor::on_request_complete reply over 1048576 bytes";
            const char* kParsed = " PluginConfigProcessor::process_request_complete ret = ";
            // Waiting for the expected line first gives the check for the absent one its meaning:
            // a reply over the cap must not reach the parser, and one under it must.
            EXPECT_TRUE(Captured::get().wait_for_log(over ? kOver : kParsed)) << c.what;
            EXPECT_TRUE(lines_with(over ? kParsed : kOver).empty()) << c.what;
        });
        if (kRssIsTheProgramsOwn) {
            // Both sides are in KiB, so the limit is 100 MiB of growth.
            EXPECT_LT(growth, 100 * 1024) << c.what << ": KiB of peak growth";
        }
    }
}

// The pull asks for gzip and deflate and reads either form of deflate; a
// body it cannot read is retried as unreadable, and no line shows its bytes.
TEST_F(ProcessorTest, DeflateRepliesAreReadAndBinaryBodiesNeverLoggedAsText) {
    const std::string reply = R"({"errno":0,"data":{"group":{"linux_plugin_config":"{}"}}})";
    // The length of 6 is given because the prefix ends in a zero byte, which would otherwise end
    // the literal early. The readable JSON behind it must not make the body pass as a valid reply.
    const std::string binary = std::string("\xff\xfe\x1f\x8b\x08\x00", 6) + reply;
    struct Case {
        const char* what;
        const char* encoding;
        std::string body;
        int error;
        size_t attempts;
    };
    const Case cases[] = {
        {"zlib stream", "deflate", deflate_data(reply, true), 0, 1},
        {"raw deflate", "deflate", deflate_data(reply, false), 0, 1},
        {"an encoding it did not ask for", "br", binary, 99998, 3},
    };
    int64_t id = 200;
    for (const Case& c : cases) {
        server_->set_handler([&c](const RecordedRequest&) {
            ScriptedReply scripted;
            scripted.headers.emplace_back("Content-Encoding", c.encoding);
            scripted.body = c.body;
            return scripted;
        });
        const Outcome done = pull_once(++id);
        EXPECT_EQ(c.error, done.error) << c.what;
        EXPECT_EQ(c.attempts, server_->requests().size()) << c.what;
        if (c.error == 0) {
            EXPECT_EQ("{}", done.reply.get<std::string>("data.group.linux_plugin_config")) << c.what;
        }
        if (c.error != 0) {
            // One line per attempt, from the log's own thread.
            const std::string parse_failed =
                "PluginConfigProcessor::process_request_complete parse response exception[[" +
                std::to_string(binary.size()) + " bytes of binary data]]";
            // Three attempts must leave three lines, and waiting for the last of them makes the
            // sweep below cover them all.
            EXPECT_TRUE(wait_until([&] { return lines_with(parse_failed).size() == 3; })) << c.what;
        }
        // Looks for the first two bytes of the binary body, which would show up if a line carried
        // it as text.
        for (const std::string& line : Captured::get().logs())
            EXPECT_EQ(std::string::npos, line.find("\xff\xfe")) << c.what << ": " << line;
    }
}

TEST_F(ProcessorTest, RemovedTransferIsNotRetriedAndCancelNeedsNoAnswer) {
    // The stall of two seconds leaves time to remove or cancel the transfer before its reply
    // arrives.
    reply_with(200, R"({"errno":0})", 2000);
    boost::shared_ptr<qp::PluginConfigProcessor> pull = processor(5);
    ASSERT_EQ(0, pull->start());
    // Removal must meet a transfer that is really under way, so the request has to be on the
    // server first.
    ASSERT_TRUE(wait_until([&] { return !server_->requests().empty(); }));
    ASSERT_EQ(0, engine_->remove_task(pull->get_cookie()));
    // Removal is reported to the owner as an error of its own, while the cancel further down
    // reports nothing.
    EXPECT_EQ(qp::PluginConfigProcessor::kRemovedError, wait_outcome().error);
    EXPECT_EQ(1u, server_->requests().size());

    // Cancelled by its owner: the stale completion changes nothing.
    boost::shared_ptr<qp::PluginConfigProcessor> cancelled = processor(6);
    ASSERT_EQ(0, cancelled->start());
    EXPECT_EQ(0, cancelled->cancel());
    // After a cancel the cookie is back at -1, so the completion still to come no longer matches
    // the processor.
    EXPECT_EQ(-1, cancelled->get_cookie());
    // This line marks the arrival of the stale completion. The count is compared only after it,
    // and stays at the 1 left by the removed transfer.
    EXPECT_TRUE(Captured::get().wait_for_log("ASSERT FAIL @ base/base_processor("));
    EXPECT_EQ(1, outcome().calls);
}

// A cancel while a retry waits ends it: no second transfer, no outcome, and
// nothing left holding the processor (or its owner) once the owner lets go.
TEST_F(ProcessorTest, CancelDuringTheRetryWaitEndsTheRetry) {
    reply_with(200, R"({"errno":2})");
    boost::shared_ptr<qp::PluginConfigProcessor> pull = processor(8);
    boost::weak_ptr<qp::PluginConfigProcessor> weak = pull;
    ASSERT_EQ(0, pull->start());
    // Errno 2 is one of the codes that are retried. A retry count of 1 shows that the first reply
    // was handled and the next attempt is due after its delay.
    ASSERT_TRUE(wait_until([&] { return pull->get_retry_count() == 1; }));
    EXPECT_EQ(0, pull->cancel());
    pull.reset();
    // The weak pointer expires only when the waiting retry has let go of its reference as well.
    EXPECT_TRUE(wait_until([&] { return weak.expired(); }));
    EXPECT_EQ(1u, server_->requests().size());
    EXPECT_EQ(0, outcome().calls);
}

// The owner may drop its last reference inside the completion.
TEST_F(ProcessorTest, OwnerDropsTheProcessorInsideItsCompletion) {
    reply_with(200, R"({"errno":0})");
    std::mutex mutex;
    boost::shared_ptr<qp::PluginConfigProcessor> held;
    // Set from the callback and polled by the test, hence atomic.
    std::atomic<int> calls{0};
    held.reset(new qp::PluginConfigProcessor(9, [&](int64_t, int error, const ptree&) {
        std::lock_guard<std::mutex> lock(mutex);
        // Drops the owner's reference while the processor is still inside its own completion.
        held.reset();
        // The captured references are used after the owner's pointer is gone, so the processor
        // holding this callback has to survive until it returns. An error adds 100, so it cannot
        // be taken for the single success awaited below.
        calls += error == 0 ? 1 : 100;
    }));
    boost::weak_ptr<qp::PluginConfigProcessor> weak = held;
    ASSERT_EQ(0, held->start());
    ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
    // Kept by its own hold for a second, then gone.
    EXPECT_TRUE(wait_until([&] { return weak.expired(); }));
}

TEST_F(ProcessorTest, ManagerPullEndsAndLetsTheNextOneStart) {
    reply_with(200, R"({"errno":3})");
    boost::shared_ptr<qp::PluginConfigManager> manager = qb::get_plugin_system()->get_config_manager();
    ASSERT_TRUE(manager);
    ASSERT_EQ(0, manager->refresh_plugin_config());
    // The second call is refused with 1 and does not queue another pull.
    EXPECT_EQ(1, manager->refresh_plugin_config()) << "one pull at a time";
    EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::on_refresh_config_return error[3] cookie[0]"));
    // Polled because the manager may write the line before it accepts a new pull. The call that
    // finally returns 0 has itself started another pull, which is left for the teardown to end.
    EXPECT_TRUE(wait_until([&] { return manager->refresh_plugin_config() == 0; }));
}

}  // namespace
}  // namespace qmd_test::http
