// A pull reply over arbitrary bytes: read as JSON (depth-guarded), then into
// its delete and update lists. Whatever the reply, a record that comes out
// has the twenty keys and no file of it leaves its symbol's directory.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/json_text.h"
#include "framework/configmanager/plugin_update_list.h"

namespace plugin = com::pluginsystem::plugin;
using boost::property_tree::ptree;

namespace {

// Independent of the reader's own rule: no ".." component below the symbol.
bool climbs(const std::string& dest, const std::string& name) {
    std::string path = dest + name;
    for (char& c : path)
        if (c == '\\') c = '/';
    path = "/" + path.substr(path.find(':') + 1) + "/";
    return path.find("/../") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    ptree reply;
    try {
        com::pluginsystem::base::read_json_text(text, reply);
    } catch (const std::exception&) {
        return 0;
    }
    plugin::PullLists lists;
    std::string error;
    if (plugin::parse_pull_reply(reply, "linux_plugin_config", &lists, &error) != 0) {
        if (error.empty()) std::abort();
        return 0;
    }
    for (const plugin::UpdateOffer& offer : lists.offers) {
        if (offer.record.empty()) continue;
        if (offer.record.size() != 20) std::abort();
        for (const ptree::value_type& file : offer.file_list) {
            const std::string dest = file.second.get<std::string>("dest", "");
            if (!dest.empty() && climbs(dest, file.second.get<std::string>("name", ""))) std::abort();
        }
    }
    return 0;
}
