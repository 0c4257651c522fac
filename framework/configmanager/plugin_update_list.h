// The delete and update lists of a configuration pull, read and checked
// without touching a file, the databases or the update agent. The manager
// applies its rules (versions, processor, exclusions, packages) to what
// this gives; a fuzz target feeds it arbitrary replies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace com::pluginsystem::plugin {

// One entry of the update list, with what each step of the manager needs
// to know about it. The flags say where the manager's walk stops for it.
struct UpdateOffer {
    boost::property_tree::ptree entry;  // the server's object, unchanged

    // First look: "id", "version" and "extinfo" as texts.
    bool has_keys = false;      // all three present (else the whole list is refused)
    bool empty_values = false;  // one of them empty: the entry is skipped
    std::string id_text;
    std::string version_text;
    std::string extinfo_text;

    // The extension info.
    std::string ext_error;  // not empty: unreadable (the whole list is refused)
    boost::property_tree::ptree ext;
    bool plugin_id_empty = false;  // "plugin_id" present but empty: skipped
    std::string cpu_type;

    // The offer's id ("plugin_id" applied) and version as numbers.
    std::string number_error;  // not empty: the whole list is refused
    int id = 0;
    int version = 0;

    bool has_exclusive_ver = false;  // required (may be empty)
    std::string exclusive_ver;

    // Staging: the record the offer becomes.
    std::string missing_key;                // first absent server key: staging ends here
    std::string empty_key;                  // first empty required value: skipped
    std::string record_error;               // a value that does not convert, no file list, an unsafe path: skipped
    boost::property_tree::ptree record;     // the twenty keys, in the record's order
    boost::property_tree::ptree file_list;  // the extension info's "file_list"
    std::string psign;
    std::string package_md5;
    int64_t package_size = 0;
};

struct PullLists {
    boost::property_tree::ptree delete_list;  // as received, for the log
    boost::property_tree::ptree update_list;
    std::vector<int> delete_ids;
    std::vector<std::string> invalid_delete_ids;  // texts that are no plugin id
    std::vector<UpdateOffer> offers;
};

// 0 with |lists| filled; 6 with |error| when "data", "group", the member
// |config_key|, "deletelist" or "updatelist" is missing or a text is not
// JSON (nothing is then applied). Every JSON text passes the depth guard,
// and the reply's values with those of every text inside it (the
// configuration text, each entry's extension info) stay within one value
// bound: an extension info over what is left is unreadable.
int parse_pull_reply(const boost::property_tree::ptree& reply, const std::string& config_key, PullLists* lists,
                     std::string* error);

// A file entry's "dest" on its own, as the agent takes it: a directory
// written as a symbol, a colon and a relative part (backslashes are
// separators), empty for the root itself, otherwise with no empty, "." or
// ".." component (one trailing separator aside), so nothing absolute.
bool is_confined_symbolic_directory(const std::string& dest);
// One file name: not empty, ".", "..", nor holding a separator.
bool is_plain_file_name(const std::string& name);
// A file entry's place: both of the above.
bool is_confined_symbolic_path(const std::string& dest, const std::string& name);

}  // namespace com::pluginsystem::plugin
