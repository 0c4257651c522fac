// The secrets the HTTP suites hand to the code under test, and the check,
// run at every fixture's teardown, that no captured line carries one.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_settings.h"
#include "tests/support/http/test_http_server.h"

namespace qmd_test::http {

// Cookie values, credentials and identifiers as the tests write them.
namespace secret {
constexpr char kProxyUser[] = "proxyuser";
constexpr char kProxyPassword[] = "Pr0xyPass";
constexpr char kCallerCookie[] = "C4llerVal";
constexpr char kJarCookie[] = "J4rThrough";
constexpr char kLoginCookie[] = "L0g1nS3ssion";
}  // namespace secret

class SecretSweep {
public:
    SecretSweep()
        : secrets_{secret::kProxyPassword, base64(std::string(secret::kProxyUser) + ":" + secret::kProxyPassword),
                   secret::kCallerCookie, secret::kJarCookie, secret::kLoginCookie,
                   com::pluginsystem::settings::kPluginDatabaseKey,
                   // Engine and processor suites.
                   "J4rF1rst", "J4rS3cond", "0wnC00kie", "dev/1", "dev%2f1", "c00kie-one", "c00kie-two",
                   "sign-key-0123", "/wxhWiuVc", "qrts-value",
                   // Transfer suites.
                   "Al1ceC00kie", "B0bC00kie", "T0kenValue", "Srv5ecret", "C00kieVal", "QXV0aFNlY3JldA", "Dev1d",
                   "R4nd", "L0g1d"} {}

    // Values known only while the test runs (a signature, a log id).
    void add(const std::string& value) {
        if (!value.empty()) secrets_.push_back(value);
    }

    void check(const std::vector<std::string>& lines) const {
        for (const std::string& line : lines) {
            for (const std::string& value : secrets_) {
                if (line.find(value) != std::string::npos) ADD_FAILURE() << "'" << value << "' in: " << line;
            }
        }
    }

private:
    std::vector<std::string> secrets_;
};

}  // namespace qmd_test::http
