/*
 * Keeps the service roots, the client's parameters and the login state behind one mutex and turns
 * them into request URLs. Client JSON is first parsed without the lock, and the fields the parser
 * reached are then copied in under it. The client parameters feed common_query_, to which
 * build_signed_query adds the signature, the VIP flag and a log id; get_plugin_config_url puts the
 * https root and path in front. A query is signed only once a login has supplied a sign key. The
 * mutex is recursive because these methods call each other while holding it.
 */
#include "framework/weburl/web_url_manager.h"

#include <cstdlib>
#include <ctime>
#include <exception>

// RC4 exists only as a deprecated low-level call in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>

#include <boost/optional.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/http_engine.h"
#include "base/internal_log.h"
#include "base/text_util.h"
#include "base/util.h"
#include "framework/app_logic_center.h"
#include "framework/pluginmanager/host_switches.h"
#include "framework/weburl/web_url_params.h"
#include "service_settings.h"

namespace com::pluginsystem::plugin {

namespace {

using Lock = boost::lock_guard<boost::recursive_mutex>;

constexpr const char* kSource = "framework/weburl/web_url_manager";

// RC4 and SHA-1 are what the service speaks. libcrypto's low-level calls
// need no provider module (a client may point OPENSSL_MODULES elsewhere, or
// ship a minimal libcrypto), leave the client's default library context
// exactly as it set it up, and hold no state that process exit could tear
// down under a thread still signing.
bool rc4(const std::string& key, const unsigned char* input, int length, std::string& output) {
    // RC4 cycles through the key's bytes to build its schedule, so it needs at least one. A length
    // of 0 is accepted and gives an empty output.
    if (key.empty() || length < 0) return false;
    RC4_KEY schedule;
    RC4_set_key(&schedule, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
    std::string result(static_cast<size_t>(length), '\0');
    RC4(&schedule, static_cast<size_t>(length), input, reinterpret_cast<unsigned char*>(result.data()));
    // The schedule is derived from the key. A plain memset before the return could be optimised
    // away, OPENSSL_cleanse is not.
    OPENSSL_cleanse(&schedule, sizeof(schedule));
    // Swapped in only at the end, so a refused call leaves the caller's string as it was.
    output.swap(result);
    return true;
}

// The low-level SHA-1 calls return 1 on success; hex is written only after all three succeeded.
bool sha1_hex(const std::string& input, std::string& hex) {
    SHA_CTX context;
    unsigned char digest[SHA_DIGEST_LENGTH];
    if (SHA1_Init(&context) != 1 || SHA1_Update(&context, input.data(), input.size()) != 1 ||
        SHA1_Final(digest, &context) != 1)
        return false;
    hex = base::to_hex(digest, sizeof(digest));
    return true;
}

// Login and common-parameter texts carry credentials: a log line names the
// key that failed (or the JSON itself) and the text's size, never the text.
std::string redacted(const std::string& key, const std::string& text) {
    // An empty key means that the text never parsed, since the readers set the key name before
    // they read each value. A 120-byte text failing at uid gives "key[uid], 120 bytes".
    return (key.empty() ? std::string("invalid JSON") : "key[" + key + "]") + ", " + std::to_string(text.size()) +
           " bytes";
}

// An absent value leaves the field alone, so a JSON text with a single key updates just that one.
template <class T>
void assign(const boost::optional<T>& value, T& field) {
    if (value) field = *value;
}

}  // namespace

// These defaults apply once per object: uninitialize empties the roots and the token and does not
// bring them back.
WebUrlManager::WebUrlManager()
    : http_root_(settings::kDefaultHttpRoot),
      https_root_(settings::kDefaultHttpsRoot),
      plugin_system_token_(settings::kPluginSystemToken),
      domain_(settings::kDefaultDomain) {}

WebUrlManager::~WebUrlManager() = default;

// Builds the query from the fields as they stand, so that common_query_ has its parameter names
// even before the first set_common_param.
int WebUrlManager::initialize() {
    Lock lock(mutex_);
    build_common_query();
    return PluginSDK_Succeed;
}

// With the roots empty, get_plugin_config_url answers PluginSDK_Error_Not_Init until set_domain or
// a login supplies an https root again.
void WebUrlManager::uninitialize() {
    Lock lock(mutex_);
    channel_.clear();
    user_agent_.clear();
    devuid_.clear();
    cuid_.clear();
    app_version_.clear();
    sys_version_.clear();
    plugin_system_token_.clear();
    proxy_host_.clear();
    proxy_user_.clear();
    proxy_password_.clear();
    http_root_.clear();
    https_root_.clear();
    client_type_ = 0;
    proxy_type_ = 0;
    proxy_port_ = 0;
    reset_internal_state();
}

std::vector<std::string> WebUrlManager::get_pinned_hosts(const std::string& domain) {
    return {domain, settings::kRegionalHost1, settings::kRegionalHost2};
}

// Expects a bare host name, because the scheme and the closing slash are added here. It replaces
// both roots, including those a login brought.
int WebUrlManager::set_domain(const std::string& domain) {
    if (domain.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    try {
        const std::string http_root = "http://" + domain + "/";
        const std::string https_root = "https://" + domain + "/";
        Lock lock(mutex_);
        domain_ = domain;
        http_root_ = http_root;
        https_root_ = https_root;
    } catch (const std::exception& e) {
        internal_log(PluginSDKLog_Error, "WebUrlManager::set_domain[%s] exception, %s", domain.c_str(), e.what());
        return PluginSDK_Error_Failed;
    }
    // Outside the lock: the engine may come back for the user agent.
    if (boost::shared_ptr<base::http::HttpEngine> engine = base::get_http_engine()) {
        for (const std::string& host : get_pinned_hosts(domain)) engine->add_domain(host);
    }
    internal_log(PluginSDKLog_Info, "WebUrlManager::set_domain[%s] success", domain.c_str());
    return PluginSDK_Succeed;
}

// Merges the given keys into the stored parameters. With channel "a" and client_type "x", channel_
// becomes "a", the call returns PluginSDK_Error_Param_Parse, and common_query_ keeps its old text
// because the return comes before the rebuild.
int WebUrlManager::set_common_param(const std::string& json) {
    if (json.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    CommonParams params;
    std::string failed;
    const int code = read_common_params(json, params, failed);
    int proxy_type = 0;
    int proxy_port = 0;
    std::string proxy_host, proxy_user, proxy_password;
    {
        // The keys read before a failure keep their new values.
        Lock lock(mutex_);
        assign(params.channel, channel_);
        assign(params.user_agent, user_agent_);
        assign(params.app_version, app_version_);
        assign(params.sys_version, sys_version_);
        assign(params.plugin_system_token, plugin_system_token_);
        assign(params.devuid, devuid_);
        assign(params.cuid, cuid_);
        assign(params.client_type, client_type_);
        assign(params.proxy_type, proxy_type_);
        assign(params.proxy_port, proxy_port_);
        assign(params.proxy_user, proxy_user_);
        assign(params.proxy_password, proxy_password_);
        assign(params.proxy_host, proxy_host_);
        assign(params.vip_flag, vip_flag_);
        assign(params.vip_level, vip_level_);
        if (code != PluginSDK_Succeed) {
            internal_log(PluginSDKLog_Error, "WebUrlManager::set_common_param param invalid (%s)",
                         redacted(failed, json).c_str());
            return PluginSDK_Error_Param_Parse;
        }
        // Copied from the members rather than from params, so a proxy host sent in an earlier call
        // still counts. The copies let the engine be called after the lock is released.
        proxy_type = proxy_type_;
        proxy_port = proxy_port_;
        proxy_host = proxy_host_;
        proxy_user = proxy_user_;
        proxy_password = proxy_password_;
        build_common_query();
    }
    // The engine hears of the proxy only when this text names proxy_type; a host or port sent
    // alone is stored until a later call does.
    if (params.proxy_type) {
        if (boost::shared_ptr<base::http::HttpEngine> engine = base::get_http_engine())
            engine->set_proxy(proxy_type, proxy_host, proxy_port, proxy_user, proxy_password);
    }
    return PluginSDK_Succeed;
}

// Call with mutex_ held. The result is a snapshot: a change to one of its four fields shows only
// after the next build. The cast makes a negative client type wrap, so -1 is sent as 4294967295.
void WebUrlManager::build_common_query() {
    common_query_ = "clienttype=" + std::to_string(static_cast<uint32_t>(client_type_)) +
                    "&channel=" + base::url_encode(channel_) + "&version=" + app_version_ +
                    "&devuid=" + base::url_encode(devuid_);
}

int WebUrlManager::init_internal_state(const std::string& json) {
    LoginParams params;
    std::string failed;
    const int code = read_login_params(json, params, failed);
    // Tested before the lock is taken and before the reader's code is looked at, so a refused uk
    // leaves the whole previous login in place. A uk of exactly the limit is accepted.
    if (params.uk && params.uk->size() > kMaxHostSwitchValueBytes) {
        // It goes on every host's command line, which could not be started.
        internal_log(PluginSDKLog_Error, "WebUrlManager::init_internal_state uk of %zu bytes refused, at most %zu",
                     params.uk->size(), kMaxHostSwitchValueBytes);
        return PluginSDK_Error_Param;
    }
    Lock lock(mutex_);
    // The steps reached are kept, in their order, whatever stopped the rest.
    assign(params.uk, uk_);
    assign(params.uid, uid_);
    assign(params.https_root, https_root_);
    assign(params.http_root, http_root_);
    // A second login without a logout adds to the cookies it finds.
    if (params.cookies) cookies_.insert(cookies_.end(), params.cookies->begin(), params.cookies->end());
    // Must follow the assignment of uk_, which is the RC4 key for this value. Decoding into a
    // local means sign_key_ changes only on success.
    if (params.sign_key) {
        std::string decoded;
        if (decode_sign_key(*params.sign_key, decoded) == PluginSDK_Succeed) sign_key_ = decoded;
    }
    assign(params.qrts, qrts_);
    assign(params.vip_flag, vip_flag_);
    assign(params.user_cache_dir, user_cache_dir_);
    // PluginSDK_Error_Param stands for a required key that is missing, PluginSDK_Error_Param_Parse
    // for JSON or a value that could not be read. Either way the fields assigned above stay.
    if (code == PluginSDK_Error_Param) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    if (code != PluginSDK_Succeed) {
        internal_log(PluginSDKLog_Error, "WebUrlManager::init_internal_state param invalid (%s)",
                     redacted(failed, json).c_str());
        return PluginSDK_Error_Param_Parse;
    }
    return PluginSDK_Succeed;
}

// Undoes a login but keeps the client parameters and the roots. The VIP values go too, even if
// set_common_param had set them. Without a sign key, later queries carry no rand or time.
int WebUrlManager::reset_internal_state() {
    Lock lock(mutex_);
    uk_.clear();
    user_cache_dir_.clear();
    cookies_.clear();
    sign_key_.clear();
    qrts_.clear();
    vip_flag_ = 0;
    vip_level_ = 0;
    uid_ = 0;
    return PluginSDK_Succeed;
}

// Base64, then RC4 keyed with uk_, so the same text decodes differently for another user. An empty
// input, a missing uk and a failed decode each have their own error code.
int WebUrlManager::decode_sign_key(const std::string& encoded, std::string& decoded) {
    if (encoded.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    Lock lock(mutex_);
    if (uk_.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    // The decoded bytes are binary and may contain zeros, so their count travels with them instead
    // of being measured.
    int length = 0;
    std::unique_ptr<unsigned char[]> bytes =
        base::base64_decode(encoded.data(), static_cast<int>(encoded.size()), length);
    if (!bytes || !rc4(uk_, bytes.get(), length, decoded)) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    return PluginSDK_Succeed;
}

// The id is "<time>,<random>" in Base64 and then URL-encoded: time 1000 and random 42 give
// "1000,42", which is "MTAwMCw0Mg==" before the URL encoding.
int WebUrlManager::make_logid(std::string& logid) {
    int64_t now = 0;
    int random = 0;
    {
        Lock lock(mutex_);
        now = get_time();
        random = random_source_ ? random_source_() : std::rand();
    }
    const std::string text = std::to_string(now) + "," + std::to_string(random);
    std::unique_ptr<char[]> encoded =
        base::base64_encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (!encoded) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    // Base64 can contain '+', '/' and '=', which have meanings of their own in a query.
    logid = base::url_encode(encoded.get());
    return PluginSDK_Succeed;
}

// Writes into query step by step, so after an error it may hold a partial text; use it only on
// success.
int WebUrlManager::build_signed_query(std::string& query) {
    Lock lock(mutex_);
    query = common_query_;
    if (!sign_key_.empty()) {
        // Read once, so that the signed time and the time parameter are the same number.
        const int64_t now = get_time();
        std::string cookie_hash, signature;
        bool ok = sha1_hex(qrts_, cookie_hash);
        if (ok) {
            // The parts are joined without separators, so their order is part of the format.
            // devuid_ is signed raw, although the common query carries it URL-encoded.
            const std::string signed_text = cookie_hash + uk_ + sign_key_ + std::to_string(now) + devuid_;
            ok = sha1_hex(signed_text, signature);
        }
        if (!ok) {
            base::assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Failed;
        }
        query += "&rand=" + signature + "&time=" + std::to_string(now);
    }
    query += "&vip=" + std::to_string(vip_flag_);
    std::string logid;
    // make_logid reads the clock again, so its time can be later than the one signed above.
    if (make_logid(logid) != PluginSDK_Succeed || logid.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    query += "&logid=" + logid;
    return PluginSDK_Succeed;
}

int WebUrlManager::get_plugin_config_url(std::string& url) {
    Lock lock(mutex_);
    if (https_root_.empty()) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    // Nothing inserts a slash here, so an https root supplied by a login must end in one, as those
    // of set_domain do.
    url = https_root_ + "rest/1.0/operation/kfg/pull?";
    std::string query;
    // Every failure of the query is reported as PluginSDK_Error_Not_Init, whatever the inner code
    // was; url then already holds the root and path.
    if (build_signed_query(query) != PluginSDK_Succeed) {
        base::assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Not_Init;
    }
    url += query;
    return PluginSDK_Succeed;
}

// The copy is made before the lock is released, so a login on another thread cannot change the
// text halfway.
std::string WebUrlManager::get_uk() {
    Lock lock(mutex_);
    return uk_;
}

std::string WebUrlManager::get_app_version() {
    Lock lock(mutex_);
    return app_version_;
}

std::string WebUrlManager::get_sys_version() {
    Lock lock(mutex_);
    return sys_version_;
}

std::string WebUrlManager::get_domain() {
    Lock lock(mutex_);
    return domain_;
}

std::string WebUrlManager::get_common_query() {
    Lock lock(mutex_);
    return common_query_;
}

int WebUrlManager::get_user_agent(std::string& user_agent) {
    Lock lock(mutex_);
    user_agent = user_agent_;
    return PluginSDK_Succeed;
}

// Cookies come in the order the logins added them, duplicates included; the list is empty after a
// reset.
int WebUrlManager::get_cookies(std::vector<std::string>& cookies) {
    Lock lock(mutex_);
    cookies = cookies_;
    return PluginSDK_Succeed;
}

std::string WebUrlManager::get_cpu_arch() {
    return "x64";
}

// Seconds since the epoch by default. The source runs under the mutex, so it must not wait for
// another thread that needs this manager.
int64_t WebUrlManager::get_time() {
    Lock lock(mutex_);
    return time_source_ ? time_source_() : static_cast<int64_t>(std::time(nullptr));
}

// An empty function brings back the system clock.
void WebUrlManager::set_time_source(boost::function<int64_t()> now) {
    Lock lock(mutex_);
    time_source_ = std::move(now);
}

void WebUrlManager::set_random_source(boost::function<int()> random) {
    Lock lock(mutex_);
    random_source_ = std::move(random);
}

}  // namespace com::pluginsystem::plugin
