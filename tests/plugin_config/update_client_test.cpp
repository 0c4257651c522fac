// The update road as the desktop client lives it: the library loaded with
// dlopen from a folder of its own (beside its KorvaneHost, the update agent
// and the test CA), its pull answered by the loopback HTTPS server with a
// new P2P plugin, the agent installing it, the records written, event 0,
// and the next service request hosting what was installed.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "base/util.h"
#include "framework/configmanager/plugin_config_cache_impl.h"
#include "plugin_system/p2p_manager.h"
#include "test_doubles/zorp2p/zorp2p_double.h"
#include "tests/support/hang_guard.h"
#include "tests/support/db_util.h"
#include "tests/support/http/test_http_server.h"
#include "tests/support/journal.h"
#include "tests/support/plugin_database.h"
#include "tests/support/plugin_records.h"
#include "tests/support/sdk_client.h"
#include "tests/support/sdk_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = boost::filesystem;
namespace http = qmd_test::http;
using boost::property_tree::ptree;
using com::pluginsystem::base::service_from_packet;
using com::pluginsystem::plugin::P2pManager;
using qmd_test::Captured;

const qmd_test::SdkExports& g_sdk = qmd_test::client_library().exports();

const char kCommon[] = R"({"app_version":"2.1.0","sys_version":"6.1","devuid":"dev","client_type":"5"})";

// https_root is pasted into the JSON unescaped, so it must hold no quote or backslash; a plain URL
// is fine.
std::string login(const std::string& https_root) {
    return R"({"uk":"4711","uid":"99","cookies":["qrts=c00kie"],"sign_key":"/wxhWiuVc/Z+UtuFPg==","qrts":"q",)"
           R"("lumacor_https_root":")" +
           https_root + R"("})";
}

// Another process holding the write lock of the database at |path| the way
// SQLite takes it (the shared range past the pending byte), until release().
class LockingProcess {
public:
    // The lock needs a process of its own, because POSIX record locks never conflict within one
    // process. The child reports one byte, 'y' or 'n', and then sleeps on hold_. If a pipe or the
    // fork fails, locked() stays false, so callers must check it.
    explicit LockingProcess(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(hold_) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            // Only async-signal-safe calls from here on.
            close(ready[0]);
            // Without this the child would keep its own write end open, its read below would never
            // see end of file, and release() would wait forever.
            close(hold_[1]);
            const int fd = open(path.c_str(), O_RDWR);
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            // SQLite's lock bytes: pending at 0x40000000, reserved next, then 510 shared ones, 1 +
            // 1 + 510 = 512 in all. A reader needs a shared lock in that range, so even opening
            // for reading meets this lock.
            lock.l_start = 0x40000000;
            lock.l_len = 512;
            // F_SETLK does not wait: a lock held elsewhere gives 'n' at once instead of hanging
            // the constructor.
            const char held = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
            if (write(ready[1], &held, 1) != 1) _exit(1);
            char ignored;
            while (read(hold_[0], &ignored, 1) > 0) {}
            // Leaving the process drops the lock; _exit skips the exit handlers and stream buffers
            // copied from the test process.
            _exit(0);
        }
        // With the parent's write end closed, a child that dies before reporting makes the read
        // below return 0 rather than block.
        close(ready[1]);
        close(hold_[0]);
        char held = 'n';
        locked_ = read(ready[0], &held, 1) == 1 && held == 'y';
        close(ready[0]);
    }
    ~LockingProcess() { release(); }
    bool locked() const { return locked_; }
    // Closing the pipe ends the child's read, and waitpid returns only once it has exited, so the
    // lock is gone when this returns. Later calls, the destructor's included, do nothing because
    // child_ is then -1.
    void release() {
        if (child_ <= 0) return;
        close(hold_[1]);
        waitpid(child_, nullptr, 0);
        child_ = -1;
    }

private:
    int hold_[2] = {-1, -1};
    pid_t child_ = -1;
    bool locked_ = false;
};

