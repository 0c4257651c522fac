// The three servers called directly, in process, for what a validated
// message can never carry and for the paths without a bound pipe.

// The generated bindings name "base::" unqualified: they come before any
// header that opens com::pluginsystem::base.
#include "solution/serverimpl/aiengine_server_impl.h"
#include "solution/serverimpl/asr_server_impl.h"
#include "solution/serverimpl/video_server_impl.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "platform/mojo/system.h"
#include "sdk/aiengine_util_manager.h"
#include "sdk/asr_util_manager.h"
#include "tests/support/ipc_environment.h"
#include "tests/support/journal.h"
#include "tests/support/library_manager_double.h"
#include "tests/support/log_capture.h"

namespace com::pluginsystem::base {
// No adapters in this process: the servers must cope.
boost::shared_ptr<sdk::AIEngineUtilManager> get_aiengine_manager() {
    // Returns null, so a server that asks for its adapter gets none and has to go on without it.
    return nullptr;
}
boost::shared_ptr<sdk::AsrUtilManager> get_asr_manager() {
    return nullptr;
}
}  // namespace com::pluginsystem::base

namespace {

using namespace com::pluginsystem;
using LibraryManager = com::pluginsystem::base::qmd::LibraryManager;
using plugin::mojom::PlayerInfoEnum;
using plugin::mojom::PlayerTaskOpertionEnum;

class ServerInProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the video player library is registered. The manager is filled before it is
        // installed, because from then on the code under test can reach it.
        manager_ = boost::make_shared<LibraryManager>();
        manager_->register_library(Library_Id_Video_Player, QMD_DOUBLE_VIDEO_PLAYER);
        qmd_test::install_library_manager(manager_);
    }
    void TearDown() override {
        // Shuts the manager down while it is still installed, then takes it out so the next test
        // starts without one.
        manager_->uninitialize();
        qmd_test::install_library_manager(nullptr);
    }

    template <typename Server>
    boost::shared_ptr<Server> make_server() {
        mojo::MessagePipe pipe;
        // Keeps the other end open for as long as the server is in use; otherwise the server would
        // sit on a pipe whose peer has gone. A second call replaces this end and thereby closes
        // the earlier one.
        peer_ = std::move(pipe.handle1);
        return boost::make_shared<Server>(std::move(pipe.handle0));
    }

    qmd_test::LogCapture log_;
    qmd_test::Journal journal_{"VIDEO_DOUBLE_JOURNAL"};
    boost::shared_ptr<LibraryManager> manager_;
    mojo::ScopedMessagePipeHandle peer_;
};

TEST_F(ServerInProcessTest, SpeechServerRefusesAnEmptyLibraryPath) {
    auto server = make_server<plugin::AsrServerImpl>();
    EXPECT_EQ(server->initialize(1004, "", {}), PluginSDK_Error_Not_Init);
    // The text includes the number after the server's file path, so a change of that number in the
    // log breaks this test.
    EXPECT_TRUE(log_.wait_for(PluginSDKLog_Error, "ASSERT FAIL @ solution/serverimpl/asr_server_impl(41)"));
    // Must also work after an initialize() that was refused.
    server->uninitialize();
}

// The messages that reached the SDK's end of a callback pipe, until its
// far end closed.
std::vector<std::string> messages_until_closed(mojo::MessagePipeHandle pipe) {
    std::vector<std::string> messages;
    for (;;) {
        std::vector<uint8_t> bytes;
        // Handles attached to a message are not needed; they are closed at the end of each round.
        std::vector<mojo::ScopedHandle> handles;
        const MojoResult result = mojo::ReadMessageRaw(pipe, &bytes, &handles, MOJO_READ_MESSAGE_FLAG_NONE);
        // The far end is closed before this is called: nothing more can come.
        if (result != MOJO_RESULT_OK) return messages;
        messages.emplace_back(bytes.begin(), bytes.end());
    }
}

// Searches instead of comparing, because a message holds the whole serialised call and the text is
// only a part of it.
bool carries(const std::string& message, const std::string& text) {
    return message.find(text) != std::string::npos;
}

