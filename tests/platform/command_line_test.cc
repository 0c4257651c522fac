// Command-line parsing and the channel switch recovered from it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "platform/base/command_line.h"
#include "platform/base/strings.h"
#include "platform/mojo/platform_channel.h"

namespace {

// Tests how command lines are parsed and built, how a channel endpoint is recovered from a switch,
// and two string helpers. The parsing cases feed an argv and compare presence and value, while the
// building test parses its own output again. The channel tests pass descriptor numbers through
// Recover, which goes by way of argv as a launched process would, and check which descriptors are
// accepted and who still owns them afterwards. The process-wide command line is shared state, so
// the test that uses it resets it before and after.
struct SwitchCase {
    const char* name;
    std::vector<std::string> argv;
    const char* switch_name;
    bool present;
    const char* value;
};

class SwitchParsingTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchParsingTest, ReadsSwitches) {
    const SwitchCase& c = GetParam();
    base::CommandLine cl(c.argv);
    EXPECT_EQ(c.present, cl.HasSwitch(c.switch_name));
    // An absent switch and one without a value both read as an empty string; only HasSwitch tells
    // them apart.
    EXPECT_EQ(c.value, cl.GetSwitchValueNative(c.switch_name));
}

// The value starts after the first equals sign, so "--uk=a=b" gives "a=b". The first element is
// the program and is not parsed, even if it looks like a switch, and whatever follows a bare "--"
// is an argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchParsingTest,
    ::testing::Values(SwitchCase{"WithValue", {"host", "--plugin_id=1000"}, "plugin_id", true, "1000"},
                      SwitchCase{"WithoutValue", {"host", "--mac_appstore"}, "mac_appstore", true, ""},
                      SwitchCase{"EmptyValue", {"host", "--crash_report_url="}, "crash_report_url", true, ""},
                      SwitchCase{"ValueWithEquals", {"host", "--uk=a=b"}, "uk", true, "a=b"},
                      SwitchCase{"SingleDash", {"host", "-window_name=x"}, "window_name", true, "x"},
                      SwitchCase{"LastOneWins", {"host", "--plugin_id=1", "--plugin_id=2"}, "plugin_id", true, "2"},
                      SwitchCase{"Absent", {"host", "--other=1"}, "plugin_id", false, ""},
                      SwitchCase{"CaseMatters", {"host", "--Plugin_Id=1"}, "plugin_id", false, ""},
                      SwitchCase{
                          "AfterDoubleDashIsAnArgument", {"host", "--", "--plugin_id=1"}, "plugin_id", false, ""},
                      SwitchCase{"ProgramIsNotASwitch", {"--plugin_id=1"}, "plugin_id", false, ""}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

TEST(CommandLineTest, SwitchesGoBeforeArgumentsAndParseBack) {
    base::CommandLine cl(base::FilePath("/opt/app/KorvaneHost"));
    // Added as an argument although it looks like a switch. It keeps its text and its place among
    // the arguments.
    cl.AppendArg("--plugin_id=1000");
    cl.AppendArg("plain");
    cl.AppendSwitchASCII("mojo-platform-channel-handle", "7");
    cl.AppendSwitch("flag");
    // Switches appended after the arguments still come out ahead of them, in the order they were
    // added.
    EXPECT_EQ((std::vector<std::string>{"/opt/app/KorvaneHost", "--mojo-platform-channel-handle=7", "--flag",
                                        "--plugin_id=1000", "plain"}),
              cl.argv());
    EXPECT_EQ("/opt/app/KorvaneHost", cl.GetProgram().value());
    base::CommandLine parsed(cl.argv());
    // Parsing looks only at the text, so the argument added above is now a switch and "plain" is
    // the one argument left.
    EXPECT_EQ("1000", parsed.GetSwitchValueNative("plugin_id"));
    EXPECT_EQ("7", parsed.GetSwitchValueASCII("mojo-platform-channel-handle"));
    EXPECT_TRUE(parsed.HasSwitch("flag"));
    EXPECT_EQ((std::vector<std::string>{"plain"}), parsed.GetArgs());
}

TEST(CommandLineTest, AsciiValueRefusesOtherText) {
    base::CommandLine cl(std::vector<std::string>{"host", "--name=\xC3\xA9"});
    // The two bytes are one non-ASCII character in UTF-8. The ASCII getter answers with an empty
    // string, while the native getter returns the bytes unchanged.
    EXPECT_EQ("", cl.GetSwitchValueASCII("name"));
    EXPECT_EQ("\xC3\xA9", cl.GetSwitchValueNative("name"));
}

TEST(CommandLineTest, ProcessWideLineIsSetOnce) {
    // An earlier test in this process may have set the line, and Init only takes effect when there
    // is none.
    base::CommandLine::Reset();
    EXPECT_EQ(nullptr, base::CommandLine::ForCurrentProcess());
    const char* first[] = {"host", "--plugin_id=3"};
    const char* second[] = {"host", "--plugin_id=4"};
    EXPECT_TRUE(base::CommandLine::Init(2, first));
    // The second Init reports false and leaves the first line in place, so plugin_id stays 3.
    EXPECT_FALSE(base::CommandLine::Init(2, second));
    ASSERT_NE(nullptr, base::CommandLine::ForCurrentProcess());
    EXPECT_EQ("3", base::CommandLine::ForCurrentProcess()->GetSwitchValueNative("plugin_id"));
    base::CommandLine::Reset();
}

// ---- channel switch ------------------------------------------------------------

mojo::PlatformChannelEndpoint Recover(const std::string& value) {
    base::CommandLine cl(base::FilePath("host"));
    cl.AppendSwitchASCII(mojo::PlatformChannel::kHandleSwitch, value);
    // Parses the built argv afresh, so the value takes the same route as in a process that
    // receives it on its command line.
    return mojo::PlatformChannel::RecoverPassedEndpointFromCommandLine(base::CommandLine(cl.argv()));
}

TEST(ChannelSwitchTest, SwitchNameIsFixed) {
    EXPECT_STREQ("mojo-platform-channel-handle", mojo::PlatformChannel::kHandleSwitch);
}

class BadChannelValueTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BadChannelValueTest, GivesAnInvalidEndpoint) {
    EXPECT_FALSE(Recover(GetParam()).is_valid());
}

