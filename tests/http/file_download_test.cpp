// Downloads to a file: the downloading name, resuming by range, commits
// and roll-backs.
#include <boost/filesystem.hpp>

#include "base/http_curl_define.h"
#include "tests/http/support/transfer_fixture.h"
#include "tests/support/temp_dir.h"

namespace qmd_test::http {
namespace {

namespace fs = boost::filesystem;
using qh::HttpTask_Failed;
using qh::HttpTask_Succeed;

// Fixture for downloads that end in a file. Tests script the server's reply, seed path or its
// ".downloading" sibling with bytes, run fetch, then compare the completion codes with what is
// left on disk. Both names matter: the checks cover the final file's bytes and whether the
// temporary name was cleared.
class FileDownloadTest : public TransferTest {
protected:
    // The base set-up runs first; path is then built from dir, so a test can use it only after
    // this has run.
    void SetUp() override {
        TransferTest::SetUp();
        path = dir.file("file.bin");
    }

    static bool exists(const std::string& file) { return fs::exists(file); }

    // Runs one download command through the base class's run and returns its completion.
    // range_start is the count of bytes already stored at path, with 0 meaning a fresh start;
    // keep_partial decides whether a failed transfer leaves a file under the final name.
    Completion fetch(const std::string& url, int64_t range_start, bool keep_partial) {
        return run(boost::make_shared<qh::AddTransTaskDownloadToFileCmd>(
            next_cookie(), url, "", std::vector<std::string>{}, range_start, path, keep_partial));
    }

