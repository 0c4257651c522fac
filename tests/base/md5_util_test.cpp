#include "base/md5_util.h"

#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace {

namespace fs = boost::filesystem;
using com::pluginsystem::base::get_file_md5;
using com::pluginsystem::base::md5;

struct DigestCase {
    const char* name;
    std::string text;
    std::string digest;
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class Md5Test : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Md5Test, KnownVectors) { EXPECT_EQ(md5(GetParam().text), GetParam().digest); }

INSTANTIATE_TEST_SUITE_P(Cases, Md5Test,
                         ::testing::Values(DigestCase{"Empty", "", ""},  // an empty text, not the digest of no bytes
                                           DigestCase{"OneLetter", "a", "0cc175b9c0f1b6a831c399e269772661"},
                                           DigestCase{"ThreeLetters", "abc", "900150983cd24fb0d6963f7d28e17f72"},
                                           DigestCase{"Words", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                                           DigestCase{"Sentence", "The quick brown fox jumps over the lazy dog",
                                                      "9e107d9d372bb6826bd81d3542a419d6"},
                                           DigestCase{"NulByte", std::string("\0", 1), "93b885adfe0da089cdf634904fd59f71"}),
                         [](const auto& info) { return std::string(info.param.name); });

class FileMd5Test : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fs::unique_path("qmd-md5-%%%%-%%%%");
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    fs::path dir_;
};

TEST_F(FileMd5Test, FileSpanningSeveralChunksMatchesTheTextDigest) {
    std::string content;
    for (int i = 0; i < 20000; ++i) content.push_back(static_cast<char>(i * 7));
    std::string digest;
    EXPECT_EQ(get_file_md5(write("big", content), digest), 0);
    EXPECT_EQ(digest, md5(content));
}

TEST_F(FileMd5Test, EmptyFileSucceedsWithoutADigest) {
    std::string digest = "unchanged";
    EXPECT_EQ(get_file_md5(write("empty", ""), digest), 0);
    EXPECT_EQ(digest, "unchanged");
}

TEST_F(FileMd5Test, UnreadablePathsFail) {
    for (const std::string& path : {(dir_ / "missing").string(), dir_.string(), std::string()}) {
        std::string digest = "unchanged";
        EXPECT_EQ(get_file_md5(path, digest), 1) << path;
        EXPECT_EQ(digest, "unchanged");
    }
}

}  // namespace
