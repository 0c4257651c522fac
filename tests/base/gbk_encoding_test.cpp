// Runs under a GBK locale generated into the build tree; LOCPATH points this
// process, and only it, at that folder.
#include <clocale>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/platform_api_linux.h"
#include "base/text_util.h"

namespace {

using namespace com::pluginsystem::base;

const std::string kChineseUtf8 = "\xe4\xb8\xad\xe6\x96\x87\xe6\xb5\x8b\xe8\xaf\x95";  // four characters
const std::string kChineseGbk = "\xd6\xd0\xce\xc4\xb2\xe2\xca\xd4";

class GbkEncodingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("LOCPATH", QMD_TEST_LOCALE_DIR, 1);
        locale_set_ = setlocale(LC_ALL, "zh_CN.GBK") != nullptr;
    }
    static void TearDownTestSuite() { setlocale(LC_ALL, "C"); }
    void SetUp() override { ASSERT_TRUE(locale_set_) << "locale zh_CN.GBK not found in " << QMD_TEST_LOCALE_DIR; }
    static inline bool locale_set_ = false;
};

TEST_F(GbkEncodingTest, SystemSetIsGbk) {
    EXPECT_EQ(platform::get_system_encoding(), "GBK");
}

TEST_F(GbkEncodingTest, ChineseTextRoundTrips) {
    const std::string gbk = convert_to_system_encoding(kChineseUtf8);
    EXPECT_EQ(gbk, kChineseGbk);
    EXPECT_EQ(convert_from_system_encoding(gbk), kChineseUtf8);
    EXPECT_EQ(convert_to_system_encoding("ascii"), "ascii");
}

TEST_F(GbkEncodingTest, UnconvertibleInputIsLeftOut) {
    // An emoji has no GBK form; 0xFF begins no GBK character.
    EXPECT_EQ(convert_to_system_encoding("a\xf0\x9f\x98\x80"
                                         "b"),
              "ab");
    EXPECT_EQ(convert_from_system_encoding("a\xff"
                                           "\xd6\xd0"),
              "a"
              "\xe4\xb8\xad");
}

}  // namespace
