// The SDK core running in this process (loops, web URL manager, engine)
// under the suites' common frame.
#pragma once

#include "framework/app_logic_center.h"
#include "plugin_system/plugin_system.h"
#include "tests/http/support/sdk_http_fixture.h"

namespace qmd_test::http {

class CoreHttpTest : public HttpSuiteTest {
protected:
    void start() override {
        // No configuration pulls of the core's own in these tests.
        const std::string param = init_param_with(dir_, {{"enable_plugin_update", "false"}}, false);
        ASSERT_EQ(plugin_sdk_init(param.c_str(), &Captured::on_log, &Captured::on_statistic, &Captured::on_event), 0);
        engine_ = qb::get_http_engine();
    }
    void stop() override {
        engine_.reset();
        while (qb::messageloop::message_loop_manager()) plugin_sdk_uninit();
    }
};

}  // namespace qmd_test::http