// A folder tree nobody can write, root included (the immutable attribute;
// modes suffice for another user), until destroyed. frozen() tells whether
// the file system and the process's rights allowed it.
class FrozenTree {
public:
    // The paths are collected before anything is changed. Links are left out because set_immutable
    // opens with O_NOFOLLOW and would fail on them.
    explicit FrozenTree(const std::string& root) {
        std::vector<std::string> paths{root};
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
            if (!fs::is_symlink(it->symlink_status())) paths.push_back(it->path().string());
        for (const std::string& path : paths) {
            if (!set_immutable(path, true)) break;
            frozen_.push_back(path);
        }
        // All or nothing: if one path could not be frozen, those already done are released again.
        if (frozen_.size() != paths.size()) thaw();
        const std::string probe = root + "/probe";
        // What counts is whether a file can really be created, not what the calls above returned.
        // A folder that refuses for some other reason, such as a read-only mount, is frozen too.
        const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        frozen_tree_ = fd < 0;
        if (fd >= 0) {
            close(fd);
            unlink(probe.c_str());
        }
    }
    ~FrozenTree() { thaw(); }
    bool frozen() const { return frozen_tree_; }

private:
    // Tries the immutable attribute first and falls back to the mode bits. The open flags keep it
    // from following a link or hanging on a FIFO.
    static bool set_immutable(const std::string& path, bool on) {
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            // The other attribute flags of the file are read first and written back unchanged.
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        // Mode bits do not stop root, so for root the attribute's result is final; other users go
        // on to chmod.
        if (done || geteuid() == 0) return done;
        struct stat st = {};
        if (stat(path.c_str(), &st) != 0) return false;
        const mode_t writable = S_IWUSR | S_IWGRP | S_IWOTH;
        return chmod(path.c_str(), on ? (st.st_mode & ~writable) : (st.st_mode | S_IWUSR)) == 0;
    }
    // Clearing the list makes a second call harmless: after a failed freeze both the constructor
    // and the destructor come here.
    void thaw() {
        for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) set_immutable(*it, false);
        frozen_.clear();
    }

    std::vector<std::string> frozen_;
    bool frozen_tree_ = false;
};

// Every entry below |root|: its kind, size, modification time and bytes.
std::map<std::string, std::string> tree_state(const std::string& root) {
    // Keys are paths with |root| cut off, so compare only states taken with the same spelling of
    // it: "/t/res" gives "/plugins", "/t/res/" gives "plugins". A folder's modification time also
    // betrays a file made and deleted again inside it. The root has no entry of its own, so
    // FrozenTree's probe file leaves no trace here.
    std::map<std::string, std::string> state;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        struct stat st = {};
        const std::string path = it->path().string();
        // lstat describes a link itself, so links are recorded as links and their targets are
        // never read.
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string& entry = state[path.substr(root.size())];
        entry = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) entry += " " + qmd_test::read_file(path);
    }
    return state;
}

size_t count_events(int type) {
    const std::vector<qmd_test::Event> events = Captured::get().events();
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [type](const qmd_test::Event& e) { return e.type == type; }));
}

// Each test has three folders: res_ with the built-in database and plugin, cache_ where updates
// and the user database land, and package_ from which the agent installs. The server plays the
// configuration service, and pulls_ counts the pulls it has answered.
class UpdateClientTest : public qmd_test::SdkLibraryTest {
protected:
    static void SetUpTestSuite() { open_library(QMD_UPDATE_CLIENT_LIBRARY); }

    void SetUp() override {
        SdkLibraryTest::SetUp();
        res_ = dir_.file("res") + "/";
        cache_ = dir_.file("cache") + "/";
        package_ = dir_.file("package") + "/";
        fs::create_directories(res_ + "plugins/p2p");
        fs::create_directories(package_);
        for (const char* name : {"KorvaneModuleList.db", "plugins/p2p/libzorp2p.so"})
            fs::copy_file(std::string(QMD_P2P_CLIENT_RESOURCES) + "/" + name, res_ + name);
        // The package holds the same bytes as the built-in plugin, so tests tell the two apart by
        // the path in the log, not by content.
        fs::copy_file(res_ + "plugins/p2p/libzorp2p.so", package_ + "libzorp2p.so");
        http::ServerOptions tls;
        tls.tls = true;
        server_.reset(new http::TestHttpServer(tls));
    }
    // The server outlives the base's teardown, so a late pull still meets it. It must go here and
    // not in the destructor: pulls_, which its handler uses, is declared after server_ and would
    // be destroyed first.
    void TearDown() override {
        SdkLibraryTest::TearDown();
        server_.reset();
    }

