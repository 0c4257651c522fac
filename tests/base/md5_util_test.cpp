/*
 * Compares md5() with fixed digests, one test for each row of the table at the end. A row holds a
 * name that labels the test, the input text and the expected result, which for a digest is 32
 * lowercase hex digits.
 */
#include "base/md5_util.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using com::pluginsystem::base::md5;

struct DigestCase {
    const char* name;
    std::string text;
    std::string digest;
};

void PrintTo(const DigestCase& c, std::ostream* os) {
    *os << c.name;
}

class Md5Test : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Md5Test, KnownVectors) {
    EXPECT_EQ(md5(GetParam().text), GetParam().digest);
}

// The NulByte row gives the length 1 explicitly. Built from "\0" alone, the string would end at
// the zero byte and be empty, and the row would no longer test a text that contains one.
INSTANTIATE_TEST_SUITE_P(Cases, Md5Test,
                         ::testing::Values(DigestCase{"Empty", "", ""},  // an empty text, not the digest of no bytes
                                           DigestCase{"OneLetter", "a", "0cc175b9c0f1b6a831c399e269772661"},
                                           DigestCase{"ThreeLetters", "abc", "900150983cd24fb0d6963f7d28e17f72"},
                                           DigestCase{"Words", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                                           DigestCase{"Sentence", "The quick brown fox jumps over the lazy dog",
                                                      "9e107d9d372bb6826bd81d3542a419d6"},
                                           DigestCase{"NulByte", std::string("\0", 1),
                                                      "93b885adfe0da089cdf634904fd59f71"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
