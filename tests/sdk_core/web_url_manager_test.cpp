/*
 * Checks how WebUrlManager turns two JSON texts, the common parameters and the login data, into
 * query strings and signed request URLs. The fixture supplies an initialized manager with a fixed
 * clock and random number, so a signed query can be compared with a constant. Tests feed the texts
 * in, then read the state back through getters and built URLs. In these tests 6 stands for an
 * empty text or a missing key, 7 for a value that is not accepted, and 4 for a manager that lacks
 * what the call needs.
 */
#include "framework/weburl/web_url_manager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "service_settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using com::pluginsystem::plugin::WebUrlManager;
using qmd_test::LogCapture;
namespace settings = com::pluginsystem::settings;

namespace {

// uk "4711"; the sign key is RC4("4711", "sign-key-0123") in base64.
const std::string kLogin =
    R"({"uk":"4711","uid":"99","cookies":["qrts=c00kie-one","other=c00kie-two"],)"
    R"("sign_key":"/wxhWiuVc/Z+UtuFPg==","qrts":"qrts-value","vip_flag":"2","user_cache_dir":"/u"})";
const std::string kCommon =
    R"({"channel":"a b","ua":"agent/1","app_version":"1.2","sys_version":"6.1","devuid":"dev/1",)"
    R"("cuid":"c","client_type":"5","proxy_type":"1","proxy_port":"8080","proxy_user":"pu",)"
    R"("proxy_password":"pr0xy-pass","proxy_host":"127.0.0.1","vip_flag":"0","vip_level":"1"})";

// Changes the first occurrence. The text must contain from: otherwise find returns npos and
// replace throws std::out_of_range, which fails the test instead of quietly using an unchanged
// text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

class WebUrlManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager_.reset(new WebUrlManager());
        manager_->initialize();
        // The time goes into the signature, the time field and logid, and the random number into
        // logid. Left to vary, they would change the signed query from run to run.
        manager_->set_time_source([] { return int64_t{1700000000}; });
        manager_->set_random_source([] { return 12345; });
    }
    boost::shared_ptr<WebUrlManager> manager_;
};

}  // namespace

TEST_F(WebUrlManagerTest, DefaultsComeFromTheBuildSettings) {
    EXPECT_STREQ(settings::kDefaultHttpsRoot, "https://127.0.0.1/") << "tests run on loopback hosts";
    EXPECT_EQ(manager_->get_domain(), settings::kDefaultDomain);
    std::string url;
    ASSERT_EQ(manager_->get_plugin_config_url(url), 0);
    EXPECT_EQ(url.rfind(std::string(settings::kDefaultHttpsRoot) + "rest/1.0/operation/kfg/pull?", 0), 0u) << url;
    EXPECT_EQ(manager_->get_common_query(), "clienttype=0&channel=&version=&devuid=");
    EXPECT_EQ(manager_->get_cpu_arch(), "x64");
}

TEST_F(WebUrlManagerTest, SetDomainReplacesBothRoots) {
    EXPECT_EQ(manager_->set_domain(""), 6);
    EXPECT_EQ(manager_->get_domain(), settings::kDefaultDomain);
    EXPECT_EQ(manager_->set_domain("d.test"), 0);
    EXPECT_EQ(manager_->get_domain(), "d.test");
    std::string url;
    ASSERT_EQ(manager_->get_plugin_config_url(url), 0);
    EXPECT_EQ(url.rfind("https://d.test/rest/1.0/operation/kfg/pull?clienttype=", 0), 0u) << url;
    // Called without a manager, so the list follows from the argument and the build settings: the
    // given host first, then the two regional ones.
    EXPECT_EQ(WebUrlManager::get_pinned_hosts("d.test"),
              (std::vector<std::string>{"d.test", settings::kRegionalHost1, settings::kRegionalHost2}));
}

TEST_F(WebUrlManagerTest, CommonParametersBuildTheCommonQuery) {
    ASSERT_EQ(manager_->set_common_param(kCommon), 0);
    // channel and devuid are escaped, while the version goes in as it is: base::url_encode would
    // have turned its dot into %2e.
    EXPECT_EQ(manager_->get_common_query(), "clienttype=5&channel=a%20b&version=1.2&devuid=dev%2f1");
    EXPECT_EQ(manager_->get_app_version(), "1.2");
    EXPECT_EQ(manager_->get_sys_version(), "6.1");
    std::string agent;
    manager_->get_user_agent(agent);
    EXPECT_EQ(agent, "agent/1");
}

