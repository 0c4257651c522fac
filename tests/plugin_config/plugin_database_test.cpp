// The plugin database file by file: opening, writing and reading records,
// and what a damaged, foreign or busy file gives.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "framework/configmanager/plugin_config_cache_impl.h"
#include "service_settings.h"
#include "base/md5_util.h"
#include "tests/support/db_util.h"
#include "tests/support/hang_guard.h"
#include "tests/support/internal_log_capture.h"
#include "tests/support/plugin_database.h"
#include "tests/support/plugin_records.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;
using com::pluginsystem::plugin::kPluginDatabaseCorrupt;
using com::pluginsystem::plugin::plugin_record_keys;
using com::pluginsystem::plugin::PluginConfigCacheImpl;
using qmd_test::make_record;
using qmd_test::read_file;
using qmd_test::write_file;

// A string with static lifetime: the key providers below hand out its c_str(), and that pointer
// has to stay valid after the provider has returned.
const std::string kKey = com::pluginsystem::settings::kPluginDatabaseKey;

// googletest builds a new fixture object for each test, so every test starts with its own folder,
// no database file and a key call count of zero.
class PluginDatabaseTest : public testing::Test {
protected:
    void SetUp() override {
        // Emptied first, so that a log_contains check cannot be met by a line which an earlier
        // test in the same process left behind.
        qmd_test::clear_log();
        // The trailing slash matters: path_ is formed by plain concatenation, and the same string
        // is what the tests pass to open() and delete_db().
        dir_ = dir_holder_.file("db") + "/";
        fs::create_directories(dir_);
        path_ = dir_ + "KorvaneModuleList.db";
    }

    // A database object whose key provider counts its calls.
    std::unique_ptr<PluginConfigCacheImpl> make() {
        // The lambda captures the fixture by pointer, so a database made here must not outlive the
        // test that made it; the tests keep it in a local unique_ptr.
        return std::make_unique<PluginConfigCacheImpl>([this](int& length) {
            ++key_calls_;
            length = static_cast<int>(kKey.size());
            return kKey.c_str();
        });
    }

    // The 300 bytes go into ext_info and give the file some bulk: 40 records carry 12,000 bytes in
    // that field alone, which the damaged page test needs to get a file of several pages.
    std::vector<ptree> records(int count, int ver = 1) {
        std::vector<ptree> list;
        for (int id = 1; id <= count; ++id) list.push_back(make_record(id, ver, std::string(300, 'x')));
        return list;
    }

    // A file holding |count| records with ids 1.., closed and checkpointed.
    void write_records(int count) {
        // A failing ASSERT_ leaves this helper and not the test that called it; the test is marked
        // as failed but runs on.
        auto database = make();
        ASSERT_EQ(database->open(dir_.c_str(), kKey), 0);
        ASSERT_EQ(database->AddItems(records(count)), 0);
        // Needed before a test reads the file's bytes: read_file(path_) sees the main file and not
        // rows still waiting in the "-wal" file next to it.
        database->uninitialize();
    }

    // Uses EXPECT_ because an ASSERT_ cannot stand in a function that returns a value. The list
    // comes back on failure too, so callers that expect an error can also check that nothing was
    // filled in.
    std::vector<ptree> read_all(PluginConfigCacheImpl& database, int expected_code = 0) {
        std::vector<ptree> list;
        EXPECT_EQ(database.query_items(&list), expected_code);
        return list;
    }

    qmd_test::TempDir dir_holder_;
    std::string dir_;
    std::string path_;
    // Shared by all databases that make() builds within one test.
    int key_calls_ = 0;
};

}  // namespace

