// Writes "KorvaneModuleList.db" into a directory from a JSON list of plugin
// records, with the build's database key, and leaves it checkpointed: no
// "-wal" or "-shm" file beside it.
//
//   qmd_plugin_database_writer <records.json> <directory>
//
// Each record holds the twenty record keys. "ext_info" may be given as a
// JSON object; it is stored as its compact text. A file element of its
// "file_list" may name a file in "md5_of" instead of giving "md5": the
// file's MD5 is stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/internal_log.h"
#include "base/platform_api_linux.h"
#include "base/util.h"
#include "base/text_util.h"
#include "framework/configmanager/plugin_config_cache_impl.h"
#include "service_settings.h"

namespace fs = boost::filesystem;
using boost::property_tree::ptree;
using com::pluginsystem::plugin::kPluginDatabaseFileName;
using com::pluginsystem::plugin::PluginConfigCacheImpl;

// The writer's own logging entry points: every line to standard error.
extern "C" int internal_log(int level, const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::fprintf(stderr, "[%d] %s\n", level, buffer);
    return 1;
}

int statistic_log(PluginSDKLogClass, const std::string&, const std::string&, const std::string&) {
    return 0;
}

namespace {

const char* database_key(int& length) {
    length = static_cast<int>(std::strlen(com::pluginsystem::settings::kPluginDatabaseKey));
    return com::pluginsystem::settings::kPluginDatabaseKey;
}

bool fail(const std::string& message) {
    std::fprintf(stderr, "qmd_plugin_database_writer: %s\n", message.c_str());
    return false;
}

// Streamed from a regular file only: a FIFO would hang the build, a
// device or a huge file exhaust its memory, a folder give an empty digest.
bool file_md5(const std::string& path, std::string* digest) {
    namespace base = com::pluginsystem::base;
    const int fd = base::platform::open_regular_file(path, O_RDONLY, base::kMaxDigestFileSize);
    if (fd < 0) {
        const int error = errno;
        if (error == EINVAL) return fail(path + " is not a regular file, no MD5 taken of it");
        if (error == EFBIG)
            return fail(path + " is larger than " + std::to_string(base::kMaxDigestFileSize) + " bytes");
        return fail("cannot read " + path + " for its MD5: " + std::strerror(error));
    }
    struct stat st = {};
    const bool read =
        ::fstat(fd, &st) == 0 && (st.st_size == 0 || base::get_descriptor_md5(fd, st.st_size, *digest) == 0);
    ::close(fd);
    if (!read) return fail("cannot read " + path + " for its MD5");
    return true;
}

// "ext_info" as stored text, "md5_of" replaced by the file's MD5.
bool stored_ext_info(ptree& record) {
    boost::optional<ptree&> ext = record.get_child_optional("ext_info");
    if (!ext || ext->empty()) return true;
    if (boost::optional<ptree&> files = ext->get_child_optional("file_list")) {
        for (ptree::value_type& item : *files) {
            const boost::optional<std::string> source = item.second.get_optional<std::string>("md5_of");
            if (!source) continue;
            std::string digest;
            if (!file_md5(*source, &digest)) return false;
            item.second.erase("md5_of");
            item.second.put("md5", digest);
        }
    }
    std::string text = com::pluginsystem::base::convert_ptree_to_string(*ext);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    record.put("ext_info", text);
    return true;
}

bool write(const std::string& records_file, std::string directory) {
    std::ifstream in(records_file, std::ios::binary);
    if (!in) return fail("cannot read " + records_file);
    std::ostringstream text;
    text << in.rdbuf();
    ptree list = com::pluginsystem::base::convert_string_to_ptree(text.str());
    if (list.empty()) return fail(records_file + " holds no JSON list of records");
    std::vector<ptree> records;
    for (ptree::value_type& item : list) {
        if (!item.first.empty()) return fail(records_file + " is not a JSON list");
        if (!stored_ext_info(item.second)) return false;
        records.push_back(item.second);
    }

    if (directory.empty() || directory.back() != '/') directory.push_back('/');
    boost::system::error_code ec;
    fs::create_directories(directory, ec);
    // A fresh file every time: nothing of an earlier run stays.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        fs::remove(directory + kPluginDatabaseFileName + suffix, ec);

    int length = 0;
    const char* key = database_key(length);
    PluginConfigCacheImpl database{&database_key};
    int code = database.open(directory.c_str(), std::string(key, length));
    if (code != 0) return fail("open failed with " + std::to_string(code));
    code = database.AddItems(records);
    // Closing the last connection checkpoints the journal and removes it.
    database.uninitialize();
    if (code != 0) return fail("writing the records failed with " + std::to_string(code));
    for (const char* suffix : {"-wal", "-shm"})
        if (fs::exists(directory + kPluginDatabaseFileName + suffix, ec))
            return fail(std::string("a ") + suffix + " file stayed beside the database");
    std::printf("%s%s: %zu records\n", directory.c_str(), kPluginDatabaseFileName, records.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <records.json> <directory>\n", argv[0]);
        return 2;
    }
    try {
        return write(argv[1], argv[2]) ? 0 : 1;
    } catch (const std::exception& e) {
        return fail(e.what()) ? 0 : 1;
    }
}
