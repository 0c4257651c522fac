// The SDK core running in this process (loops, web URL manager, engine)
// under the suites' common frame.
#pragma once

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "framework/app_logic_center.h"
#include "plugin_system/plugin_system.h"
#include "tests/http/support/sdk_http_fixture.h"

namespace qmd_test::http {

class CoreHttpTest : public HttpSuiteTest {
protected:
    void start() override {
        boost::property_tree::ptree tree;
        std::istringstream text(init_param(dir_, "", false));
        boost::property_tree::read_json(text, tree);
        // No configuration pulls of the core's own in these tests.
        tree.put("enable_plugin_update", "false");
        std::ostringstream param;
        boost::property_tree::write_json(param, tree, false);
        ASSERT_EQ(plugin_sdk_init(param.str().c_str(), &Captured::on_log, &Captured::on_statistic, &Captured::on_event),
                  0);
        engine_ = qb::get_http_engine();
    }
    void stop() override {
        engine_.reset();
        while (qb::messageloop::message_loop_manager()) plugin_sdk_uninit();
    }
};

}  // namespace qmd_test::http