// Runs in three steps: open a new file and look at it from outside, change the version row by
// hand, then open the file again and see that the change survived.
TEST_F(PluginDatabaseTest, FreshFileGetsBothTablesOnceAndOnePooledConnection) {
    auto database = make();
    ASSERT_EQ(database->open(dir_.c_str(), kKey), 0);
    EXPECT_EQ(database->idle_count(), 1u);
    // open() received the key as an argument, so the provider has not been asked yet.
    EXPECT_EQ(key_calls_, 0) << "the opening connection is the pooled one; its key is derived once";
    EXPECT_TRUE(qmd_test::log_contains("pragma journal_mode plugin_list cost"));
    database->uninitialize();

    // A plain connection, independent of the class under test, shows what is really stored in the
    // file.
    auto connection = qmd_test::open_connection(path_, kKey);
    // Joining both columns checks name and version in one comparison: "plugin_list" and 1 give
    // "plugin_list1".
    EXPECT_EQ(qmd_test::query_text(connection->get_db_handle(), "SELECT table_name || version FROM version"),
              "plugin_list1");
    // SQLite records WAL mode in the file itself, so a new connection reports it without having
    // set it.
    EXPECT_EQ(qmd_test::query_text(connection->get_db_handle(), "PRAGMA journal_mode"), "wal");
    // A marker the schema text would trip over if it ran again.
    ASSERT_EQ(connection->execute_sql("UPDATE version SET version = 7"), 0);
    connection->close();

    auto again = make();
    ASSERT_EQ(again->open(dir_.c_str(), kKey), 0);
    again->uninitialize();
    connection = qmd_test::open_connection(path_, kKey);
    // Still 7 and not 1: the second open found the tables and left the version row alone.
    EXPECT_EQ(qmd_test::query_text(connection->get_db_handle(), "SELECT version FROM version"), "7");
}

TEST_F(PluginDatabaseTest, ForeignFilesFailWithThreeAndStayAsTheyWere) {
    write_records(3);
    // Kept in memory because each case overwrites the file; the first two cases put these same
    // bytes back and differ from a good open just in the key.
    const std::string written = read_file(path_);
    struct Case {
        const char* name;
        std::string bytes;
        std::string key;
    };
    const Case cases[] = {
        {"wrong key", written, "00000000000000000000000000000000"},
        {"no key", written, ""},
        {"random bytes", std::string(8192, '\x5a'), kKey},
    };
    for (const Case& c : cases) {
        // Rewritten for each case, so no case depends on what the previous open did to the file.
        write_file(path_, c.bytes);
        auto database = make();
        EXPECT_EQ(database->open(dir_.c_str(), c.key), 3) << c.name;
        EXPECT_EQ(read_file(path_), c.bytes) << c.name;
        // Journal mode is set on a new database, so a "-wal" file here would mean that open() went
        // on working on a file it could not read.
        EXPECT_FALSE(fs::exists(path_ + "-wal")) << c.name;
        // A failed open leaves the object closed: a query answers 3, the same code as after
        // uninitialize(), and adds no rows.
        EXPECT_EQ(read_all(*database, 3).size(), 0u) << c.name << ": not open";
    }
}

TEST_F(PluginDatabaseTest, DamagedPageGivesSixteenAndTheFileStays) {
    write_records(40);
    std::string bytes = read_file(path_);
    // Guarantees that the second 4096-byte page exists before it is changed. The loop below flips
    // the 60 bytes from offset 4296 to 4355, and XOR with 0xff changes each of them whatever its
    // value was.
    ASSERT_GT(bytes.size(), 4u * 4096);
    // Page 2 holds the table's first rows; its encrypted bytes no longer
    // match their authentication code.
    for (size_t i = 4096 + 200; i < 4096 + 260; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0xff);
    write_file(path_, bytes);
    auto database = make();
    // The first page is intact and the key is right, so the result differs from the 3 that a wrong
    // key or a foreign file gives. Callers can tell damage apart from a file that is not theirs.
    EXPECT_EQ(database->open(dir_.c_str(), kKey), kPluginDatabaseCorrupt);
    // open() reports damage but does not act on it; setting the file aside is the separate step
    // move_aside_damaged().
    EXPECT_EQ(read_file(path_), bytes);
    EXPECT_EQ(database->idle_count(), 0u);
}

