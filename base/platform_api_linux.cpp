#include "base/platform_api_linux.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/locale/encoding_utf.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/library_manager.h"

namespace com::pluginsystem::base::platform {

namespace {

const char* const kSourceFile = "source/pluginsystem/base/platform_api_linux";
constexpr size_t kFdSetBytes = 1024 / 8;

// The directory part of `file` with its trailing "/", or "" when `file` has
// no "/" after its first character.
std::string directory_of(const std::string& file) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::string();
    return file.substr(0, slash + 1);
}

// The real path of the file of the module holding this code. The main
// program's loader entry has no name (the loader would report argv[0]), so
// it is taken from /proc instead.
std::string current_module_file() {
    Dl_info info;
    struct link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&current_module_file), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0) {
        return std::string();
    }
    const char* name = (map && map->l_name && map->l_name[0]) ? map->l_name : nullptr;
    char resolved[PATH_MAX];
    if (!name) {
        // The kernel's link is already the canonical path: one call where
        // realpath would read a link per component. A replaced program's
        // link names no file.
        const ssize_t length = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
        if (length > 0 && resolved[0] == '/') {
            const std::string path(resolved, static_cast<size_t>(length));
            if (!boost::algorithm::ends_with(path, " (deleted)")) return path;
        }
        name = info.dli_fname;
    }
    if (!name || !name[0]) return std::string();
    if (realpath(name, resolved)) return resolved;
    return name;
}

// The text of `length` units at `text`; a null text or a negative length
// is invalid input and throws.
template <class Char>
std::basic_string<Char> counted_text(const Char* text, int length) {
    if (length == 0) return std::basic_string<Char>();
    if (!text || length < 0) throw std::invalid_argument("invalid text or length");
    return std::basic_string<Char>(text, static_cast<size_t>(length));
}

}  // namespace

void sleep(int milliseconds) {
    if (milliseconds < 0) return;
    struct timespec duration;
    duration.tv_sec = milliseconds / 1000;
    duration.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    nanosleep(&duration, nullptr);
}

int64_t get_tick_count() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void* memory_copy(void* destination, unsigned int destination_size, const void* source, unsigned int source_size) {
    const unsigned int count = destination_size < source_size ? destination_size : source_size;
    if (count > 0) memmove(destination, source, count);
    return destination;
}

char get_local_path_seperator() {
    return '/';
}

void fd_zero(fd_set* set) {
    if (set) memset(set, 0, kFdSetBytes);
}

bool fd_is_set(fd_set* set) {
    if (!set) return false;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(set);
    for (size_t i = 0; i < kFdSetBytes; ++i) {
        if (bytes[i]) return true;
    }
    return false;
}

std::string get_file_version(std::string /*path*/) {
    return std::string();
}

std::string get_system_version() {
    return std::string();
}

bool verify_signature(const std::string& /*file*/, const std::string& /*signature*/, std::string& /*output*/) {
    return true;
}

bool is_process_running(int pid) {
    // kill() reads 0 and negative values as process groups (-1: every
    // process), which would report a process that does not exist.
    return pid > 0 && kill(pid, 0) == 0;
}

int get_plugin_config_param() {
    return 105;
}

std::string get_plugin_config_key() {
    return std::string("linux_plugin_config");
}

void* open_library(std::string path) {
    if (path.empty()) return nullptr;
    // Never unmapped by dlclose: a plugin's own threads may outlive its handle.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NODELETE);
    if (!handle) internal_log(PluginSDKLog_Error, "open_library failed[%s]", path.c_str());
    return handle;
}

void close_library(void* handle) {
    if (handle) dlclose(handle);
}

void* get_library_func_addr(void* handle, std::string name) {
    if (!handle || name.empty()) return nullptr;
    return dlsym(handle, name.c_str());
}

std::string wstring_to_utf8string(const std::wstring& text) {
    return boost::locale::conv::utf_to_utf<char>(text, boost::locale::conv::skip);
}

std::string wstring_to_utf8string(const wchar_t* text, int length) {
    return wstring_to_utf8string(counted_text(text, length));
}

std::wstring utf8string_to_wstring(const std::string& text) {
    return boost::locale::conv::utf_to_utf<wchar_t>(text, boost::locale::conv::skip);
}

std::wstring utf8string_to_wstring(const char* text, int length) {
    return utf8string_to_wstring(counted_text(text, length));
}

std::string get_current_library_path() {
    // Resolved once: a module loaded through a relative path must not move
    // when the process later changes its current directory. Never destroyed:
    // a host may start while a client's exit destroys static objects.
    static const std::string* const directory = [] {
        const std::string found = directory_of(current_module_file());
        return new std::string(found.empty() ? std::string("./") : found);
    }();
    return *directory;
}

std::string get_res_file_path() {
    std::string path = get_current_library_path();
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) path += "resources/";
    if (path.empty()) path = "./resources/";
    return path;
}

int register_library() {
    const std::string path = get_current_library_path() + "libquillon.so";
    boost::shared_ptr<qmd::LibraryManager> manager = get_library_manager();
    if (!manager) {
        assert_fail(kSourceFile, 138);
        return 1;
    }
    manager->register_library(Library_Id_Quillon, path);
    return 0;
}

std::string get_system_encoding() {
    const char* codeset = nl_langinfo(CODESET);
    if (!codeset) return std::string();
    std::string name(codeset);
    for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return name;
}

namespace {

// Resolve the module directory while the loading directory still holds.
[[maybe_unused]] const bool g_module_directory_resolved = !get_current_library_path().empty();

}  // namespace

int open_regular_file(const std::string& path, int flags, int64_t max_size) {
    // Looked at before the open: opening a FIFO or a device may block or act.
    struct stat before = {};
    const bool no_follow = (flags & O_NOFOLLOW) != 0;
    if ((no_follow ? ::lstat(path.c_str(), &before) : ::stat(path.c_str(), &before)) == 0) {
        if (!S_ISREG(before.st_mode)) {
            errno = S_ISLNK(before.st_mode) ? ELOOP : EINVAL;
            return -1;
        }
    } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
        return -1;
    }
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // What was opened, should the path have changed meanwhile.
    struct stat opened = {};
    int error = 0;
    if (::fstat(fd, &opened) != 0) {
        error = errno;
    } else if (!S_ISREG(opened.st_mode)) {
        error = EINVAL;
    } else if (max_size >= 0 && opened.st_size > max_size) {
        error = EFBIG;
    }
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool read_regular_file(const std::string& path, int64_t max_size, std::string* bytes) {
    bytes->clear();
    const int fd = open_regular_file(path, O_RDONLY, max_size);
    if (fd < 0) return false;
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        // A file that grew past the bound since it was opened.
        if (max_size >= 0 && static_cast<int64_t>(bytes->size() + got) > max_size) {
            ok = false;
            break;
        }
        bytes->append(chunk, static_cast<size_t>(got));
    }
    ::close(fd);
    if (!ok) bytes->clear();
    return ok;
}

}  // namespace com::pluginsystem::base::platform
