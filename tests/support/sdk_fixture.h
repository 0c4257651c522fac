// The fixtures of the suites that open the library: as the desktop client
// does (dlopen) or with the SDK core linked into the test program.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "plugin_system/plugin_system.h"
#include "tests/support/sdk_client.h"
#include "tests/support/temp_dir.h"

namespace qmd_test {

// The exports of the SDK core linked into this program.
inline const SdkExports& linked_sdk() {
    static const SdkExports exports{&plugin_sdk_get_version,
                                    &plugin_sdk_init,
                                    &plugin_sdk_uninit,
                                    &plugin_sdk_set_domain,
                                    &plugin_sdk_set_common_param,
                                    &plugin_sdk_login,
                                    &plugin_sdk_logout,
                                    &plugin_sdk_get_plugin_service,
                                    &plugin_sdk_get_offline_bundle_path};
    return exports;
}

// The library as this program's dlopen suites share it, opened by each
// suite in turn.
inline SdkLibrary& client_library() {
    static SdkLibrary library;
    return library;
}

// A suite that drives the library as a client does: a client folder of its
// own, Captured's callbacks cleared per test, and an init that the teardown
// undoes. |sdk_| is the way in: the library's exports through dlopen
// (SdkLibraryTest) or the SDK core linked into the program (linked_sdk()).
class SdkClientTest : public ::testing::Test {
public:
    explicit SdkClientTest(const SdkExports& sdk) : sdk_(sdk) {}

    void SetUp() override { Captured::get().clear(); }
    void TearDown() override {
        if (initialised_) sdk_.uninit();
        initialised_ = false;
    }

    // Initialises with the folder's init text and |settings| on top.
    int init_with(const InitSettings& settings = {}, PluginSDKLogCallback log = &Captured::on_log,
                  bool with_crash_report_url = true) {
        const int code = sdk_.init(init_param_with(dir_, settings, with_crash_report_url).c_str(), log,
                                   &Captured::on_statistic, &Captured::on_event);
        initialised_ = code == 0;
        return code;
    }

    const SdkExports& sdk_;
    TempDir dir_;
    bool initialised_ = false;
};

// The library loaded with dlopen for the whole suite, as the desktop
// client holds it.
class SdkLibraryTest : public SdkClientTest {
public:
    SdkLibraryTest() : SdkClientTest(client_library().exports()) {}

    // Called from the suite's SetUpTestSuite with its library's path.
    static void open_library(const char* path) {
        const std::string error = client_library().open(path);
        ASSERT_TRUE(error.empty()) << error;
    }
    static void TearDownTestSuite() { client_library().close(); }
    void SetUp() override {
        ASSERT_TRUE(client_library().is_open());
        SdkClientTest::SetUp();
    }
};

}  // namespace qmd_test