TEST_F(PluginDatabaseTest, NullDirectoryIsAParameterError) {
    auto database = make();
    EXPECT_EQ(database->open(nullptr, kKey), 6);
    // The expected text stops at the opening parenthesis, so whatever the log prints after it may
    // change without breaking the test.
    EXPECT_TRUE(qmd_test::log_contains("ASSERT FAIL @ framework/configmanager/plugin_config_cache_impl("));
}

TEST_F(PluginDatabaseTest, LockedFileFailsWithThreeWithoutMovingAnything) {
    write_records(2);
    // A connection that keeps the file to itself: the WAL index in its own memory.
    auto holder = qmd_test::open_connection(path_, kKey);
    ASSERT_EQ(holder->execute_sql("PRAGMA locking_mode=EXCLUSIVE"), 0);
    // The empty transaction takes the exclusive lock, and because of the locking mode above COMMIT
    // does not give it back. Without this line the file would still be free for others.
    ASSERT_EQ(holder->execute_sql("BEGIN EXCLUSIVE; COMMIT;"), 0);
    auto database = make();
    EXPECT_EQ(database->open(dir_.c_str(), kKey), 3);
    EXPECT_TRUE(fs::exists(path_));
    holder->close();
    // The same object is used again on purpose: a failed open must leave it in a state from which
    // a later open works.
    EXPECT_EQ(database->open(dir_.c_str(), kKey), 0) << "once the lock is gone";
    EXPECT_EQ(read_all(*database).size(), 2u);
}

TEST_F(PluginDatabaseTest, RecordsComeBackAscendingWithAllTwentyKeys) {
    auto database = make();
    ASSERT_EQ(database->open(dir_.c_str(), kKey), 0);
    EXPECT_EQ(read_all(*database).size(), 0u) << "an empty table";
    // Inserted as 1004, 3, 1000 and expected back as 3, 1000, 1004. The order is numeric: compared
    // as text, "1000" would come before "3".
    std::vector<ptree> list = {make_record(1004, 3, "{}"), make_record(3, 1, "{}"), make_record(1000, 2, "{}")};
    // Larger than 4294967295, the greatest value 32 bits can hold, so a narrowing on the way in or
    // out would change it. The record has id 1004 and therefore comes back as read[2].
    list[0].put("start_time", "5000000000");
    // One ASCII letter followed by a three-byte UTF-8 character, which has to survive both
    // directions byte for byte.
    list[0].put("tag", "t\xe4\xb8\xad");
    ASSERT_EQ(database->AddItems(list), 0);

    const std::vector<ptree> read = read_all(*database);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].get<std::string>("id"), "3");
    EXPECT_EQ(read[1].get<std::string>("id"), "1000");
    EXPECT_EQ(read[2].get<std::string>("id"), "1004");
    std::vector<std::string> keys;
    for (const auto& child : read[2]) keys.push_back(child.first);
    // Compares vectors, so the order of the keys counts as well as their presence.
    EXPECT_EQ(keys, plugin_record_keys());
    EXPECT_EQ(read[2].get<std::string>("start_time"), "5000000000") << "64-bit";
    EXPECT_EQ(read[2].get<std::string>("tag"), "t\xe4\xb8\xad");
    EXPECT_EQ(read[2].get<std::string>("ver"), "3");
}

TEST_F(PluginDatabaseTest, NullTextColumnsReadAsEmpty) {
    auto database = make();
    ASSERT_EQ(database->open(dir_.c_str(), kKey), 0);
    database->uninitialize();
    auto connection = qmd_test::open_connection(path_, kKey);
    // Goes around AddItems(), which refuses a record that lacks a key, because a row with NULL
    // columns cannot be made through it by leaving keys out.
    ASSERT_EQ(connection->execute_sql("INSERT INTO plugin_list(id, state, type, plugin_ver) VALUES(9, 1, 1, 4)"), 0);
    connection->close();
    ASSERT_EQ(database->open(dir_.c_str(), kKey), 0);
    const std::vector<ptree> read = read_all(*database);
    ASSERT_EQ(read.size(), 1u);
    // The default "absent" separates the two outcomes: a key that is missing would give "absent",
    // a NULL column read as empty text gives "".
    EXPECT_EQ(read[0].get<std::string>("ext_info", "absent"), "");
    EXPECT_EQ(read[0].get<std::string>("md5", "absent"), "");
}