// The number must fill the whole value: "12abc" and " 5" are refused although a lenient parser
// such as atoi would take them. 99999999999 does not fit a 32-bit int. 1023 is well formed, and
// the case relies on no such descriptor being open in the test process.
INSTANTIATE_TEST_SUITE_P(Values, BadChannelValueTest,
                         ::testing::Values("", "abc", "-1", "12abc", " 5", "99999999999", "1023"));

TEST(ChannelSwitchTest, MissingSwitchGivesAnInvalidEndpoint) {
    base::CommandLine cl(std::vector<std::string>{"host"});
    EXPECT_FALSE(mojo::PlatformChannel::RecoverPassedEndpointFromCommandLine(cl).is_valid());
}

TEST(ChannelSwitchTest, RegularFileIsRefusedAndLeftOpen) {
    FILE* file = tmpfile();
    ASSERT_NE(nullptr, file);
    int fd = fileno(file);
    EXPECT_FALSE(Recover(std::to_string(fd)).is_valid());
    // F_GETFD fails on a closed descriptor, so a result of 0 or more proves that the refusal did
    // not close it. The FILE still owns it, and fclose below needs it open.
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    fclose(file);
}

TEST(ChannelSwitchTest, PipeIsRefused) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // A pipe end is an open descriptor but not a socket. Ownership stays with the test, which
    // closes both ends itself.
    EXPECT_FALSE(Recover(std::to_string(fds[0])).is_valid());
    close(fds[0]);
    close(fds[1]);
}

TEST(ChannelSwitchTest, PassedSocketIsRecoveredCloseOnExec) {
    mojo::PlatformChannel channel;
    base::LaunchOptions options;
    base::CommandLine cl(base::FilePath("host"));
    channel.PrepareToPassRemoteEndpoint(&options, &cl);
    ASSERT_EQ(1u, options.fds_to_remap.size());
    int fd = options.fds_to_remap[0].first;
    // Source and target are the same number, so the number written into the switch is also right
    // in the child.
    EXPECT_EQ(fd, options.fds_to_remap[0].second);
    // What the child does with its inherited copy (which lost close-on-exec).
    int inherited = dup(fd);
    // Clears close-on-exec explicitly, so the check further down can only pass if recovery sets
    // the flag. Working on a duplicate keeps the recovered endpoint from owning the descriptor
    // that `channel` still holds.
    fcntl(inherited, F_SETFD, 0);
    mojo::PlatformChannelEndpoint endpoint = Recover(std::to_string(inherited));
    ASSERT_TRUE(endpoint.is_valid());
    // With the flag back on, programs the process starts later do not inherit the channel.
    EXPECT_EQ(FD_CLOEXEC, fcntl(inherited, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(std::to_string(fd), cl.GetSwitchValueASCII(mojo::PlatformChannel::kHandleSwitch));
    // Once the launch has been attempted, the parent gives up its copy of the remote end and keeps
    // the local one.
    channel.RemoteProcessLaunchAttempted();
    EXPECT_FALSE(channel.remote_endpoint().is_valid());
    EXPECT_TRUE(channel.local_endpoint().is_valid());
}

// ---- strings ---------------------------------------------------------------------

struct Utf8Case {
    const char* text;
    bool valid;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, Classifies) {
    EXPECT_EQ(GetParam().valid, base::IsStringUTF8(GetParam().text));
}

// Stricter than plain well-formedness: EF BF BF encodes U+FFFF correctly but is refused as a
// noncharacter. C0 AF would be a two-byte form of the slash, ED A0 80 is U+D800, F4 90 80 80 is
// U+110000, and a lone C3 lacks its second byte.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Test,
                         ::testing::Values(Utf8Case{"", true}, Utf8Case{"plain", true},
                                           Utf8Case{"\xE4\xB8\xAD\xE6\x96\x87", true},
                                           Utf8Case{"\xF0\x9F\x98\x80", true}, Utf8Case{"\xC3", false},
                                           Utf8Case{"\xC0\xAF", false},          // overlong
                                           Utf8Case{"\xED\xA0\x80", false},      // surrogate
                                           Utf8Case{"\xF4\x90\x80\x80", false},  // above U+10FFFF
                                           Utf8Case{"\xEF\xBF\xBF", false},      // noncharacter
                                           Utf8Case{"\xFF", false}));

TEST(StringsTest, PrintfFormatsLongText) {
    EXPECT_EQ("Unknown ErrorCodeEnum value: -3", base::StringPrintf("Unknown ErrorCodeEnum value: %i", -3));
    // Long enough to show that the result is not cut off at a small fixed buffer; all 5001
    // characters must come back.
    std::string long_text(5000, 'x');
    EXPECT_EQ(long_text + "!", base::StringPrintf("%s!", long_text.c_str()));
}

}  // namespace
