/*
 * Turns the client's two JSON texts into optional fields for WebUrlManager. Both readers go key by
 * key in a fixed order and write the key's name into failed before touching its value. When a key
 * stops the reading, params holds what came before it and failed names the culprit, which the
 * manager uses to apply the reached fields and log the key.
 */
#include "framework/weburl/web_url_params.h"

#include <exception>

#include <boost/property_tree/ptree.hpp>

#include "base/json_text.h"
#include "base/text_util.h"
#include "base/plugin_sdk_define.h"

namespace com::pluginsystem::plugin {

namespace {

using boost::property_tree::ptree;

// A JSON number or numeric text; throws for anything else.
template <class T>
T number_of(const ptree& node) {
    // The property tree stores every scalar as text, so the JSON values 5 and "5" are read alike.
    return base::decimal_or_throw<T>(node.data());
}

bool parse_json(const std::string& text, ptree& tree) {
    try {
        base::read_json_text(text, tree);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Every key is optional, but a malformed number ends the reading. With channel "a" and client_type
// "x", channel is set, failed is "client_type", and the proxy and VIP keys are not looked at.
int read_common_params(const std::string& json, CommonParams& params, std::string& failed) {
    failed.clear();
    try {
        ptree tree;
        if (!parse_json(json, tree)) return PluginSDK_Error_Param_Parse;
        auto text = [&tree, &failed](const char* name, boost::optional<std::string>& field) {
            failed = name;
            if (auto value = tree.get_optional<std::string>(name)) field = *value;
        };
        auto number = [&tree, &failed](const char* name, boost::optional<int32_t>& field) {
            failed = name;
            // The node is fetched first because get_optional<int32_t> would return nothing for a
            // malformed number, making it look like an absent key.
            if (auto node = tree.get_child_optional(name)) field = number_of<int32_t>(*node);
        };
        text("channel", params.channel);
        text("ua", params.user_agent);
        text("app_version", params.app_version);
        text("sys_version", params.sys_version);
        text("plugin_system_token", params.plugin_system_token);
        text("devuid", params.devuid);
        text("cuid", params.cuid);
        number("client_type", params.client_type);
        number("proxy_type", params.proxy_type);
        number("proxy_port", params.proxy_port);
        text("proxy_user", params.proxy_user);
        text("proxy_password", params.proxy_password);
        text("proxy_host", params.proxy_host);
        number("vip_flag", params.vip_flag);
        number("vip_level", params.vip_level);
    } catch (const std::exception&) {
        return PluginSDK_Error_Param_Parse;
    }
    // Still names the last key tried, here vip_level, so it has to be emptied on success.
    failed.clear();
    return PluginSDK_Succeed;
}

// Requires uk, cookies, sign_key and qrts; without one of them it returns PluginSDK_Error_Param,
// and a bad number gives PluginSDK_Error_Param_Parse. The order of the keys decides what survives
// a failure.
int read_login_params(const std::string& json, LoginParams& params, std::string& failed) {
    failed.clear();
    try {
        ptree tree;
        if (!parse_json(json, tree)) return PluginSDK_Error_Param_Parse;

        failed = "uk";
        boost::optional<ptree&> uk = tree.get_child_optional(failed);
        if (!uk) return PluginSDK_Error_Param;
        // An empty value is refused as a number, and the user key it
        // replaced is gone all the same.
        params.uk = uk->data();
        // Non-empty text is taken as it is, without a check that it is a number.
        if (params.uk->empty()) params.uk = std::to_string(number_of<int64_t>(*uk));

        failed = "uid";
        if (boost::optional<ptree&> uid = tree.get_child_optional(failed)) params.uid = number_of<int64_t>(*uid);

        failed = "lumacor_https_root";
        if (auto root = tree.get_optional<std::string>(failed)) params.https_root = *root;
        failed = "lumacor_http_root";
        if (auto root = tree.get_optional<std::string>(failed)) params.http_root = *root;

        failed = "cookies";
        boost::optional<ptree&> cookies = tree.get_child_optional(failed);
        if (!cookies) return PluginSDK_Error_Param;
        // Set before the loop, so an empty list counts as present. Only the children's values are
        // used, not their names.
        params.cookies.emplace();
        for (const auto& child : *cookies) params.cookies->push_back(child.second.data());

        failed = "sign_key";
        params.sign_key = tree.get_optional<std::string>(failed);
        if (!params.sign_key) return PluginSDK_Error_Param;

        failed = "qrts";
        params.qrts = tree.get_optional<std::string>(failed);
        if (!params.qrts) return PluginSDK_Error_Param;

        // A malformed flag stops here: the fields read so far stay set and user_cache_dir is not
        // reached.
        failed = "vip_flag";
        if (boost::optional<ptree&> vip = tree.get_child_optional(failed)) params.vip_flag = number_of<int32_t>(*vip);

        failed = "user_cache_dir";
        // Unlike the other optional keys, an absent one yields an empty text, so the directory of
        // an earlier login is cleared instead of kept.
        params.user_cache_dir = tree.get<std::string>(failed, "");
    } catch (const std::exception&) {
        return PluginSDK_Error_Param_Parse;
    }
    failed.clear();
    return PluginSDK_Succeed;
}

}  // namespace com::pluginsystem::plugin