TEST_F(PluginDatabaseTest, WritingReplacesByIdAndDeletingRemoves) {
    auto database = make();
    ASSERT_EQ(database->open(dir_.c_str(), kKey), 0);
    ASSERT_EQ(database->AddItems(records(3, 1)), 0);
    // Same id as an existing row, so the table stays at three rows and row 2 changes from version
    // 1 to 9. It is read[1] because rows come back by ascending id.
    ASSERT_EQ(database->AddItems({make_record(2, 9, "later")}), 0);
    std::vector<ptree> read = read_all(*database);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[1].get<std::string>("ver"), "9");
    EXPECT_EQ(read[1].get<std::string>("ext_info"), "later");

    // An empty list is a parameter error (6), whereas ids that match no row count as success.
    EXPECT_EQ(database->delete_items({}), 6);
    EXPECT_EQ(database->delete_items({77, 78}), 0) << "ids without a row";
    EXPECT_EQ(database->delete_items({1, 3}), 0);
    read = read_all(*database);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].get<std::string>("id"), "2");
}

TEST_F(PluginDatabaseTest, ARecordLackingAKeyWritesNothingOfItsBatch) {
    auto database = make();
    ASSERT_EQ(database->open(dir_.c_str(), kKey), 0);
    ASSERT_EQ(database->AddItems({make_record(1, 1, "kept")}), 0);
    // The batch has ids 1 to 3 at version 5 and just the last one is broken. Id 1 exists already
    // at version 1, so a batch written in part would show up as a changed version or as an extra
    // row 2.
    std::vector<ptree> batch = records(3, 5);
    batch[2].erase("tag");
    EXPECT_EQ(database->AddItems(batch), 3);
    EXPECT_EQ(database->AddItems({}), 6);
    ptree not_a_number = make_record(4, 1, "");
    not_a_number.put("ver", "many");
    // The sound record 5 stands before the broken one, so it too has to be taken back when "ver"
    // turns out not to be a number.
    EXPECT_EQ(database->AddItems({make_record(5, 1, ""), not_a_number}), 3);

    const std::vector<ptree> read = read_all(*database);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].get<std::string>("ver"), "1");
    EXPECT_EQ(read[0].get<std::string>("ext_info"), "kept");
}

TEST_F(PluginDatabaseTest, EveryOperationAfterUninitializeFailsWithThree) {
    auto database = make();
    ASSERT_EQ(database->open(dir_.c_str(), kKey), 0);
    database->uninitialize();
    EXPECT_EQ(read_all(*database, 3).size(), 0u);
    // Called with a non-empty list, as is delete_items() below, because an empty one is answered
    // with 6 on an open database and would not show the closed state.
    EXPECT_EQ(database->AddItems(records(1)), 3);
    EXPECT_EQ(database->delete_items({1}), 3);
    EXPECT_EQ(database->idle_count(), 0u);
}

TEST_F(PluginDatabaseTest, DeleteDbRemovesOnlyTheFile) {
    write_records(1);
    EXPECT_EQ(PluginConfigCacheImpl::delete_db(nullptr), 6);
    EXPECT_EQ(PluginConfigCacheImpl::delete_db(dir_.c_str()), 0);
    EXPECT_FALSE(fs::exists(path_));
    // A second delete finds no file and reports 3, so deleting is not silently repeatable.
    EXPECT_EQ(PluginConfigCacheImpl::delete_db(dir_.c_str()), 3);
    EXPECT_TRUE(qmd_test::log_contains("PluginConfigCacheImpl::delete_db file[" + path_ + "] not exist"));
}

