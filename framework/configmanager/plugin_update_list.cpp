/*
 * Turns the reply to a configuration pull into delete ids and update offers. parse_pull_reply
 * takes the configuration text out of the reply, splits off its two lists and passes the update
 * entries to read_offer, which parses the extension info and has build_record map the server's
 * keys to the record's through kFields. Trouble with the reply as a whole is returned as an error;
 * trouble within one entry is noted in its UpdateOffer and reading goes on. One value budget runs
 * through these steps, so entries draw on it in list order.
 */
#include "framework/configmanager/plugin_update_list.h"

#include <exception>
#include <limits>
#include <stdexcept>

#include "base/json_text.h"
#include "base/text_util.h"
#include "base/plugin_sdk_define.h"

namespace com::pluginsystem::plugin {

namespace {

using boost::property_tree::ptree;

// Server key, record key, kept as a number, must not be empty; in the
// record's key order ("crash_count" is not the server's).
struct Field {
    // Null for a key the server does not send: build_record then skips the presence and emptiness
    // checks and starts from the text "0".
    const char* server;
    const char* record;
    enum Kind { Text, Int32, Int64 } kind;
    bool required;
};

// Row order matters twice: keys are put into the record in it, and it decides which key is
// reported when several are missing or empty.
constexpr Field kFields[] = {
    {"id", "id", Field::Int32, true},
    {"state", "state", Field::Int32, true},
    {"type", "type", Field::Int32, true},
    {"version", "ver", Field::Int32, true},
    {nullptr, "crash_count", Field::Int32, false},
    {"starttime", "start_time", Field::Int64, false},
    {"endtime", "end_time", Field::Int64, false},
    {"mtime", "mtime", Field::Int64, false},
    {"filesize", "size", Field::Int64, true},
    {"filemd5", "md5", Field::Text, true},
    {"sysverlist", "sys_version_list", Field::Text, false},
    {"versionlist", "app_version_list", Field::Text, false},
    {"downloadurl", "down_url", Field::Text, true},
    {"tag", "tag", Field::Text, false},
    {"info", "info", Field::Text, false},
    {"extinfo", "ext_info", Field::Text, true},
    {"versionmax", "app_version_max", Field::Text, false},
    {"versionmin", "app_version_min", Field::Text, false},
    {"sysvermax", "sys_version_max", Field::Text, false},
    {"sysvermin", "sys_version_min", Field::Text, false},
};

// The NUL test is there because a std::string can hold one in its middle, where an API taking a C
// string would stop and see another path.
bool is_usable_component(const std::string& part) {
    return !part.empty() && part != "." && part != ".." && part.find('\0') == std::string::npos;
}

// The record the offer becomes, or why it cannot be one.
void build_record(UpdateOffer& offer) {
    const ptree& entry = offer.entry;
    // Presence is settled for the whole table first: the get<std::string> calls below throw on an
    // absent key, and nothing around this function catches that.
    for (const Field& field : kFields) {
        if (field.server && !entry.get_child_optional(field.server)) {
            offer.missing_key = field.server;
            return;
        }
    }
    for (const Field& field : kFields) {
        if (field.server && field.required && entry.get<std::string>(field.server).empty()) {
            offer.empty_key = field.server;
            return;
        }
    }
    ptree record;
    for (const Field& field : kFields) {
        std::string text = field.server ? entry.get<std::string>(field.server) : "0";
        if (field.kind != Field::Text) {
            int64_t number = 0;
            int small = 0;
            const bool converts =
                field.kind == Field::Int64 ? base::parse_decimal(text, &number) : base::parse_decimal(text, &small);
            if (!converts) {
                offer.record_error = std::string(field.server) + "[" + text + "] is not a decimal integer";
                return;
            }
            // Written back from the parsed value, so the record does not depend on how the server
            // spelled the number.
            text = std::to_string(field.kind == Field::Int64 ? number : small);
        }
        record.put(field.record, text);
    }
    const boost::optional<std::string> plugin_id = offer.ext.get_optional<std::string>("plugin_id");
    if (plugin_id && !plugin_id->empty()) {
        int id = 0;
        if (!base::parse_decimal(*plugin_id, &id)) {
            offer.record_error = "plugin_id[" + *plugin_id + "] is not a decimal integer";
            return;
        }
        // put replaces the value set in the loop and keeps the key in its place. With id "12" and
        // plugin_id "34" the record says 34, yet "12" still had to convert above.
        record.put("id", std::to_string(id));
    }
    const boost::optional<const ptree&> files = static_cast<const ptree&>(offer.ext).get_child_optional("file_list");
    if (!files) {
        offer.record_error = "no file_list";
        return;
    }
    // One refused place refuses the whole record. An entry with no dest is passed over here but
    // remains in the file_list copied below.
    for (const ptree::value_type& file : *files) {
        const std::string dest = file.second.get<std::string>("dest", "");
        if (dest.empty()) continue;
        if (!is_confined_symbolic_path(dest, file.second.get<std::string>("name", ""))) {
            offer.record_error =
                "unsafe file place dest[" + dest + "] name[" + file.second.get<std::string>("name", "") + "]";
            return;
        }
    }
    // Reached once nothing was refused, so the record is filled in whole or left empty. MD5 and
    // size must be read from it before the move.
    offer.file_list = *files;
    offer.psign = offer.ext.get<std::string>("psign", "");
    offer.package_md5 = record.get<std::string>("md5");
    base::parse_decimal(record.get<std::string>("size"), &offer.package_size);
    offer.record = std::move(record);
}

UpdateOffer read_offer(const ptree& entry, base::JsonValueBudget& budget) {
    UpdateOffer offer;
    offer.entry = entry;
    const boost::optional<std::string> id = entry.get_optional<std::string>("id");
    const boost::optional<std::string> version = entry.get_optional<std::string>("version");
    const boost::optional<std::string> extinfo = entry.get_optional<std::string>("extinfo");
    offer.has_keys = id && version && extinfo;
    if (!offer.has_keys) return offer;
    offer.id_text = *id;
    offer.version_text = *version;
    offer.extinfo_text = *extinfo;
    offer.empty_values = id->empty() || version->empty() || extinfo->empty();
    if (offer.empty_values) return offer;

    try {
        base::read_json_text(*extinfo, offer.ext, budget);
    } catch (const std::exception& e) {
        offer.ext_error = e.what();
        return offer;
    }
    // An empty object or an array holds none of the members read below: a
    // stale entry is passed over at the version step like any other, a
    // newer one ends the list for want of "exclusive_ver".
    std::string id_text = *id;
    if (const boost::optional<std::string> plugin_id = offer.ext.get_optional<std::string>("plugin_id")) {
        if (plugin_id->empty()) {
            offer.plugin_id_empty = true;
            return offer;
        }
        id_text = *plugin_id;
    }
    offer.cpu_type = offer.ext.get<std::string>("cpu_type", "");
    // A bad id hides a bad version, as one message is kept. Reading goes on either way, so
    // number_error and record_error can both be set.
    if (!base::parse_decimal(id_text, &offer.id)) {
        offer.number_error = "id[" + id_text + "] is not a decimal integer";
    } else if (!base::parse_decimal(*version, &offer.version)) {
        offer.number_error = "version[" + *version + "] is not a decimal integer";
    }
    if (const boost::optional<std::string> exclusive = offer.ext.get_optional<std::string>("exclusive_ver")) {
        offer.has_exclusive_ver = true;
        offer.exclusive_ver = *exclusive;
    }
    build_record(offer);
    return offer;
}

}  // namespace

bool is_confined_symbolic_directory(const std::string& dest) {
    std::string path = dest;
    for (char& c : path)
        if (c == '\\') c = '/';
    // "sym:a\b\" leaves "a/b", whose two parts pass, and "sym:" is the root. "sym:/" is refused
    // because losing its slash leaves one empty part, and ":a" because it has no symbol.
    const std::string::size_type mark = path.find(':');
    if (mark == std::string::npos || mark == 0) return false;
    std::string relative = path.substr(mark + 1);
    if (relative.empty()) return true;
    if (relative.back() == '/') relative.pop_back();
    std::string::size_type start = 0;
    // The <= gives a start equal to the length one more round: "a//" loses one slash above, and
    // the empty part after the other is still found and refused.
    while (start <= relative.size()) {
        std::string::size_type end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (!is_usable_component(relative.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

bool is_plain_file_name(const std::string& name) {
    return is_usable_component(name) && name.find_first_of("/\\") == std::string::npos;
}

bool is_confined_symbolic_path(const std::string& dest, const std::string& name) {
    return is_confined_symbolic_directory(dest) && is_plain_file_name(name);
}

int parse_pull_reply(const ptree& reply, const std::string& config_key, PullLists* lists, std::string* error) {
    // Filled on the side and moved out at the very end, so a failed call leaves *lists as it was.
    PullLists parsed;
    // The reply's own values and those of every text inside it share one
    // bound: each entry's extension info is a text of its own, and a fresh
    // bound per text would let one reply keep a dozen full trees.
    base::JsonValueBudget budget;
    try {
        if (!budget.draw(base::count_json_values(reply)))
            throw std::length_error("more than " + std::to_string(base::kMaxJsonNodes) + " values");
        // The NUL separator makes the key a single path step; with the default '.', a key like
        // "a.b" would be looked up as "b" inside "a".
        const std::string text =
            reply.get_child("data").get_child("group").get<std::string>(ptree::path_type(config_key, '\0'));
        ptree config;
        base::read_json_text(text, config, budget);
        // Taken out of the text's tree, not copied: the lists are most of it.
        parsed.delete_list.swap(config.get_child("deletelist"));
        parsed.update_list.swap(config.get_child("updatelist"));
    } catch (const std::exception& e) {
        *error = e.what();
        return PluginSDK_Error_Param;
    }
    for (const ptree::value_type& element : parsed.delete_list) {
        const std::string text = element.second.get_value<std::string>();
        int id = 0;
        // An element with children is no id, whatever its text. A JSON object or array therefore
        // lands among the invalid ones as an empty text.
        if (element.second.empty() && base::parse_decimal(text, &id))
            parsed.delete_ids.push_back(id);
        else
            parsed.invalid_delete_ids.push_back(text);
    }
    for (const ptree::value_type& element : parsed.update_list)
        parsed.offers.push_back(read_offer(element.second, budget));
    *lists = std::move(parsed);
    return PluginSDK_Succeed;
}

}  // namespace com::pluginsystem::plugin
