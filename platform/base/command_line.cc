/*
 * Splits an argument vector into a program, a map of switches and plain arguments, while keeping
 * the whole line in argv_. The constructors that take arguments go through InitFromArgv and
 * ParseArg; the Append methods edit the same members later. Slot 0 of argv_ is the program, and
 * begin_args_ is the index where the next switch is inserted, so an edit must keep argv_,
 * switches_ and begin_args_ in step. One process-wide instance sits in g_current until Reset.
 */
#include "platform/base/command_line.h"

#include <memory>

#include "platform/base/strings.h"

namespace base {

namespace {
std::unique_ptr<CommandLine> g_current;

// "--name=value", "--name" or "-name"; false for a plain argument.
bool SplitSwitch(const std::string& arg, std::string* name, std::string* value) {
    size_t prefix = 0;
    if (arg.compare(0, 2, "--") == 0) {
        prefix = 2;
    } else if (arg.size() > 1 && arg[0] == '-') {
        prefix = 1;
    } else {
        return false;
    }
    std::string body = arg.substr(prefix);
    // The first '=' splits, so "--a=b=c" gives name "a" and value "b=c".
    size_t equals = body.find('=');
    *name = body.substr(0, equals);
    // Rejects "--" and "--=x", which then count as plain arguments; name has already been
    // overwritten by then.
    if (name->empty()) return false;
    *value = equals == std::string::npos ? std::string() : body.substr(equals + 1);
    return true;
}
}  // namespace

// The single empty element is the program slot, which GetProgram and SetProgram index without a
// check.
CommandLine::CommandLine(NoProgram) : argv_(1) {}

CommandLine::CommandLine(const FilePath& program) : argv_(1) {
    SetProgram(program);
}

CommandLine::CommandLine(int argc, const char* const* argv) {
    InitFromArgv(argc, argv);
}

CommandLine::CommandLine(const StringVector& argv) {
    InitFromArgv(argv);
}

bool CommandLine::Init(int argc, const char* const* argv) {
    if (g_current) return false;
    g_current = std::make_unique<CommandLine>(argc, argv);
    return true;
}

CommandLine* CommandLine::ForCurrentProcess() {
    // Still owned by g_current, so the pointer dangles after Reset.
    return g_current.get();
}

bool CommandLine::InitializedForCurrentProcess() {
    return g_current != nullptr;
}

void CommandLine::Reset() {
    g_current.reset();
}

void CommandLine::InitFromArgv(int argc, const char* const* argv) {
    StringVector args;
    // A null argv gives an empty list, and a null entry becomes an empty string, so positions are
    // kept.
    for (int i = 0; argv && i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    InitFromArgv(args);
}

void CommandLine::InitFromArgv(const StringVector& argv) {
    // Clears earlier contents, so a second call replaces the line and does not add to it.
    argv_ = StringVector(1);
    switches_.clear();
    begin_args_ = 1;
    SetProgram(argv.empty() ? FilePath() : FilePath(argv[0]));
    bool parse_switches = true;
    for (size_t i = 1; i < argv.size(); ++i) ParseArg(argv[i], &parse_switches);
}

void CommandLine::ParseArg(const std::string& arg, bool* parse_switches) {
    // Only the first "--" ends the switches; it stays in argv_, and a later one is a plain
    // argument.
    if (*parse_switches && arg == "--") {
        *parse_switches = false;
        argv_.push_back(arg);
        return;
    }
    std::string name;
    std::string value;
    if (*parse_switches && SplitSwitch(arg, &name, &value)) {
        // A repeated switch keeps its last value in the map, while argv_ holds each occurrence.
        switches_[name] = value;
        // Moves switches ahead of plain arguments: {prog, a, --x=1} becomes {prog, --x=1, a}, and
        // begin_args_ goes from 1 to 2.
        argv_.insert(argv_.begin() + static_cast<std::ptrdiff_t>(begin_args_++), arg);
        return;
    }
    argv_.push_back(arg);
}

FilePath CommandLine::GetProgram() const {
    return FilePath(argv_[0]);
}

void CommandLine::SetProgram(const FilePath& program) {
    argv_[0] = program.value();
}

bool CommandLine::HasSwitch(std::string_view name) const {
    return switches_.find(name) != switches_.end();
}

std::string CommandLine::GetSwitchValueASCII(std::string_view name) const {
    std::string value = GetSwitchValueNative(name);
    return IsStringASCII(value) ? value : std::string();
}

std::string CommandLine::GetSwitchValueNative(std::string_view name) const {
    auto it = switches_.find(name);
    return it == switches_.end() ? std::string() : it->second;
}

void CommandLine::AppendSwitch(std::string_view name) {
    AppendSwitchNative(name, std::string_view());
}

void CommandLine::AppendSwitchASCII(std::string_view name, std::string_view value) {
    AppendSwitchNative(name, value);
}

void CommandLine::AppendSwitchNative(std::string_view name, std::string_view value) {
    std::string arg = "--" + std::string(name);
    // An empty value is written as "--name" with no '=', so it reads the same as a switch without
    // a value.
    if (!value.empty()) arg += "=" + std::string(value);
    switches_[std::string(name)] = std::string(value);
    argv_.insert(argv_.begin() + static_cast<std::ptrdiff_t>(begin_args_++), arg);
}

void CommandLine::AppendArg(std::string_view arg) {
    AppendArgNative(arg);
}

void CommandLine::AppendArgNative(std::string_view arg) {
    argv_.emplace_back(arg);
}

CommandLine::StringVector CommandLine::GetArgs() const {
    StringVector args;
    bool parse_switches = true;
    for (size_t i = 1; i < argv_.size(); ++i) {
        const std::string& arg = argv_[i];
        // Drops only the first "--"; what follows is returned even if it starts with a dash.
        if (parse_switches && arg == "--") {
            parse_switches = false;
            continue;
        }
        std::string name;
        std::string value;
        if (parse_switches && SplitSwitch(arg, &name, &value)) continue;
        args.push_back(arg);
    }
    return args;
}

std::string CommandLine::GetCommandLineString() const {
    std::string out;
    for (size_t i = 0; i < argv_.size(); ++i) {
        if (i) out.push_back(' ');
        out += argv_[i];
    }
    return out;
}

}  // namespace base
