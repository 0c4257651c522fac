// This program sits in a folder without resources/cacert.pem: https fails
// closed, plain http still works.
#include <boost/filesystem.hpp>

#include "base/http_curl_define.h"
#include "base/platform_api_linux.h"
#include "tests/http/support/transfer_fixture.h"

namespace qmd_test::http {
namespace {

TEST_F(TransferTest, HttpsWithoutTheBundleFailsClosed) {
    ASSERT_FALSE(boost::filesystem::exists(com::pluginsystem::base::platform::get_res_file_path() + "cacert.pem"));
    const Completion refused = get(tls_server.url("/bytes/10"));
    EXPECT_EQ(qh::HttpTask_Failed, refused.result);
    EXPECT_EQ(CURLE_SSL_CACERT_BADFILE, refused.network_code);
    EXPECT_TRUE(tls_server.requests().empty());
    EXPECT_EQ(qh::HttpTask_Succeed, get(server.url("/bytes/10")).result);
}

}  // namespace
}  // namespace qmd_test::http