TEST_F(PluginDatabaseTest, MovingADamagedSetAsideTakesItsJournalsAndReplacesAnOlderSet) {
    // The short texts are markers, not databases: they show afterwards which file ended up under
    // which name.
    for (const char* suffix : {".corrupt", ".corrupt-wal", ".corrupt-shm"}) write_file(path_ + suffix, "older");
    write_file(path_, "db");
    write_file(path_ + "-wal", "wal");
    EXPECT_EQ(PluginConfigCacheImpl::move_aside_damaged(dir_), 0);
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(fs::exists(path_ + "-wal"));
    EXPECT_EQ(read_file(path_ + ".corrupt"), "db");
    EXPECT_EQ(read_file(path_ + ".corrupt-wal"), "wal");
    // The new set has no "-shm" file that could overwrite the old one, so the old one must be
    // removed explicitly. SQLite pairs journals with a database by name, and a leftover would be
    // taken as belonging to the new file.
    EXPECT_FALSE(fs::exists(path_ + ".corrupt-shm")) << "no stale journal joins the new set";
}

// The writer tool's output, as the build made it for the tests.
TEST(PluginDatabaseWriterTest, OutputOpensWithTheBuildKeyOnlyAndHasNoJournalFiles) {
    const std::string path = std::string(QMD_TOOL_DATABASE_DIR) + "/KorvaneModuleList.db";
    ASSERT_TRUE(fs::exists(path));
    // Checked before any connection is opened, since opening a database in WAL mode may itself
    // create these files.
    EXPECT_FALSE(fs::exists(path + "-wal"));
    EXPECT_FALSE(fs::exists(path + "-shm"));
    // Works on a copy, so the connections below cannot alter the build's output, which other tests
    // read too.
    qmd_test::TempDir copy;
    const std::string copied = copy.file("KorvaneModuleList.db");
    fs::copy_file(path, copied);

    int rc = 0;
    auto keyed = qmd_test::open_connection(copied, kKey);
    EXPECT_GE(std::stoi(qmd_test::query_text(keyed->get_db_handle(), "SELECT count(*) FROM plugin_list", &rc)), 1);
    EXPECT_EQ(rc, SQLITE_ROW);
    keyed->close();
    auto plain = qmd_test::open_connection(copied, "");
    // SQLite reads no page while merely opening a file, so the missing key shows at the first
    // statement that needs one.
    qmd_test::query_text(plain->get_db_handle(), "SELECT count(*) FROM plugin_list", &rc);
    EXPECT_EQ(rc, SQLITE_NOTADB);
}

// The built-in database as the library reads it: only read, so that an
// install folder nobody may write serves as well, and left as it was.
TEST(PluginDatabaseReadOnlyTest, WriterOutputReadsWithoutAnythingMadeBesideIt) {
    qmd_test::TempDir copy;
    // A subfolder of its own, so the listing at the end contains nothing but what the database
    // left there.
    const std::string dir = copy.file("res") + "/";
    fs::create_directories(dir);
    fs::copy_file(std::string(QMD_TOOL_DATABASE_DIR) + "/KorvaneModuleList.db", dir + "KorvaneModuleList.db");
    const std::string before = read_file(dir + "KorvaneModuleList.db");
    {
        // The last argument, true, selects reading without writing: open() and query_items() work
        // as usual while AddItems() is refused with 3. The block ends the object's life before the
        // folder is inspected.
        PluginConfigCacheImpl database(
            [](int& length) {
                length = static_cast<int>(kKey.size());
                return kKey.c_str();
            },
            true);
        ASSERT_EQ(database.open(dir.c_str(), kKey), 0);
        std::vector<ptree> rows;
        ASSERT_EQ(database.query_items(&rows), 0);
        EXPECT_EQ(rows.size(), 2u);
        EXPECT_EQ(database.AddItems({make_record(7, 1, "x")}), 3) << "only read";
        database.uninitialize();
    }
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir), end; it != end; ++it) names.push_back(it->path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"KorvaneModuleList.db"});
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary files into the test
    // output.
    EXPECT_TRUE(read_file(dir + "KorvaneModuleList.db") == before);
}

