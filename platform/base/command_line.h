// Program command line: the program, switches ("--name=value", "--name",
// "-name") and plain arguments; "--" ends the switches.
//
// Threading: a CommandLine is not synchronised. The process-wide one is set
// once by Init on the main thread before other threads read it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/file_path.h"

namespace base {

class CommandLine {
public:
    using StringType = std::string;
    using CharType = char;
    using StringVector = std::vector<std::string>;
    using SwitchMap = std::map<std::string, std::string, std::less<>>;

    enum NoProgram { NO_PROGRAM };

    explicit CommandLine(NoProgram);
    explicit CommandLine(const FilePath& program);
    CommandLine(int argc, const char* const* argv);
    explicit CommandLine(const StringVector& argv);

    // Sets up the process-wide command line; false (and no change) when it is
    // already set.
    static bool Init(int argc, const char* const* argv);
    // Null before Init.
    static CommandLine* ForCurrentProcess();
    static bool InitializedForCurrentProcess();
    // Drops the process-wide command line (tests).
    static void Reset();

    FilePath GetProgram() const;
    void SetProgram(const FilePath& program);

    bool HasSwitch(std::string_view name) const;
    // Empty when the switch is absent; also empty when the value is not ASCII.
    std::string GetSwitchValueASCII(std::string_view name) const;
    std::string GetSwitchValueNative(std::string_view name) const;
    const SwitchMap& GetSwitches() const { return switches_; }

    // Switches go before the first plain argument.
    void AppendSwitch(std::string_view name);
    void AppendSwitchASCII(std::string_view name, std::string_view value);
    void AppendSwitchNative(std::string_view name, std::string_view value);
    // Appended at the end as it stands.
    void AppendArg(std::string_view arg);
    void AppendArgNative(std::string_view arg);

    // Plain arguments, in order.
    StringVector GetArgs() const;
    const StringVector& argv() const { return argv_; }
    // The arguments joined by blanks (for logs).
    std::string GetCommandLineString() const;

    void InitFromArgv(int argc, const char* const* argv);
    void InitFromArgv(const StringVector& argv);

private:
    void ParseArg(const std::string& arg, bool* parse_switches);

    StringVector argv_;
    SwitchMap switches_;
    size_t begin_args_ = 1;
};

}  // namespace base
