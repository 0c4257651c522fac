// What this process holds, for the tests and soaks that look for leaks:
// descriptors by kind, threads by name, child processes, resident memory.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/sanitizers.h"

namespace qmd_test {

// The whole of a small /proc file, false when it cannot be read. Never
// throws: a stream's read of a process that has just exited fails with
// ESRCH, which the standard library's file buffer turns into an exception.
inline bool read_proc_file(const std::string& path, std::string* text) {
    text->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) text->append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return got == 0;
}

// The value of a "Name:   value" line of a /proc status text, 0 without it.
inline long proc_status_value(const std::string& status, const char* name) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
    return 0;
}

// This process's descriptors by kind ("socket", "pipe", "anon_inode:..."
// or the file's path), with their counts; transient ones left out.
inline std::map<std::string, int> descriptor_kinds() {
    std::map<std::string, int> kinds;
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
            char target[512] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(path.c_str(), target, sizeof(target) - 1) <= 0) continue;
            std::string kind = target;
            // The C library's allocator reads this briefly, on any thread,
            // when it shrinks a thread's heap: never held, often seen.
            if (kind == "/proc/sys/vm/overcommit_memory") continue;
            if (kind.rfind("socket:", 0) == 0) kind = "socket";
            if (kind.rfind("pipe:", 0) == 0) kind = "pipe";
            ++kinds[kind];
        }
        closedir(dir);
    }
    return kinds;
}

// The names whose counts differ: "name a -> b; ...".
inline std::string count_changes(const std::map<std::string, int>& before, const std::map<std::string, int>& after,
                                 const char* what) {
    std::map<std::string, int> names = before;
    for (const auto& name : after) names[name.first];
    std::string out;
    for (const auto& name : names) {
        const auto b = before.find(name.first), a = after.find(name.first);
        const int nb = b == before.end() ? 0 : b->second, na = a == after.end() ? 0 : a->second;
        if (nb != na)
            out += std::string("; ") + what + " \"" + name.first + "\" " + std::to_string(nb) + " -> " +
                   std::to_string(na);
    }
    return out;
}

// Thread names of this process, with their counts.
inline std::map<std::string, int> thread_names() {
    std::map<std::string, int> names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::string name;
            // A thread that ended meanwhile is not counted.
            if (!read_proc_file(std::string("/proc/self/task/") + entry->d_name + "/comm", &name)) continue;
            if (!name.empty() && name.back() == '\n') name.pop_back();
            ++names[name];
        }
        closedir(dir);
    }
    return names;
}

// The processes whose parent is this one (zombies included: an unreaped
// child is a leak too).
inline std::vector<int> child_pids(const char* name = nullptr) {
    std::vector<int> pids;
    const int self = static_cast<int>(getpid());
    DIR* dir = opendir("/proc");
    if (!dir) return pids;
    while (dirent* entry = readdir(dir)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string text;
        if (!read_proc_file(std::string("/proc/") + entry->d_name + "/stat", &text)) continue;
        // "pid (comm) state ppid ...": the name may hold blanks and brackets.
        const size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent != self) continue;
        if (name && text.substr(open + 1, close - open - 1) != std::string(name).substr(0, 15)) continue;
        pids.push_back(pid);
    }
    closedir(dir);
    return pids;
}

// The state letter and the parent of a process, from /proc/<pid>/stat
// (the name may hold spaces and parentheses: the fields follow the last ')').
inline bool proc_stat(int pid, char* state, int* parent) {
    std::string stat;
    if (!read_proc_file("/proc/" + std::to_string(pid) + "/stat", &stat)) return false;
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return false;
    std::istringstream fields(stat.substr(name_end + 1));
    return static_cast<bool>(fields >> *state >> *parent);
}

// Ended: gone, or a zombie nobody has reaped yet (an orphan waits for the
// system's reaper, which may never come).
inline bool process_ended(int pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0) return true;
    char state = 0;
    int parent = 0;
    return proc_stat(pid, &state, &parent) && state == 'Z';
}

// The members of process group `pgid` that have not ended (see
// process_ended): the system lists processes, not groups.
inline std::vector<int> live_group_members(int pgid) {
    std::vector<int> live;
    DIR* dir = opendir("/proc");
    if (!dir) return live;
    while (dirent* entry = readdir(dir)) {
        const int pid = std::atoi(entry->d_name);
        std::string stat;
        if (pid <= 0 || !read_proc_file(std::string("/proc/") + entry->d_name + "/stat", &stat)) continue;
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream fields(stat.substr(name_end + 1));
        char state = 0;
        int parent = 0, group = 0;
        if (fields >> state >> parent >> group && group == pgid && state != 'Z' && state != 'X') live.push_back(pid);
    }
    closedir(dir);
    return live;
}

// `handler` for `sig` while it lives, then the disposition it found.
class ScopedSignalDisposition {
public:
    ScopedSignalDisposition(int sig, void (*handler)(int)) : sig_(sig) {
        struct sigaction wanted {};
        wanted.sa_handler = handler;
        set_ = ::sigaction(sig, &wanted, &previous_) == 0;
    }
    ~ScopedSignalDisposition() {
        if (set_) ::sigaction(sig_, &previous_, nullptr);
    }
    ScopedSignalDisposition(const ScopedSignalDisposition&) = delete;
    ScopedSignalDisposition& operator=(const ScopedSignalDisposition&) = delete;
    bool set() const { return set_; }

private:
    int sig_;
    struct sigaction previous_ {};
    bool set_ = false;
};