    // The first pull gets |reply|; every later one an error, so that each
    // event 0 after the first comes from a write of records.
    void serve_once(const ptree& reply) {
        // The body is captured by value because the handler runs after this function has returned.
        // The pull count is not reset here, so a test that serves a second time must set pulls_ to
        // 0 first.
        const std::string body = qmd_test::ext_info_text(reply);
        server_->set_handler([this, body](const http::RecordedRequest& request) {
            http::ScriptedReply answer;
            answer.headers.emplace_back("Content-Type", "application/json");
            // rfind with position 0 tests for a prefix. Other requests get 404 and do not use up
            // the one good reply.
            if (request.target.rfind("/rest/1.0/operation/kfg/pull?", 0) != 0) {
                answer.status = 404;
                return answer;
            }
            answer.body = pulls_++ == 0 ? body : R"({"errno":31045})";
            return answer;
        });
    }

    // Version 2 of the P2P plugin below the cache; its file's digest as the
    // entry names it, and the agent's script in the package URL.
    ptree offer(const std::string& file_md5, const std::string& agent_script) {
        // Both arguments are pasted in as they are. AppCache: stands for the cache folder here, so
        // the file ends up at cache_ + "plugins/p2p/libzorp2p.so".
        const std::string ext = R"({"exclusive_ver":"","psign":"sig","file_list":[{"dest":"AppCache:plugins/p2p/",)"
                                R"("name":"libzorp2p.so","type":"1","md5":")" +
                                file_md5 + R"(","operation":"1","entry":"1"}]})";
        ptree entry = qmd_test::update_entry(1000, 2, ext);
        entry.put("downloadurl", "file://" + package_ + "#" + agent_script);
        return entry;
    }

    // The login carries the server's address, so it must be done before the first pull. A failed
    // ASSERT leaves only this function; the calling test goes on.
    void start() {
        ASSERT_EQ(init_with(), 0);
        // Well before the first pull, one second after the start.
        ASSERT_EQ(g_sdk.set_common_param(kCommon), 0);
        ASSERT_EQ(g_sdk.login(login(server_->url("/")).c_str()), 0);
    }

    std::string package_md5() {
        std::string digest;
        EXPECT_EQ(com::pluginsystem::base::get_file_md5(package_ + "libzorp2p.so", digest), 0);
        return digest;
    }

    qmd_test::Journal agent_journal_{"QUILLON_DOUBLE_JOURNAL"};
    qmd_test::Journal kernel_journal_{zorp2p_double::kJournalVariable};
    std::unique_ptr<http::TestHttpServer> server_;
    // Atomic because the server's handler raises it while the test body may read or reset it.
    std::atomic<int> pulls_{0};
    std::string res_;
    std::string cache_;
    std::string package_;
};

}  // namespace

TEST_F(UpdateClientTest, PulledPluginIsInstalledWrittenAnnouncedAndHostedFromItsNewFiles) {
    serve_once(qmd_test::config_reply("[]", {offer(package_md5(), "")}));
    start();
    const std::string installed = cache_ + "plugins/p2p/libzorp2p.so";
    // Cleanup in the agent's journal shows that the agent has run; the record follows separately,
    // hence the polling below.
    EXPECT_TRUE(agent_journal_.wait_for_count("quillon_plugin_cleanup", 1));
    std::string bundle;
    EXPECT_TRUE(
        qmd_test::wait_until([&] { return g_sdk.get_offline_bundle_path(1000, &bundle) == 0 && bundle == installed; }));
    // The reply's event, then at least one after a write.
    EXPECT_TRUE(qmd_test::wait_until([] { return count_events(0) >= 2; }));
    EXPECT_EQ(qmd_test::read_file(installed), qmd_test::read_file(package_ + "libzorp2p.so"));

    uint64_t address = 0;
    // With equal bytes in both places, only the path in the log line shows that the installed copy
    // is hosted and not the built-in one.
    ASSERT_EQ(g_sdk.get_plugin_service(1000, &address), 0);
    EXPECT_TRUE(Captured::get().wait_for_log("PluginHostManager::create_plugin_host plugin[1000] path=" + installed));
    P2pManager* p2p = service_from_packet<P2pManager>(address);
    ASSERT_NE(p2p, nullptr);
    // The call travels through the host to the kernel double, whose journal line repeats the
    // argument "start".
    p2p->zorp2p_init("start");
    EXPECT_TRUE(kernel_journal_.wait_for_line("zorp2p_init_ex kind=10 reserved=0 config=start"))
        << "the host of the new files serves the kernel";

    // The database is read only after uninit, when the library has finished with it. The flag
    // notes that this has been done already.
    EXPECT_EQ(g_sdk.uninit(), 0);
    initialised_ = false;
    std::vector<ptree> rows;
    // Only the update is in the user database: one row, version 2. The built-in record stays in
    // the install folder's own database.
    ASSERT_EQ(qmd_test::read_plugin_database(cache_ + "resources/", &rows), 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get<std::string>("id"), "1000");
    EXPECT_EQ(rows[0].get<std::string>("ver"), "2");
}

