// The three adapters against the library doubles, in process, through the
// real library manager.

#include <cstdlib>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "sdk/aiengine_util_manager.h"
#include "sdk/asr_util_manager.h"
#include "sdk/video_player_util.h"
#include "tests/support/journal.h"
#include "tests/support/library_manager_double.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using com::pluginsystem::base::qmd::LibraryManager;
using namespace com::pluginsystem;

// Each test gets a fresh manager, installed as the one the adapters find, so no registration
// carries over from test to test. Derived fixtures that override SetUp or TearDown must call the
// versions here, or the adapters would run without this manager.
class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = boost::make_shared<LibraryManager>();
        qmd_test::install_library_manager(manager_);
    }

    // Libraries are closed while late_libraries_ still exists, because members are destroyed only
    // after TearDown. The null install then drops the process-wide reference to this test's
    // manager.
    void TearDown() override {
        manager_->uninitialize();
        qmd_test::install_library_manager(nullptr);
    }

    // ASSERT_EQ returns from this helper only. A failed registration marks the test as failed, but
    // the calling test body runs on.
    void register_library(unsigned int id, const std::string& path) {
        ASSERT_EQ(manager_->register_library(id, path), 0);
    }

    // Registers `id` under a path where nothing is yet; install_later puts the
    // library `source` there.
    std::string register_missing(unsigned int id) {
        // The counter is raised before use, so the first path ends in late_library1.so and a
        // second one in the same test would not collide with it. Registration succeeds although
        // the file does not exist.
        std::string path = late_libraries_.file("late_library" + std::to_string(++late_count_) + ".so");
        register_library(id, path);
        return path;
    }

    // Nothing is registered again here: the manager already knows the path, and the next call that
    // needs the library has to find the new file by itself.
    static void install_later(const std::string& source, const std::string& path) {
        boost::filesystem::copy_file(source, path, boost::filesystem::copy_options::overwrite_existing);
    }

    // Declared first, so it is constructed before the manager and destroyed after it.
    qmd_test::LogCapture log_;
    boost::shared_ptr<LibraryManager> manager_;
    qmd_test::TempDir late_libraries_;
    int late_count_ = 0;
};

// ---- AI engine ----------------------------------------------------------

class AIEngineAdapterTest : public AdapterTest {
protected:
    // A value left in the environment by the shell or an earlier test would replace the double's
    // default result, so it is cleared before the test as well as after it.
    void SetUp() override {
        AdapterTest::SetUp();
        unsetenv("AIENGINE_DOUBLE_INIT_RESULT");
    }
    void TearDown() override {
        unsetenv("AIENGINE_DOUBLE_INIT_RESULT");
        AdapterTest::TearDown();
    }

    // Static because the adapter takes a plain function pointer, so the results go to static
    // members. A null result is stored as the text "<null>", which keeps it apart from a result
    // with an empty list.
    static void on_result(int context, const aiengine::OcrResult* result) {
        last_context = context;
        last_texts = result ? result->texts : std::vector<std::string>{"<null>"};
    }

    // These outlive a single test and are not reset, so the tests that check last_context each ask
    // for a value of their own (41 and 5), which a leftover could not satisfy.
    static inline int last_context = 0;
    static inline std::vector<std::string> last_texts;

    qmd_test::Journal journal_{"AIENGINE_DOUBLE_JOURNAL"};
    sdk::AIEngineUtilManager adapter_;
};

// One engine answer with what init() must return for it and what is_inited() must say afterwards.
// The two are independent: "-1" is handed back as -1 and still counts as initialised.
struct InitCase {
    const char* engine_result;  // null: the double's own default
    int32_t expected;
    bool inited;
};

// Readable case names in test listings.
void PrintTo(const InitCase& c, std::ostream* os) {
    *os << (c.engine_result ? c.engine_result : "default");
}

class AIEngineInitResultTest : public AIEngineAdapterTest, public ::testing::WithParamInterface<InitCase> {};

// 1000 is also what the adapter answers by itself when the library cannot be reached, so it alone
// means "not initialised". Other codes, negative ones included, are passed back and leave the
// engine usable.
TEST_P(AIEngineInitResultTest, OnlyResult1000LeavesTheEngineUninitialised) {
    register_library(Library_Id_Ai_Engine, QMD_DOUBLE_AIENGINE);
    // Has to be set before init(), the call whose result it steers. For the null case the variable
    // stays unset, as SetUp left it.
    if (GetParam().engine_result) setenv("AIENGINE_DOUBLE_INIT_RESULT", GetParam().engine_result, 1);
    EXPECT_EQ(adapter_.init(), GetParam().expected);
    EXPECT_EQ(adapter_.is_inited(), GetParam().inited);
}