inline long rss_kib() {
    std::string status;
    read_proc_file("/proc/self/status", &status);
    return proc_status_value(status, "VmRSS:");
}

// ThreadSanitizer maps several bytes of shadow for every byte the program
// touches (the test servers' copies of a body included): resident sizes
// there say nothing about the program's own.
#if defined(QMD_THREAD_SANITIZER)
constexpr bool kRssIsTheProgramsOwn = false;
#else
constexpr bool kRssIsTheProgramsOwn = true;
#endif

// The peak resident size, since the start or the last reset_peak_rss.
inline long peak_rss_kib() {
    std::string status;
    read_proc_file("/proc/self/status", &status);
    return proc_status_value(status, "VmHWM:");
}

// The peak starts again from the present size; false where the kernel
// refuses (the peak then counts from the start, which only hides growth).
inline bool reset_peak_rss() {
    const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, "5", 1) == 1;
    close(fd);
    return written;
}

// How far the peak rose over the present size while |work| ran.
template <class Work>
long peak_growth_kib(Work work) {
    reset_peak_rss();
    const long before = rss_kib();
    work();
    return peak_rss_kib() - before;
}

#if defined(QMD_ADDRESS_SANITIZER) || defined(QMD_THREAD_SANITIZER)
// The sanitizers' allocator interface; not every compiler ships its header.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* pointer);
}

namespace heap_count {
inline std::atomic<long long>& live() {
    static std::atomic<long long> bytes{0};
    return bytes;
}
inline std::atomic<long long>& peak() {
    static std::atomic<long long> bytes{0};
    return bytes;
}
inline void on_malloc(const volatile void*, size_t size) {
    const long long now = live() += static_cast<long long>(size);
    long long seen = peak().load();
    while (now > seen && !peak().compare_exchange_weak(seen, now)) {}
}
inline void on_free(const volatile void* pointer) {
    if (pointer) live() -= static_cast<long long>(__sanitizer_get_allocated_size(pointer));
}
}  // namespace heap_count
#endif

// How far the live heap rose over its present size while |work| ran. In a
// plain build: the growth of the peak resident size. A sanitizer's
// allocator keeps freed blocks a while, and ThreadSanitizer maps shadow
// besides, so there the allocator's hooks count the bytes of live blocks.
template <class Work>
long peak_heap_growth_kib(Work work) {
#if defined(QMD_ADDRESS_SANITIZER) || defined(QMD_THREAD_SANITIZER)
    static const bool counting =
        __sanitizer_install_malloc_and_free_hooks(&heap_count::on_malloc, &heap_count::on_free) != 0;
    if (counting) {
        const long long before = heap_count::live().load();
        heap_count::peak() = before;
        work();
        return static_cast<long>((heap_count::peak().load() - before) / 1024);
    }
#endif
    return peak_growth_kib(work);
}

struct Holdings {
    size_t descriptors = 0;
    size_t sockets = 0;
    std::map<std::string, int> descriptor_kinds;
    std::map<std::string, int> threads;
    size_t children = 0;
    long rss_kib = 0;

    static Holdings now() {
        Holdings held;
        held.descriptor_kinds = qmd_test::descriptor_kinds();
        for (const auto& kind : held.descriptor_kinds) held.descriptors += static_cast<size_t>(kind.second);
        const auto sockets = held.descriptor_kinds.find("socket");
        held.sockets = sockets == held.descriptor_kinds.end() ? 0 : static_cast<size_t>(sockets->second);
        held.threads = thread_names();
        held.children = child_pids().size();
        held.rss_kib = qmd_test::rss_kib();
        return held;
    }
    int thread_count() const {
        int total = 0;
        for (const auto& name : threads) total += name.second;
        return total;
    }
    // Equal descriptor, thread and child counts; sockets left out where a
    // connection cache keeps a varying number open by design.
    bool same_counts(const Holdings& other, bool with_sockets = true) const {
        const bool same_descriptors = with_sockets ? descriptors == other.descriptors
                                                   : descriptors - sockets == other.descriptors - other.sockets;
        return same_descriptors && threads == other.threads && children == other.children;
    }
};

// "descriptors 12 -> 12, threads 9 -> 9, ..." and the thread names that differ.
inline std::string compare(const Holdings& before, const Holdings& after) {
    std::ostringstream out;
    out << "descriptors " << before.descriptors << " -> " << after.descriptors << " (sockets " << before.sockets
        << " -> " << after.sockets << "), threads " << before.thread_count() << " -> " << after.thread_count()
        << ", children " << before.children << " -> " << after.children << ", RSS " << before.rss_kib << " KiB -> "
        << after.rss_kib << " KiB (" << (after.rss_kib - before.rss_kib >= 0 ? "+" : "")
        << after.rss_kib - before.rss_kib << " KiB)";
    out << count_changes(before.threads, after.threads, "thread");
    out << count_changes(before.descriptor_kinds, after.descriptor_kinds, "descriptor");
    return out.str();
}

// p-th percentile (0..100) of |values|, in their unit; 0 for none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p / 100.0 * (values.size() - 1) + 0.5));
    return values[index];
}

}  // namespace qmd_test