// The two cases fail at different points. A failed install writes no record, so the built-in
// plugin loads with code 0. Wrong files are installed and recorded, and are refused with code 1
// only when the host loads them; the built-in copy does not step in.
TEST_F(UpdateClientTest, FailedInstallKeepsTheBuiltInRecordAndWrongFilesAreRefusedAtLoad) {
    struct Case {
        const char* name;
        std::string agent_script;
        bool wrong_md5;
        // Whether the update's record reaches the user database.
        bool written;
        int load_code;
        std::string line;
    };
    const Case cases[] = {
        {"the install failing", "install=4", false, false, 0,
         "PluginHostManager::create_plugin_host plugin[1000] path=" + res_ + "plugins/p2p/libzorp2p.so"},
        {"files other than the offer names", "", true, true, 1,
         "load_plugin verify file[" + cache_ + "plugins/p2p/libzorp2p.so] md5 fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts like a first run: no installed files or records, the next pull again
        // the first, and a journal in which a count of 1 means this case's agent.
        fs::remove_all(cache_);
        pulls_ = 0;
        agent_journal_.clear();
        serve_once(qmd_test::config_reply(
            "[]",
            {offer(c.wrong_md5 ? std::string("00112233445566778899aabbccddeeff") : package_md5(), c.agent_script)}));
        start();
        EXPECT_TRUE(agent_journal_.wait_for_count("quillon_plugin_cleanup", 1));
        // A failed install causes no second event 0, so that case waits for the logged error
        // instead; its 4 is the one from the script "install=4".
        if (c.written) {
            EXPECT_TRUE(qmd_test::wait_until([] { return count_events(0) >= 2; }));
        } else {
            EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::on_update_install_end error[4]"));
        }
        uint64_t address = 0;
        EXPECT_EQ(g_sdk.get_plugin_service(1000, &address), c.load_code);
        EXPECT_TRUE(Captured::get().wait_for_log(c.line));

        EXPECT_EQ(g_sdk.uninit(), 0);
        initialised_ = false;
        std::vector<ptree> rows;
        // The user database exists and opens even when nothing was written; it is then simply
        // empty.
        ASSERT_EQ(qmd_test::read_plugin_database(cache_ + "resources/", &rows), 0);
        EXPECT_EQ(rows.size(), c.written ? 1u : 0u);
        // Clearing last keeps the next case from counting this one's events or matching its log
        // lines.
        Captured::get().clear();
    }
}

// A user database that is damaged or not ours (a link included) is moved aside once and made
// anew; one that cannot be had leaves updates off for this start. Either way
// the built-in records serve and a host starts.
TEST_F(UpdateClientTest, UserDatabaseThatDoesNotOpenLeavesTheBuiltInPluginServed) {
    const std::string user_dir = cache_ + "resources/";
    const std::string file = user_dir + "KorvaneModuleList.db";
    // Forty records with 300 characters each spread over several 4096-byte pages, so there is
    // something to cut off or damage past the first page.
    auto records = [] {
        std::vector<ptree> list;
        for (int id = 1; id <= 40; ++id) list.push_back(qmd_test::make_record(id, 1, std::string(300, 'x')));
        return list;
    };
    // The size check makes sure something is really cut off. 3 * 4096 + 100 = 12388 bytes end
    // inside the fourth page; 4096 bytes leave the first page alone.
    auto keep_bytes = [&](size_t size) {
        ASSERT_EQ(qmd_test::write_plugin_database(user_dir, records()), 0);
        std::string bytes = qmd_test::read_file(file);
        ASSERT_GT(bytes.size(), size);
        qmd_test::write_file(file, bytes.substr(0, size));
    };
    // Lives outside the case's function so that the lock is still held while the library starts.
    std::unique_ptr<LockingProcess> locker;
    struct Case {
        const char* name;
        std::function<void()> make;
        bool damaged;  // moved aside and made anew; otherwise left as it is
    };
    const Case cases[] = {
        {"truncated", [&] { keep_bytes(3 * 4096 + 100); }, true},
        {"its header page only", [&] { keep_bytes(4096); }, true},
        {"not a database", [&] { qmd_test::write_file(file, std::string(8192, 'x')); }, true},
        {"another key",
         [&] {
             com::pluginsystem::plugin::PluginConfigCacheImpl other({});
             ASSERT_EQ(other.open(user_dir.c_str(), "11111111111111111111111111111111"), 0);
             other.uninitialize();
         },
         true},
        {"another schema",
         [&] {
             // The key is the right one, so only the table's unexpected columns can give this file
             // away.
             auto connection = qmd_test::open_connection(file, com::pluginsystem::settings::kPluginDatabaseKey);
             connection->execute_sql("pragma journal_mode=wal");
             ASSERT_EQ(connection->execute_sql("CREATE TABLE version(table_name TEXT, version INTEGER)"), 0);
             connection->close();
         },
         true},
        {"a damaged page",
         [&] {
             ASSERT_EQ(qmd_test::write_plugin_database(user_dir, records()), 0);
             std::string bytes = qmd_test::read_file(file);
             // Inverts the 60 bytes from 4296 to 4355, inside the second page. The first page and
             // the file's size stay as they were, so a look at the header alone would not notice.
             for (size_t i = 4096 + 200; i < 4096 + 260; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0xff);
             qmd_test::write_file(file, bytes);
         },
         true},
        {"a dangling link in its place",
         [&] { fs::create_symlink(dir_.file("elsewhere") + "/KorvaneModuleList.db", file); }, true},
        {"locked by another process",
         [&] {
             // The database itself is sound; the lock alone keeps it from opening, so it must not
             // be taken for damaged and moved.
             ASSERT_EQ(qmd_test::write_plugin_database(user_dir, records()), 0);
             locker.reset(new LockingProcess(file));
             ASSERT_TRUE(locker->locked());
         },
         false},
        {"a file where its folder should be",
         [&] {
             fs::remove_all(user_dir);
             qmd_test::write_file(cache_ + "resources", "not a folder");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache_);
        fs::create_directories(user_dir);
        fs::remove_all(dir_.file("elsewhere"));
        fs::create_directories(dir_.file("elsewhere"));
        c.make();
        // is_regular_file follows links, so a dangling link gives an empty text here, as does a
        // missing folder.
        const std::string before = fs::is_regular_file(file) ? qmd_test::read_file(file) : std::string();
        ASSERT_EQ(init_with(), 0);
        if (c.damaged) {
            EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::open_config_db[" + user_dir + "] damaged"));
        } else {
            EXPECT_TRUE(Captured::get().wait_for_log("PluginConfigManager::initialize user database[" + user_dir +
                                                     "] unavailable"));
        }

        uint64_t address = 0;
        ASSERT_EQ(g_sdk.get_plugin_service(1000, &address), 0);
        EXPECT_TRUE(Captured::get().wait_for_log("PluginHostManager::create_plugin_host plugin[1000] path=" + res_ +
                                                 "plugins/p2p/libzorp2p.so"));
        P2pManager* p2p = service_from_packet<P2pManager>(address);
        ASSERT_NE(p2p, nullptr);
        // Cleared so that the line awaited below can only come from this case's call.
        kernel_journal_.clear();
        p2p->zorp2p_init("built-in");
        EXPECT_TRUE(kernel_journal_.wait_for_line("zorp2p_init_ex kind=10 reserved=0 config=built-in"));

        EXPECT_EQ(g_sdk.uninit(), 0);
        initialised_ = false;
        // The lock is held through the whole run, uninit included, and let go before the files are
        // looked at.
        if (locker) locker->release();
        locker.reset();
        // A database created through the dangling link would have appeared in this folder, which
        // exists for that purpose.
        EXPECT_TRUE(fs::is_empty(dir_.file("elsewhere"))) << "nothing made through a link";
        if (c.damaged) {
            EXPECT_TRUE(qmd_test::read_file(file + ".corrupt") == before) << "moved aside as it was";
            EXPECT_FALSE(fs::is_symlink(file));
            std::vector<ptree> rows;
            EXPECT_EQ(qmd_test::read_plugin_database(user_dir, &rows), 0) << "made anew";
            EXPECT_TRUE(rows.empty());
        } else {
            EXPECT_FALSE(fs::exists(file + ".corrupt"));
            if (!before.empty()) {
                EXPECT_TRUE(qmd_test::read_file(file) == before) << "left as it was";
            }
        }
        Captured::get().clear();
    }
}

// The install folder is the client's and may be one it cannot write: its
// plugins are served from it as it is, and running the library changes
// nothing in it (no journal files, no new database).
TEST_F(UpdateClientTest, ReadOnlyInstallFolderServesItsPluginsAndStaysAsItWas) {
    // No slash at the end, unlike res_, since FrozenTree appends "/probe".
    const std::string res = dir_.file("res");
    bool unwritable = true;
    for (const bool updates : {false, true}) {
        SCOPED_TRACE(updates ? "updates on" : "updates off");
        fs::remove_all(cache_);
        const std::map<std::string, std::string> before = tree_state(res);
        {
            // The block ends before the comparison, so the tree is thawed by then, and also when
            // an ASSERT leaves the test early, which lets the folder be deleted.
            FrozenTree frozen(res);
            // Stays true only if the folder was unwritable in both rounds.
            unwritable = unwritable && frozen.frozen();
            ASSERT_EQ(init_with({{"enable_plugin_update", updates ? "true" : "false"}}), 0);
            uint64_t address = 0;
            ASSERT_EQ(g_sdk.get_plugin_service(1000, &address), 0);
            P2pManager* p2p = service_from_packet<P2pManager>(address);
            ASSERT_NE(p2p, nullptr);
            kernel_journal_.clear();
            p2p->zorp2p_init("read-only");
            EXPECT_TRUE(kernel_journal_.wait_for_line("zorp2p_init_ex kind=10 reserved=0 config=read-only"));
            EXPECT_EQ(g_sdk.uninit(), 0);
            initialised_ = false;
        }
        EXPECT_TRUE(tree_state(res) == before) << "the install folder changed";
        Captured::get().clear();
    }
    // Skipping comes last, so the checks above have run even where the folder could not be frozen.
    if (!unwritable) GTEST_SKIP() << "no way here to make a folder unwritable: only checked that it stays unchanged";
}

// A built-in database that is not a plain file there is not read, and
// nothing is made for it, where it is or where a link leads.
TEST_F(UpdateClientTest, BuiltInDatabaseMissingOrLinkedGivesNoRecordsAndMakesNothing) {
    const std::string file = res_ + "KorvaneModuleList.db";
    const std::string elsewhere = dir_.file("elsewhere");
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string line;
        int service_code;  // 6: no record of the plugin; 4: no built-in database open
    };
    const Case cases[] = {
        {"missing", [&] { fs::remove(file); }, "no built-in records", 6},
        {"a dangling link",
         [&] {
             fs::remove(file);
             fs::create_symlink(elsewhere + "/KorvaneModuleList.db", file);
         },
         "is a link, refused", 4},
        {"a link to a database",
         [&] {
             // The link leads to a perfectly good database, so it is the link itself that is
             // refused, not what it points to.
             fs::rename(file, elsewhere + "/KorvaneModuleList.db");
             fs::create_symlink(elsewhere + "/KorvaneModuleList.db", file);
         },
         "is a link, refused", 4},
    };
    const std::string original = qmd_test::read_file(file);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        // The previous case may have left a link here. remove takes away the link itself; writing
        // without it would go through the link into the other folder.
        fs::remove(file);
        qmd_test::write_file(file, original);
        c.make();
        // Both states are taken after make(), so the case's own changes belong to the baseline and
        // only the library's would show.
        const std::map<std::string, std::string> res_before = tree_state(res_);
        const std::map<std::string, std::string> elsewhere_before = tree_state(elsewhere);
        // With updates off no pulled record can stand in for the built-in one, so the service code
        // depends on the built-in database alone.
        ASSERT_EQ(init_with({{"enable_plugin_update", "false"}}), 0);
        EXPECT_TRUE(
            Captured::get().wait_for_log("PluginConfigManager::open_default_config_db[" + res_ + "] " + c.line));
        uint64_t address = 0;
        EXPECT_EQ(g_sdk.get_plugin_service(1000, &address), c.service_code);
        EXPECT_EQ(g_sdk.uninit(), 0);
        initialised_ = false;
        EXPECT_TRUE(tree_state(res_) == res_before) << "the install folder changed";
        EXPECT_TRUE(tree_state(elsewhere) == elsewhere_before) << "something made through the link";
        Captured::get().clear();
    }
}