INSTANTIATE_TEST_SUITE_P(Results, AIEngineInitResultTest,
                         ::testing::Values(InitCase{nullptr, 0, true}, InitCase{"-1", -1, true}, InitCase{"7", 7, true},
                                           InitCase{"1000", 1000, false}));

// The engine's text contains percent signs. If it were used as a format string, they would be
// replaced by arguments that do not exist; the log must show them unchanged.
TEST_F(AIEngineAdapterTest, EngineLogLinesAreLoggedLiterally) {
    register_library(Library_Id_Ai_Engine, QMD_DOUBLE_AIENGINE);
    adapter_.init();
    EXPECT_TRUE(log_.wait_for(PluginSDKLog_Info, "ai_engine_init ready %s%s%d%s"));
}

// No init() is called here: the journal must show that ocr() started the engine first and then
// handed over the text and both flags in their order (false, true gives flag_1=0 flag_2=1). The
// checks follow ocr() without waiting, so the callback must have run by the time it returns.
TEST_F(AIEngineAdapterTest, OcrBeforeInitInitialisesThenPassesTheRequestThrough) {
    register_library(Library_Id_Ai_Engine, QMD_DOUBLE_AIENGINE);
    int context = 0;
    ASSERT_TRUE(adapter_.ocr("mode=sync;ctx=41;texts=a|b", false, true, &context, &on_result));
    EXPECT_EQ(context, 41);
    EXPECT_EQ(last_context, 41);
    EXPECT_EQ(last_texts, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(journal_.lines_starting("ai_engine_"),
              (std::vector<std::string>{"ai_engine_init",
                                        "ai_engine_ocr input=mode=sync;ctx=41;texts=a|b flag_1=0 flag_2=1"}));
}

// Both uninit() calls reach the engine, yet the later ocr() does not start it again, so the
// journal holds one init line and two uninit lines. The prefix "ai_engine_init" does not match
// "ai_engine_uninit", so the counts stay separate.
TEST_F(AIEngineAdapterTest, UninitNeverClearsTheInitialisedState) {
    register_library(Library_Id_Ai_Engine, QMD_DOUBLE_AIENGINE);
    ASSERT_EQ(adapter_.init(), 0);
    EXPECT_EQ(adapter_.uninit(), 0);
    EXPECT_EQ(adapter_.uninit(), 0);
    int context = 0;
    EXPECT_TRUE(adapter_.ocr("mode=sync", false, false, &context, &on_result));
    EXPECT_EQ(journal_.lines_starting("ai_engine_init").size(), 1u);
    EXPECT_EQ(journal_.lines_starting("ai_engine_uninit").size(), 2u);
}

// The adapter decides this on its own state: the library is registered and loadable, but the empty
// journal proves that no engine function was called.
TEST_F(AIEngineAdapterTest, UninitWithoutInitAnswers1000AndCallsNothing) {
    register_library(Library_Id_Ai_Engine, QMD_DOUBLE_AIENGINE);
    EXPECT_EQ(adapter_.uninit(), 1000);
    EXPECT_TRUE(log_.wait_for(PluginSDKLog_Warning, "uninit: aiengine is not inited"));
    EXPECT_TRUE(journal_.lines().empty());
}

// A failed load must not be remembered. ocr() and init() both fail while the file is missing;
// after the copy, the same adapter starts the engine within the next ocr(). The single init line
// shows that the earlier attempts never reached an engine.
TEST_F(AIEngineAdapterTest, MissingEngineIsRetriedOnEveryRequestAndFoundOnceInPlace) {
    std::string path = register_missing(Library_Id_Ai_Engine);
    int context = 0;
    EXPECT_FALSE(adapter_.ocr("mode=sync", false, false, &context, &on_result));
    EXPECT_TRUE(log_.wait_for(PluginSDKLog_Warning, "ocr: aiengine is not inited"));
    EXPECT_EQ(adapter_.init(), 1000);

    install_later(QMD_DOUBLE_AIENGINE, path);
    EXPECT_TRUE(adapter_.ocr("mode=sync;ctx=5", false, false, &context, &on_result));
    EXPECT_EQ(last_context, 5);
    EXPECT_EQ(journal_.lines_starting("ai_engine_init").size(), 1u);
}

// Takes away the manager that SetUp installed. The adapter must answer 1000, as for a missing
// library, instead of using a null manager. TearDown still works, since the fixture holds its own
// reference.
TEST_F(AIEngineAdapterTest, NoLibraryManagerMeansUnavailable) {
    qmd_test::install_library_manager(nullptr);
    EXPECT_EQ(adapter_.init(), 1000);
    EXPECT_FALSE(adapter_.is_inited());
}

// ---- speech recognition -------------------------------------------------

struct AsrCase {
    // Also used as the test name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // Runs one adapter operation, so the same two tests can cover operations with different
    // parameters.
    std::function<int32_t(sdk::AsrUtilManager&)> call;
    // The value expected once the library is in place; while it is missing, every operation must
    // answer 1000 instead.
    int32_t engine_result;
    // The complete journal expected after the call, not just one line among others.
    const char* journal_line;
};

// Readable case names in test listings.
void PrintTo(const AsrCase& c, std::ostream* os) {
    *os << c.name;
}

// The events do not matter here. A real function is passed so that the journal can show a callback
// arriving as callback=1.
void ignore_event(asr::SPEECHCAPTURENOTIFY, const char*) {}

// Every case runs on a fresh adapter without a preceding init. Unlike the AI engine adapter, this
// one keeps no gate of its own: "uninit" and "stop" still reach the library and return 0. "start"
// uses -5 to show that a negative result comes back unchanged, and a non-ASCII letter to show the
// same for the text.
const AsrCase kAsrCases[] = {
    {"init", [](sdk::AsrUtilManager& a) { return a.init(&ignore_event); }, 0, "InitSDK callback=1"},
    {"uninit", [](sdk::AsrUtilManager& a) { return a.uninit(); }, 0, "UnInitSDK"},
    {"start", [](sdk::AsrUtilManager& a) { return a.start("result=-5;lang=zh ä"); }, -5,
     "StartSpeechCapture param=result=-5;lang=zh ä"},
    {"stop", [](sdk::AsrUtilManager& a) { return a.stop(); }, 0, "StopSpeechCapture"},
};

class AsrAdapterTest : public AdapterTest, public ::testing::WithParamInterface<AsrCase> {
protected:
    qmd_test::Journal journal_{"ASR_DOUBLE_JOURNAL"};
    sdk::AsrUtilManager adapter_;
};

// Comparing the whole journal also rules out extra calls, such as a hidden InitSDK before the
// operation.
TEST_P(AsrAdapterTest, PassesTheEngineResultThrough) {
    register_library(Library_Id_Asr, QMD_DOUBLE_ASR);
    EXPECT_EQ(GetParam().call(adapter_), GetParam().engine_result);
    EXPECT_EQ(journal_.lines(), std::vector<std::string>{GetParam().journal_line});
}

// The journal holds one line after two calls: the first stopped at the missing file, and its
// failure did not keep the second from loading the library.
TEST_P(AsrAdapterTest, Answers1000WhenTheLibraryIsMissingUntilItIsInPlace) {
    std::string path = register_missing(Library_Id_Asr);
    EXPECT_EQ(GetParam().call(adapter_), 1000);
    install_later(QMD_DOUBLE_ASR, path);
    EXPECT_EQ(GetParam().call(adapter_), GetParam().engine_result);
    EXPECT_EQ(journal_.lines(), std::vector<std::string>{GetParam().journal_line});
}

INSTANTIATE_TEST_SUITE_P(Operations, AsrAdapterTest, ::testing::ValuesIn(kAsrCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- video player getters -----------------------------------------------

struct GetterCase {
    // Used for the test name suffix as well, with the same limits as in AsrCase.
    const char* name;
    std::function<std::string(void* player)> read;
    // The answer while the library cannot be loaded, in the form text_of() gives it.
    const char* fallback;
    const char* from_library;  // after the set-up calls below
};

// Readable case names in test listings.
void PrintTo(const GetterCase& c, std::ostream* os) {
    *os << c.name;
}

// Brings the getters' different return types to one comparable form. Floating-point values get six
// decimals, so 1.5f reads "1.500000", and a bool reads "0" or "1". The branch must be if
// constexpr, because std::to_string does not accept a const char*.
template <typename T>
std::string text_of(T value) {
    if constexpr (std::is_same_v<T, const char*>)
        return value ? value : "(null)";
    else
        return std::to_string(value);
}

// A macro because the getters differ in return type, so no single function pointer type fits them
// all; each lambda yields a string instead.
#define GETTER(fn) [](void* p) { return text_of(sdk::fn(p)); }
// The last column depends on the calls in make_player() and must change with them. "is_paused" is
// the one row where both answers are equal, so it cannot tell a library answer from the fallback.
const GetterCase kGetterCases[] = {
    {"is_mute", GETTER(sdk_vp_is_mute), "0", "1"},
    {"volume", GETTER(sdk_vp_get_volume), "-1", "-7"},
    {"play_rate", GETTER(sdk_vp_get_play_rate), "-1.000000", "1.500000"},
    {"play_limit", GETTER(sdk_vp_get_play_limit), "-1.000000", "3.000000"},
    {"duration", GETTER(sdk_vp_get_duration), "-1", "3600009"},
    {"current_pos", GETTER(sdk_vp_get_current_pos), "-1", "120"},
    {"is_playing", GETTER(sdk_vp_is_playing), "0", "1"},
    {"is_paused", GETTER(sdk_vp_is_paused), "0", "0"},
    {"sdk_version", [](void*) { return text_of(sdk::sdk_vp_get_sdk_version()); }, "", "vp-double 1.0"},
    {"inside_subtitlelist", GETTER(sdk_vp_get_inside_subtitlelist), "", "en|zh"},
    {"subtitle_offset", GETTER(sdk_vp_get_subtitle_offset), "-1", "-250"},
};
#undef GETTER

class VideoGetterTest : public AdapterTest, public ::testing::WithParamInterface<GetterCase> {
protected:
    // A player whose values differ from every default.
    void* make_player() {
        // The fallback 1000 makes an unreachable library fail this check. EXPECT is used because
        // ASSERT macros cannot appear in a function that returns a value.
        EXPECT_EQ(QMD_VIDEO_FUNCTION(vpInit).call_or(1000), 0);
        void* player = QMD_VIDEO_FUNCTION(vpCreatePlayerCtrl).call_or<void*>(nullptr, int64_t{9});
        EXPECT_NE(player, nullptr);
        QMD_VIDEO_FUNCTION(vpSetEnableMute).call(player, true);
        // The numbers set from here on come back in the getter table: volume -7, rate 1.5,
        // position 120, subtitle offset -250.
        QMD_VIDEO_FUNCTION(vpAdjustVolume).call_or(1000, player, -7);
        QMD_VIDEO_FUNCTION(vpSetPlaySpeed).call_or(1000, player, 1.5f, 0);
        QMD_VIDEO_FUNCTION(vpSeek).call_or(1000, player, 120, false);
        QMD_VIDEO_FUNCTION(vpSetFilePath).call(player, "msg=0;log=0");
        QMD_VIDEO_FUNCTION(vpPlay).call_or(1000, player);
        QMD_VIDEO_FUNCTION(vpRefreshZolinsideSubtitle).call_or(-1, player, "en|zh");
        QMD_VIDEO_FUNCTION(vpSetSubtitleOffsetTime).call(player, -250);
        return player;
    }

    qmd_test::Journal journal_{"VIDEO_DOUBLE_JOURNAL"};
};

// The first read gets a made-up pointer, which is harmless only as long as nothing dereferences
// it: with no library to call, the getter has to answer from its fallback. The second read uses a
// real player of the library installed in between.
TEST_P(VideoGetterTest, AnswersTheDefaultUntilTheLibraryIsInPlace) {
    std::string path = register_missing(Library_Id_Video_Player);
    EXPECT_EQ(GetParam().read(reinterpret_cast<void*>(0x1234)), GetParam().fallback);
    install_later(QMD_DOUBLE_VIDEO_PLAYER, path);
    void* player = make_player();
    EXPECT_EQ(GetParam().read(player), GetParam().from_library);
    // Must come before TearDown, which closes the library and removes the manager this call is
    // resolved through.
    QMD_VIDEO_FUNCTION(vpRelease).call();
}

INSTANTIATE_TEST_SUITE_P(Getters, VideoGetterTest, ::testing::ValuesIn(kGetterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The fallback stands in for a missing library only. When the library itself answers null, the
// getter must hand that null to the caller. As a TEST_F on a parameterised fixture, this runs once
// and must not call GetParam().
TEST_F(VideoGetterTest, NullTextsOfTheLibraryArePassedOn) {
    register_library(Library_Id_Video_Player, QMD_DOUBLE_VIDEO_PLAYER);
    EXPECT_EQ(sdk::sdk_vp_get_sdk_version(), nullptr);  // before vpInit
    EXPECT_EQ(sdk::sdk_vp_get_inside_subtitlelist(reinterpret_cast<void*>(0x1234)), nullptr);
}

TEST_F(VideoGetterTest, NothingIsCachedBetweenCalls) {
    register_library(Library_Id_Video_Player, QMD_DOUBLE_VIDEO_PLAYER);
    EXPECT_EQ(QMD_VIDEO_FUNCTION(vpInit).call_or(1000), 0);
    // Succeeds although the vpInit call above has already opened the library.
    ASSERT_EQ(manager_->unregister_library(Library_Id_Video_Player), 0);
    // The same expression must look the function up again and end in its fallback. A remembered
    // address would still have led into the library, where the journal would gain a second vpInit
    // line.
    EXPECT_EQ(QMD_VIDEO_FUNCTION(vpInit).call_or(1000), 1000);
    EXPECT_EQ(journal_.lines_starting("vpInit").size(), 1u);
}

}  // namespace