    qmd_test::TempDir dir{"qmd-http"};
    std::string path;
    // Offsets and cut points in the tests lie inside these 300000 bytes, and the hand-written
    // Content-Range below repeats this size, so change them together.
    const std::string resource = pattern_bytes(300000);
};

TEST_F(FileDownloadTest, FreshAndResumed) {
    server.set_handler([this](const RecordedRequest& request) { return range_reply(resource, request); });
    const Completion fresh = fetch(server.url("/file"), 0, false);
    EXPECT_EQ(HttpTask_Succeed, fresh.result);
    EXPECT_FALSE(fresh.has_body_block);
    EXPECT_EQ(resource, read_file(path));
    EXPECT_FALSE(exists(path + ".downloading"));
    // Offset 0 must send a plain request, without a Range header.
    EXPECT_FALSE(server.requests().back().has_header("Range"));

    // A stale downloading file is emptied by a fresh start.
    write_file(path + ".downloading", "stale bytes");
    // The first download left identical bytes here; unless they are removed, the comparison below
    // could pass on the old file.
    fs::remove(path);
    EXPECT_EQ(HttpTask_Succeed, fetch(server.url("/file"), 0, false).result);
    EXPECT_EQ(resource, read_file(path));

    // The stored file is 120023 bytes: 120000 good ones and 23 of garbage. Resuming must write
    // from the offset, not the end of the file, or the result would be 300023 bytes instead of
    // 300000.
    write_file(path, resource.substr(0, 120000) + "garbage past the offset");
    const Completion resumed = fetch(server.url("/file"), 120000, false);
    EXPECT_EQ(HttpTask_Succeed, resumed.result);
    EXPECT_EQ(206, resumed.http_code);
    EXPECT_EQ("bytes=120000-", server.requests().back().header("Range"));
    EXPECT_EQ(resource, read_file(path));
    EXPECT_FALSE(exists(path + ".downloading"));
}

TEST_F(FileDownloadTest, ResumeAnsweredWithTheWholeResourceStartsOver) {
    // Ignores the requested range and sends the full body with status 200. Adding it after the
    // 1000 stored bytes would give 301000, so the download has to restart from zero.
    server.set_handler([this](const RecordedRequest&) {
        ScriptedReply reply;
        reply.body = resource;
        return reply;
    });
    write_file(path, resource.substr(0, 1000));
    const Completion done = fetch(server.url("/file"), 1000, false);
    EXPECT_EQ(HttpTask_Succeed, done.result);
    EXPECT_EQ(200, done.http_code);
    EXPECT_EQ(resource, read_file(path));
}

TEST_F(FileDownloadTest, PartialReplyAtAnotherOffsetFails) {
    server.set_handler([this](const RecordedRequest&) {
        ScriptedReply reply;
        reply.status = 206;
        // The request asks for bytes from 5000 but the reply starts at 0; storing it at the offset
        // would corrupt the file.
        reply.headers.emplace_back("Content-Range", "bytes 0-299999/300000");
        reply.body = resource;
        return reply;
    });
    write_file(path, resource.substr(0, 5000));
    const Completion done = fetch(server.url("/file"), 5000, true);
    EXPECT_EQ(HttpTask_Failed, done.result);
    EXPECT_EQ(qh::HttpLocal_Write_File_Fail, done.local_code);
    // libcurl reports this code when a callback does not accept the data it is handed, so the
    // local refusal also ends the transfer.
    EXPECT_EQ(CURLE_WRITE_ERROR, done.network_code);
    // Kept partial: the stored prefix is back under its name, untouched.
    EXPECT_EQ(resource.substr(0, 5000), read_file(path));
}

TEST_F(FileDownloadTest, StoredFileShorterThanTheOffsetIsRefused) {
    server.set_handler([this](const RecordedRequest& request) { return range_reply(resource, request); });
    for (bool keep_partial : {false, true}) {
        // Five bytes cannot satisfy an offset of 100. Both files are rewritten on each pass, and
        // both must survive unchanged whatever keep_partial says.
        write_file(path, "short");
        write_file(path + ".downloading", "someone else's bytes");
        const Completion done = fetch(server.url("/file"), 100, keep_partial);
        EXPECT_EQ(HttpTask_Failed, done.result) << keep_partial;
        EXPECT_EQ(qh::HttpLocal_Open_File_Fail, done.local_code) << keep_partial;
        EXPECT_EQ("short", read_file(path)) << keep_partial;
        EXPECT_EQ("someone else's bytes", read_file(path + ".downloading")) << keep_partial;
    }
    EXPECT_FALSE(lines_with("open file fail").empty());
}

TEST_F(FileDownloadTest, FailuresWithAndWithoutKeepPartial) {
    server.set_handler([this](const RecordedRequest& request) {
        ScriptedReply reply;
        if (request.target == "/missing") {
            reply.status = 404;
            reply.body = "no such file";
        } else {
            reply.body = resource;
            // Cutting the 300000-byte body at 100000 makes libcurl report CURLE_PARTIAL_FILE.
            reply.truncate_at = 100000;
        }
        return reply;
    });
    // A 404 completes at network level, so its code is 0 although the task fails. Its text goes to
    // the in-memory body, not the file, which is why keep_partial then leaves an empty file.
    struct Case {
        const char* target;
        bool keep_partial;
        int network_code;
        bool final_exists;
        std::string final_bytes;
        std::string memory_body;
    } cases[] = {
        {"/cut", false, CURLE_PARTIAL_FILE, false, "", ""},
        {"/cut", true, CURLE_PARTIAL_FILE, true, resource.substr(0, 100000), ""},
        {"/missing", false, 0, false, "", "no such file"},
        {"/missing", true, 0, true, "", "no such file"},
    };
    for (const Case& c : cases) {
        boost::system::error_code ec;
        // A kept file from one case would break the next one that expects none.
        fs::remove(path, ec);
        const Completion done = fetch(server.url(c.target), 0, c.keep_partial);
        EXPECT_EQ(HttpTask_Failed, done.result) << c.target << c.keep_partial;
        EXPECT_EQ(c.network_code, done.network_code) << c.target << c.keep_partial;
        EXPECT_EQ(c.final_exists, exists(path)) << c.target << c.keep_partial;
        if (c.final_exists) {
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 100000 bytes.
            EXPECT_TRUE(c.final_bytes == read_file(path)) << c.target << c.keep_partial;
        }
        EXPECT_EQ(c.memory_body, done.body) << c.target << c.keep_partial;
        EXPECT_FALSE(exists(path + ".downloading")) << c.target << c.keep_partial;
    }
}

// Drives File directly. The blocks share path and depend on their order: the first leaves "final",
// the second turns it into "replaced", and the third resumes that.
TEST_F(FileDownloadTest, FileOperations) {
    using File = qh::AddTransTaskDownloadToFileCmd::File;
    {
        File file;
        write_file(path, "final");
        ASSERT_EQ(0, file.open(path, 0));
        // Opening twice is refused with 1, yet the first open stays usable, as the following write
        // shows.
        EXPECT_EQ(1, file.open(path, 0));
        EXPECT_EQ(0, file.write("new", 3));
        // With false, an existing final file is kept and the new bytes go to a numbered name; the
        // next block passes true to overwrite it.
        EXPECT_EQ(0, file.commit(false));
        EXPECT_EQ("final", read_file(path));
        EXPECT_EQ("new", read_file(dir.file("file(1).bin")));
    }
    {
        File file;
        ASSERT_EQ(0, file.open(path, 0));
        EXPECT_EQ(0, file.write("replaced", 8));
        EXPECT_EQ(0, file.commit(true));
        EXPECT_EQ("replaced", read_file(path));
    }
    {
        File file;
        // Offset 4 fits within the 8 stored bytes of "replaced", so the open is accepted.
        ASSERT_EQ(0, file.open(path, 4));
        EXPECT_FALSE(exists(path)) << "the final file moves back to the downloading name";
        EXPECT_EQ(0, file.rollback());
        EXPECT_FALSE(exists(path + ".downloading"));
        // Rolling back again, with nothing left to undo, still returns 0.
        EXPECT_EQ(0, file.rollback());
    }
    // Without an open, write and seek return 1, while close is harmless and returns 0.
    File closed;
    EXPECT_EQ(1, closed.write("x", 1));
    EXPECT_EQ(1, closed.seek(0));
    EXPECT_EQ(0, closed.close());
}

}  // namespace
}  // namespace qmd_test::http
