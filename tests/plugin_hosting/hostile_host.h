// A host kind whose launches run the hostile host program (tests/support)
// in place of KorvaneHost, with the same command line and channel, plus the
// behaviour the test sets.
#pragma once

#include <map>
#include <string>

#include "framework/pluginmanager/plugin_factory.h"
#include "platform/base/command_line.h"
#include "platform/base/file_path.h"
#include "platform/base/process.h"
#include "tests/support/hostile_host.h"

namespace qmd_hosting_test {

template <class Base>
class HostileHostOf : public Base {
public:
    // What the next launch of this kind does (hostile_host.h).
    static std::string& behaviour() {
        static std::string text;
        return text;
    }
    // Further switches of the next launch ("hostile_bytes", ...) and their values.
    static std::map<std::string, std::string>& switches() {
        static std::map<std::string, std::string> values;
        return values;
    }

    void launch_process(const std::string& path, const ::base::CommandLine& command_line,
                        const ::base::LaunchOptions& options) override {
        ::base::CommandLine hostile(command_line);
        hostile.SetProgram(::base::FilePath(QMD_HOSTILE_HOST));
        hostile.AppendSwitchASCII(qmd_test::kHostileSwitch, behaviour());
        for (const auto& extra : switches()) hostile.AppendSwitchASCII(extra.first, extra.second);
        Base::launch_process(path, hostile, options);
    }
};

// Registers HostileHostOf<Base> under `plugin_id` (once per process).
template <class Base>
bool register_hostile_host(int plugin_id) {
    com::pluginsystem::plugin::PluginFactoryRegistry::register_func(
        plugin_id, com::pluginsystem::plugin::internal::create_plugin_factory_func<HostileHostOf<Base>>);
    return true;
}

}  // namespace qmd_hosting_test
