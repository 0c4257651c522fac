// The gzip reader over bodies in memory.
#include <gtest/gtest.h>

#include "base/http_gzip.h"
#include "tests/support/http/test_http_server.h"

namespace {

using com::pluginsystem::base::http::gunzip_body;
using com::pluginsystem::base::http::GzipStatus;
using com::pluginsystem::base::http::inflate_body;
using qmd_test::http::deflate_data;
using qmd_test::http::gzip_member;
using qmd_test::http::pattern_bytes;

// Feeds bodies held in memory to the gzip and deflate readers and checks the status and the bytes
// they write. Most bodies sit in tables of cases that check_reader runs against whichever reader
// it is given; streams cut in half are checked apart, because only a prefix of the text can be
// expected from them. The small helper here damages a finished gzip member to make one of those
// bodies.
std::string corrupt_crc(std::string member) {
    // A gzip member ends in four bytes of CRC-32 and four of length, so the eighth byte from the
    // end is the first of the CRC. The member must be at least 8 bytes long.
    member[member.size() - 8] ^= 0x55;
    return member;
}

struct ReaderCase {
    const char* what;
    std::string body;
    size_t cap;
    GzipStatus status;
    std::string expected;
};

template <class Reader, size_t N>
void check_reader(Reader reader, const ReaderCase (&cases)[N]) {
    for (const ReaderCase& c : cases) {
        // The reader has to replace what the string held, also when it answers TooLarge, where the
        // tables expect an empty result.
        std::string out = "stale";
        EXPECT_EQ(c.status, reader(reinterpret_cast<const unsigned char*>(c.body.data()), c.body.size(), c.cap, out))
            << c.what;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing bodies of 100000 bytes; the
        // size is shown instead.
        EXPECT_TRUE(out == c.expected) << c.what << ": " << out.size() << " bytes";
    }
}

TEST(GzipReader, Bodies) {
    const std::string text = pattern_bytes(100000);
    const std::string member = gzip_member(text);
    std::string bad_method = member;
    // Byte 2 of a gzip header is the compression method, and 8 (deflate) is the one defined.
    bad_method[2] = 7;
    std::string reserved_flag = member;
    // Byte 3 holds the header flags, of which the top three bits, 0x20 among them, are reserved.
    reserved_flag[3] = 0x20;
    // The cap counts output bytes and is inclusive: the text of 100000 passes at 100000 and fails
    // at 99999. Bytes passed through unchanged count too, so 50 fail at 49.
    const ReaderCase cases[] = {
        {"single member", member, 1 << 20, GzipStatus::Ok, text},
        {"name and comment skipped", gzip_member("hello", true), 1 << 20, GzipStatus::Ok, "hello"},
        {"two members", gzip_member("first ") + gzip_member("second"), 1 << 20, GzipStatus::Ok, "first second"},
        {"corrupt crc keeps the member", corrupt_crc(gzip_member("abc")) + gzip_member("def"), 1 << 20, GzipStatus::Ok,
         "abc"},
        {"bytes after the last member", gzip_member("abc") + "tail", 1 << 20, GzipStatus::Ok, "abctail"},
        {"not gzip", "plain text", 1 << 20, GzipStatus::Ok, "plain text"},
        {"0x1F then another byte",
         std::string("\x1f\x8a"
                     "rest"),
         1 << 20, GzipStatus::Ok,
         "\x1f\x8a"
         "rest"},
        {"lone 0x1F", std::string("\x1f"), 1 << 20, GzipStatus::Ok, "\x1f"},
        {"empty", "", 1 << 20, GzipStatus::Ok, ""},
        {"method other than 8", bad_method, 1 << 20, GzipStatus::Ok, ""},
        {"reserved flag", reserved_flag, 1 << 20, GzipStatus::Ok, ""},
        {"header cut", member.substr(0, 6), 1 << 20, GzipStatus::Ok, ""},
        {"over the cap", member, 99999, GzipStatus::TooLarge, ""},
        {"exactly the cap", member, 100000, GzipStatus::Ok, text},
        {"pass-through over the cap", std::string(50, 'x'), 49, GzipStatus::TooLarge, ""},
    };
    check_reader(gunzip_body, cases);
}

TEST(GzipReader, TruncatedStreamGivesThePrefix) {
    const std::string text = pattern_bytes(300000);
    const std::string member = gzip_member(text);
    std::string out;
    ASSERT_EQ(GzipStatus::Ok,
              gunzip_body(reinterpret_cast<const unsigned char*>(member.data()), member.size() / 2, 1 << 20, out));
    // Without this an empty result would pass the prefix check below.
    EXPECT_GT(out.size(), 0u);
    EXPECT_LT(out.size(), text.size());
    EXPECT_EQ(text.substr(0, out.size()), out);
}

// "deflate" comes as a zlib stream or as raw deflate data; a damaged stream
// gives what inflated before the damage.
TEST(DeflateReader, ZlibAndRawStreams) {
    const std::string text = pattern_bytes(100000);
    const std::string zlib = deflate_data(text, true);
    // Unlike the gzip reader, this one does not pass foreign bytes through: "plain text" gives an
    // empty result, still with Ok.
    const ReaderCase cases[] = {
        {"zlib stream", zlib, 1 << 20, GzipStatus::Ok, text},
        {"raw deflate", deflate_data(text, false), 1 << 20, GzipStatus::Ok, text},
        {"empty text", deflate_data("", true), 1 << 20, GzipStatus::Ok, ""},
        {"exactly the cap", zlib, 100000, GzipStatus::Ok, text},
        {"over the cap", zlib, 99999, GzipStatus::TooLarge, ""},
        {"not deflate", "plain text", 1 << 20, GzipStatus::Ok, ""},
        {"empty", "", 1 << 20, GzipStatus::Ok, ""},
    };
    check_reader(inflate_body, cases);
    std::string out;
    ASSERT_EQ(GzipStatus::Ok,
              inflate_body(reinterpret_cast<const unsigned char*>(zlib.data()), zlib.size() / 2, 1 << 20, out));
    EXPECT_GT(out.size(), 0u);
    EXPECT_EQ(text.substr(0, out.size()), out);
}

}  // namespace
