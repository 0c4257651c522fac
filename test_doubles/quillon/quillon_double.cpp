// Stand-in update agent. Every call is journalled, one line each, to the file
// named by QUILLON_DOUBLE_JOURNAL:
//   quillon_setopt entity=<0|handle> option=<id> value=<text or "callback">
// Results come from the file named by QUILLON_DOUBLE_SCRIPT, read at each
// call: "name=code;name=code" with the function names (agent codes, 0 when
// not named); "quillon_plugin_init=null" makes it hand out no entity.

#include <cstdio>
#include <string>

#include "framework/configmanager/quillon_api.h"
#include "test_doubles/common/double_support.h"

namespace {

constexpr const char* kJournal = "QUILLON_DOUBLE_JOURNAL";

std::map<std::string, std::string> read_script() {
    const char* path = std::getenv("QUILLON_DOUBLE_SCRIPT");
    if (path == nullptr || *path == '\0') return {};
    std::string text;
    if (FILE* file = std::fopen(path, "r")) {
        char buffer[512];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
        std::fclose(file);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return qmd_double::parse_script(text);
}

int scripted(const char* name) {
    return static_cast<int>(qmd_double::number_or(read_script(), name, 0));
}

bool is_text_option(int option) {
    return option == 10020 || option == 10030;
}

}  // namespace

extern "C" {

QMD_EXPORT int quillon_global_init() {
    qmd_double::journal(kJournal, "quillon_global_init");
    return scripted("quillon_global_init");
}

QMD_EXPORT int quillon_setopt(void* entity, int option, const void* value) {
    const std::string shown = is_text_option(option) ? qmd_double::utf8(static_cast<const wchar_t*>(value))
                                                     : std::string(value ? "callback" : "null");
    qmd_double::journal(kJournal, "quillon_setopt entity=%p option=%d value=%s", entity, option, shown.c_str());
    return scripted("quillon_setopt");
}

QMD_EXPORT void* quillon_plugin_init() {
    const bool refuse =
        read_script().count("quillon_plugin_init") != 0 && read_script()["quillon_plugin_init"] == "null";
    void* entity = refuse ? nullptr : new int(0);
    qmd_double::journal(kJournal, "quillon_plugin_init entity=%p", entity);
    return entity;
}

QMD_EXPORT int quillon_setclient(void* entity, void* user_data) {
    qmd_double::journal(kJournal, "quillon_setclient entity=%p user_data=%p", entity, user_data);
    return scripted("quillon_setclient");
}

QMD_EXPORT int quillon_add_entity(void* entity) {
    qmd_double::journal(kJournal, "quillon_add_entity entity=%p", entity);
    return scripted("quillon_add_entity");
}

QMD_EXPORT int quillon_remove_entity(void* entity) {
    qmd_double::journal(kJournal, "quillon_remove_entity entity=%p", entity);
    return scripted("quillon_remove_entity");
}

QMD_EXPORT int quillon_plugin_cleanup(void* entity) {
    qmd_double::journal(kJournal, "quillon_plugin_cleanup entity=%p", entity);
    delete static_cast<int*>(entity);
    return scripted("quillon_plugin_cleanup");
}

QMD_EXPORT void quillon_global_cleanup() {
    qmd_double::journal(kJournal, "quillon_global_cleanup");
}

}  // extern "C"