TEST_F(WebUrlManagerTest, CommonParameterFailuresKeepEarlierKeys) {
    struct Case {
        std::string json;
        int result;
        std::string app_version;
    };
    // The cases run on one manager and build on each other: the third stores 3.0 before
    // client_type fails, the fourth replaces it with 4.0 before vip_level fails. After a failure
    // get_app_version() and the query can therefore disagree.
    const Case cases[] = {
        {"", 6, ""},
        {"{not json", 7, ""},
        // app_version precedes client_type in the key order and stays.
        {R"({"app_version":"3.0","client_type":"five","proxy_port":"1"})", 7, "3.0"},
        {R"({"app_version":"4.0","vip_level":"x"})", 7, "4.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(manager_->set_common_param(c.json), c.result);
        EXPECT_EQ(manager_->get_app_version(), c.app_version);
        EXPECT_EQ(manager_->get_common_query(), "clienttype=0&channel=&version=&devuid=")
            << "a rejected text does not rebuild the query";
    }
}

TEST_F(WebUrlManagerTest, LoginRequiredKeysAndValues) {
    struct Case {
        std::string json;
        int result;
    };
    // A missing required key gives 6, and a key with a bad value gives 7, an empty uk included.
    // uid and vip_flag may be absent but must be numeric when given. The case with uk as a JSON
    // number has to stay last, because get_uk() is checked after the loop.
    const Case cases[] = {
        {R"({"cookies":[],"sign_key":"eA==","qrts":"q"})", 6},
        {R"({"uk":"1","sign_key":"eA==","qrts":"q"})", 6},
        {R"({"uk":"1","cookies":[],"qrts":"q"})", 6},
        {R"({"uk":"1","cookies":[],"sign_key":"eA=="})", 6},
        {R"({"uk":"","cookies":[],"sign_key":"eA==","qrts":"q"})", 7},
        {R"({"uk":"1","uid":"abc","cookies":[],"sign_key":"eA==","qrts":"q"})", 7},
        {R"({"uk":"1","cookies":[],"sign_key":"eA==","qrts":"q","vip_flag":"x"})", 7},
        {"{broken", 7},
        {R"({"uk":123,"cookies":[],"sign_key":"eA==","qrts":"q"})", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(manager_->init_internal_state(c.json), c.result) << c.json;
    EXPECT_EQ(manager_->get_uk(), "123");
}

TEST_F(WebUrlManagerTest, SecondLoginAppendsCookiesAndLogoutClears) {
    ASSERT_EQ(manager_->init_internal_state(kLogin), 0);
    // A new login keeps the cookies of the one before. Unless reset_internal_state() is called in
    // between, both sets stay in the list.
    ASSERT_EQ(manager_->init_internal_state(kLogin), 0);
    std::vector<std::string> cookies;
    manager_->get_cookies(cookies);
    EXPECT_EQ(cookies,
              (std::vector<std::string>{"qrts=c00kie-one", "other=c00kie-two", "qrts=c00kie-one", "other=c00kie-two"}));
    manager_->reset_internal_state();
    // cookies still holds four entries here, so the empty result also shows that get_cookies()
    // replaces the contents of the vector.
    manager_->get_cookies(cookies);
    EXPECT_TRUE(cookies.empty());
    EXPECT_EQ(manager_->get_uk(), "");
}

TEST_F(WebUrlManagerTest, DecodeSignKeyIsBase64ThenRc4ByTheUserKey) {
    std::string decoded = "untouched";
    EXPECT_EQ(manager_->decode_sign_key("u/MW6NlArwrT", decoded), 4) << "no user key yet";
    ASSERT_EQ(manager_->init_internal_state(R"({"uk":"Key","cookies":[],"sign_key":"AA==","qrts":"q"})"), 0);
    EXPECT_EQ(manager_->decode_sign_key("", decoded), 6);
    EXPECT_EQ(decoded, "untouched");
    // The classic RC4 vector: key "Key", plaintext "Plaintext".
    ASSERT_EQ(manager_->decode_sign_key("u/MW6NlArwrT", decoded), 0);
    EXPECT_EQ(decoded, "Plaintext");
    // The client's default library context is left as it was: no legacy
    // provider was loaded into it.
    EVP_CIPHER* from_default = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    // OpenSSL 3 keeps RC4 in its legacy provider, so this fetch finds it only if that provider is
    // available in the default context. EVP_CIPHER_free accepts null.
    EXPECT_EQ(from_default, nullptr);
    EVP_CIPHER_free(from_default);
}

// rand = sha1(sha1("qrts-value") + "4711" + "sign-key-0123" + "1700000000" + "dev/1"),
// logid = url_encode(base64("1700000000,12345")), computed apart from this code.
const char kSignedQuery[] =
    "clienttype=5&channel=a%20b&version=1.2&devuid=dev%2f1"
    "&rand=851723e7fb038a0ce621b5a541d35d68db602bd4&time=1700000000&vip=2"
    "&logid=MTcwMDAwMDAwMCwxMjM0NQ%3d%3d";

TEST_F(WebUrlManagerTest, SignedQueryMatchesTheFormula) {
    ASSERT_EQ(manager_->set_common_param(kCommon), 0);
    ASSERT_EQ(manager_->init_internal_state(kLogin), 0);
    std::string query;
    ASSERT_EQ(manager_->build_signed_query(query), 0);
    // vip is 2, the flag from the login, and not the 0 in the common parameters. The two = signs
    // that end the base64 of logid appear as %3d.
    EXPECT_EQ(query, kSignedQuery);
    std::string url;
    ASSERT_EQ(manager_->get_plugin_config_url(url), 0);
    EXPECT_EQ(url, std::string(settings::kDefaultHttpsRoot) + "rest/1.0/operation/kfg/pull?" + kSignedQuery);
}

// A client that points OPENSSL_MODULES at its own folder (or ships a
// libcrypto without provider modules) still gets signed queries. A fresh
// process, so that no earlier test has set libcrypto up already.
TEST_F(WebUrlManagerTest, SigningNeedsNoProviderModule) {
    // The threadsafe style runs the test program again for the child; the fast style would just
    // fork and inherit the libcrypto state of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qmd_test::TempDir empty;
    // std::exit does not unwind the stack, so the child's TempDir destructor does not run and the
    // directory is removed by hand. The calls' results need no checks of their own, as a failed
    // step gives another query and exit code 1. Printing the query satisfies the regex and shows
    // the value on failure.
    EXPECT_EXIT(
        {
            setenv("OPENSSL_MODULES", empty.path().c_str(), 1);
            manager_->set_common_param(kCommon);
            manager_->init_internal_state(kLogin);
            std::string query;
            manager_->build_signed_query(query);
            boost::filesystem::remove_all(empty.path());
            std::fprintf(stderr, "query[%s]\n", query.c_str());
            std::exit(query == kSignedQuery ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "query\\[");
}

TEST_F(WebUrlManagerTest, WithoutSignKeyOnlyVipAndLogid) {
    std::string query;
    // A missing sign key is no error: rand and time are left out together and the result is still
    // 0.
    ASSERT_EQ(manager_->build_signed_query(query), 0);
    EXPECT_EQ(query, "clienttype=0&channel=&version=&devuid=&vip=0&logid=MTcwMDAwMDAwMCwxMjM0NQ%3d%3d");
}

TEST_F(WebUrlManagerTest, EmptyHttpsRootRefusesTheUrl) {
    ASSERT_EQ(manager_->init_internal_state(
                  R"({"uk":"1","cookies":[],"sign_key":"eA==","qrts":"q","lumacor_https_root":""})"),
              0);
    std::string url = "untouched";
    EXPECT_EQ(manager_->get_plugin_config_url(url), 4);
    EXPECT_EQ(url, "untouched");

    // A second manager is needed because the first already has an empty root and would return 4
    // whatever uninitialize() did.
    boost::shared_ptr<WebUrlManager> other(new WebUrlManager());
    other->initialize();
    other->uninitialize();
    EXPECT_EQ(other->get_plugin_config_url(url), 4);
}

TEST_F(WebUrlManagerTest, NoSecretReachesALogLine) {
    LogCapture log;
    // sign-key-0123 is in none of the input texts. It is the decoded sign_key, so a line printing
    // the decrypted key would be caught too.
    const std::vector<std::string> secrets = {"c00kie-one", "c00kie-two", "/wxhWiuVc",    "qrts-value",
                                              "4711",       "pr0xy-pass", "sign-key-0123"};
    // Each text fails after its secrets were read, so the failure line has
    // the whole text at hand.
    const std::string bad_login = replaced(kLogin, R"("vip_flag":"2")", R"("vip_flag":"many")");
    const std::string bad_login_json = kLogin.substr(0, kLogin.size() - 2);
    const std::string bad_common = replaced(kCommon, R"("vip_level":"1")", R"("vip_level":"x")");
    EXPECT_EQ(manager_->init_internal_state(bad_login), 7);
    EXPECT_EQ(manager_->init_internal_state(bad_login_json), 7);
    EXPECT_EQ(manager_->set_common_param(bad_common), 7);
    EXPECT_EQ(manager_->set_common_param(kCommon.substr(0, 40)), 7);
    // A good login and a signed query follow the failures, so lines from the successful path are
    // searched as well.
    ASSERT_EQ(manager_->init_internal_state(kLogin), 0);
    std::string query;
    manager_->build_signed_query(query);
    manager_->set_domain("marker.test");

    // set_domain was called last, so its line serves as an end mark before the captured lines are
    // collected.
    ASSERT_TRUE(log.wait_for_part(LogCapture::kAnyLevel, "WebUrlManager::set_domain[marker.test] success"));
    const std::vector<std::string> lines = log.sync_texts();
    auto logged = [&lines](const std::string& part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&part](const std::string& line) { return line.find(part) != std::string::npos; });
    };
    // Without these checks, a log that had no failure lines would also pass the search for secrets
    // below.
    EXPECT_TRUE(logged("WebUrlManager::init_internal_state param invalid (key[vip_flag]"));
    EXPECT_TRUE(logged("WebUrlManager::set_common_param param invalid (key[vip_level]"));
    EXPECT_TRUE(logged("WebUrlManager::init_internal_state param invalid (invalid JSON, "));
    for (const std::string& line : lines)
        for (const std::string& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}