TEST_F(ServerInProcessTest, EventsWithoutAServerOrRemoteAreDropped) {
    qmd_test::IpcEnvironment ipc;
    {
        auto server = make_server<plugin::AsrServerImpl>();
        // The callback is static and is not told which server it is for. Here a server exists but
        // has no remote yet, so the event has nowhere to go and is not kept for later.
        plugin::AsrServerImpl::asr_result_callback(asr::SPEECHCAPTURENOTIFY_LOG, "before the remote");
        mojo::MessagePipe callback;
        server->set_asr_callback(mojo::PendingRemote<plugin::mojom::AsrCallback>(std::move(callback.handle0), 0));
        plugin::AsrServerImpl::asr_result_callback(asr::SPEECHCAPTURENOTIFY_LOG, "with the remote");
        // Destroying the server closes its end of the callback pipe, and the next event finds no
        // server at all.
        server.reset();
        plugin::AsrServerImpl::asr_result_callback(asr::SPEECHCAPTURENOTIFY_LOG, "after the server");
        auto messages = messages_until_closed(callback.handle1.get());
        // Of three events only the middle one was sent. Reading after the third event means a late
        // message would be counted too.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(carries(messages[0], "with the remote"));
    }
    {
        auto video = make_server<plugin::VideoServerImpl>();
        plugin::VideoServerImpl::log_result_callback(nullptr, 1, "before the remote");
        mojo::MessagePipe callback;
        video->set_video_callback(mojo::PendingRemote<plugin::mojom::VideoCallback>(std::move(callback.handle0), 0));
        // The numbers are arbitrary; the test looks only for the text.
        MediaMessage message{1, 2, 3, "with the remote", 4, 5};
        plugin::VideoServerImpl::msg_result_callback(nullptr, nullptr, message);
        video.reset();
        plugin::VideoServerImpl::log_result_callback(nullptr, 1, "after the server");
        auto messages = messages_until_closed(callback.handle1.get());
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(carries(messages[0], "with the remote"));
    }
}

TEST_F(ServerInProcessTest, AReportForAContextNotWaitingIsIgnored) {
    aiengine::OcrResult result;
    result.texts = {"stray"};
    plugin::AIEngineServerImpl::callback_ocr(12345, &result);
    // The report is dropped without even a log entry.
    EXPECT_TRUE(log_.sync().empty());
}

class VideoOutOfRangeTest : public ServerInProcessTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(VideoOutOfRangeTest, OperationsAndFeaturesOutsideTheirTablesCallNothing) {
    auto server = make_server<plugin::VideoServerImpl>();
    int32_t result = 0;
    // The cast makes enum values that a validated message would not let through. The reply is
    // expected before the call returns, since result is read on the next line; it starts at 0, so
    // -1 proves that the reply came.
    server->vp_control_task(static_cast<PlayerTaskOpertionEnum>(GetParam()), 7,
                            ::base::BindOnce([](int32_t* out, int32_t value) { *out = value; }, &result));
    EXPECT_EQ(result, -1);
    // This table is tried with doubled values, -2, 10 and 2000, so the middle case lies well above
    // the 5 used for operations. The call has no reply; the empty journal is the only evidence.
    server->vp_set_player_info_func(static_cast<PlayerInfoEnum>(GetParam() * 2), 7, true);
    EXPECT_TRUE(journal_.lines().empty());
}

// One value below the table, one just above the small numbers in use, and one far outside.
INSTANTIATE_TEST_SUITE_P(Values, VideoOutOfRangeTest, ::testing::Values(-1, 5, 1000));

TEST_F(ServerInProcessTest, ANullSoundEffectPassesARecordOfZeros) {
    auto server = make_server<plugin::VideoServerImpl>();
    // Starts at 1, so the 0 expected below must have come from the reply.
    int32_t result = 1;
    server->vp_set_effect_param(8, nullptr, false,
                                ::base::BindOnce([](int32_t* out, int32_t value) { *out = value; }, &result));
    EXPECT_EQ(result, 0);
    // A missing effect must not reach the player as a null record: it arrives as ten, five and ten
    // zeros, with the player number 8 and the flag false passed on as given.
    EXPECT_EQ(journal_.lines(),
              std::vector<std::string>{"vpSetEffectParams player=8 float_values_1=0,0,0,0,0,0,0,0,0,0 "
                                       "int_values=0,0,0,0,0 float_values_2=0,0,0,0,0,0,0,0,0,0 flag=0"});
}

}  // namespace