// Runs the writer on |records| into |dir|: its exit status (-1 when it did
// not end within the hang guard, then killed) and what it wrote to stderr.
int run_writer(const std::string& records, const std::string& dir, std::string* errors) {
    // Lies beside the output folder and not in it, so that this helper does not create or fill the
    // folder the writer is given.
    const std::string error_file = dir + ".stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // dup2 does not copy the close-on-exec flag: descriptor 2 stays open in the writer while
        // fd itself is closed by exec. _exit leaves the child without running the exit handlers it
        // inherited from the test process.
        if (fd < 0 || dup2(fd, 2) < 0) _exit(127);
        execl(QMD_PLUGIN_DATABASE_WRITER, QMD_PLUGIN_DATABASE_WRITER, records.c_str(), dir.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    // WNOHANG makes each poll return at once with 0 while the child still runs; the status is
    // filled in when waitpid returns its pid.
    const bool ended = qmd_test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        // Blocks until the killed child is reaped, so that no zombie stays behind.
        waitpid(pid, &status, 0);
    }
    *errors = read_file(error_file);
    // A writer that died from a signal also gives -1, not just one that ran out of time.
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "md5_of" is streamed from a regular file only: anything else is refused
// with a message and a failing exit, at once, and no database is written.
TEST(PluginDatabaseWriterTest, DigestSourceThatIsNotARegularFileIsRefused) {
    qmd_test::TempDir dir;
    const std::string fifo = dir.file("a.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string plain = dir.file("plain.so");
    write_file(plain, std::string(20000, 'p'));
    const std::string to_zero = dir.file("zero.so");
    fs::create_symlink("/dev/zero", to_zero);
    struct Case {
        const char* name;
        std::string source;
        std::string message;  // empty: written, with the file's digest
    };
    // A FIFO without a writer blocks whoever opens it for reading, and /dev/zero has no end, so a
    // tool that simply read its source would hang on these. The link case shows that the target's
    // type decides, not the link's.
    const Case cases[] = {
        {"a regular file", plain, ""},
        {"a FIFO", fifo, "is not a regular file"},
        {"a device", "/dev/zero", "is not a regular file"},
        {"a link to a device", to_zero, "is not a regular file"},
        {"a folder", dir.path(), "is not a regular file"},
        {"missing", dir.file("missing.so"), "cannot read"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new output folder per case, so a database written by the first case cannot be mistaken
        // for one written by a refused case.
        const std::string out = dir.file("out" + std::to_string(++n));
        const std::string records = dir.file("records" + std::to_string(n) + ".json");
        write_file(records, R"([{"id":1000,"state":1,"type":2,"ver":1,"crash_count":0,"start_time":0,"end_time":0,)"
                            R"("mtime":0,"size":0,"md5":"","sys_version_list":"","app_version_list":"","down_url":"",)"
                            R"("tag":"","info":"","ext_info":{"file_list":[{"dest":"Resource:plugins/p2p/",)"
                            R"("name":"libzorp2p.so","md5_of":")" +
                                c.source +
                                R"(","entry":1}]},"app_version_max":"","app_version_min":"",)"
                                R"("sys_version_max":"","sys_version_min":""}])");
        std::string errors;
        const int status = run_writer(records, out, &errors);
        if (c.message.empty()) {
            EXPECT_EQ(status, 0) << errors;
            std::vector<ptree> rows;
            ASSERT_EQ(qmd_test::read_plugin_database(out + "/", &rows), 0);
            ASSERT_EQ(rows.size(), 1u);
            // The writer has to put the digest of the source's content into ext_info, so the value
            // computed here must appear in that text.
            EXPECT_NE(rows[0].get<std::string>("ext_info").find(com::pluginsystem::base::md5(read_file(plain))),
                      std::string::npos);
        } else {
            EXPECT_NE(status, 0) << "refused, not hanging (-1) nor taken";
            EXPECT_NE(status, -1) << "ended at once";
            EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
            EXPECT_FALSE(fs::exists(out + "/KorvaneModuleList.db"));
        }
    }
}
