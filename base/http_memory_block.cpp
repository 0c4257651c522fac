#include "base/http_memory_block.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "platform/base/sanitizers.h"

namespace com::pluginsystem::base::http {

namespace {
constexpr const char* kSource = "base/http_memory_block";

// Under AddressSanitizer blocks stay on its heap, where an overrun of a
// block's last page is still caught.
#ifdef QMD_ADDRESS_SANITIZER
constexpr bool kBlocksOnTheHeap = true;
#else
constexpr bool kBlocksOnTheHeap = false;
#endif

char* allocate(size_t size) {
    if (kBlocksOnTheHeap) return static_cast<char*>(std::malloc(size));
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : static_cast<char*>(pages);
}

void release(char* start, size_t size) {
    if (kBlocksOnTheHeap) {
        std::free(start);
    } else {
        munmap(start, size);
    }
}
}  // namespace

HttpMemoryBlock::HttpMemoryBlock() = default;

HttpMemoryBlock::~HttpMemoryBlock() {
    if (_start) release(_start, static_cast<size_t>(_end - _start));
}

int HttpMemoryBlock::init_capacity(unsigned size) {
    if (_start) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_State;
    }
    // Pages of its own, not the heap: a pooled block outlives many transfers,
    // and kept among libcurl's per-transfer download buffers it splits the
    // room they are freed into, so they spill onto the heap's top, which
    // free() hands back to the kernel and the next transfers fault in again.
    char* buffer = size > 0 ? allocate(size) : nullptr;
    if (!buffer) {
        internal_log(PluginSDKLog_Error, "HttpMemoryBlock::init_capacity alloc fail(%s) %u bytes",
                     std::strerror(ENOMEM), size);
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Null_Pointer;
    }
    _start = _read = _write = buffer;
    _end = buffer + size;
    return PluginSDK_Succeed;
}

int HttpMemoryBlock::reset() {
    if (!_start) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    _read = _write = _start;
    return PluginSDK_Succeed;
}

#define QMD_BLOCK_GETTER(name, field)       \
    int HttpMemoryBlock::name(char** out) { \
        if (!out) {                         \
            assert_fail(kSource, __LINE__); \
            return PluginSDK_Error_Param;   \
        }                                   \
        *out = field;                       \
        return PluginSDK_Succeed;           \
    }
QMD_BLOCK_GETTER(get_buffer, _start)
QMD_BLOCK_GETTER(get_read_pos, _read)
QMD_BLOCK_GETTER(get_write_pos, _write)
QMD_BLOCK_GETTER(get_end, _end)
#undef QMD_BLOCK_GETTER

int HttpMemoryBlock::set_read_pos(char* position) {
    if (!position || position < _start || position > _end || position > _write) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    _read = position;
    return PluginSDK_Succeed;
}

int HttpMemoryBlock::set_write_pos(char* position) {
    if (!position || position < _start || position > _end || position < _read) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    _write = position;
    return PluginSDK_Succeed;
}

int HttpMemoryBlock::get_data_size(unsigned* out) {
    if (!out || _write < _read) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    *out = static_cast<unsigned>(_write - _read);
    return PluginSDK_Succeed;
}

int HttpMemoryBlock::get_capacity(unsigned* out) {
    if (!out) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    if (_end < _start) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Failed;
    }
    *out = static_cast<unsigned>(_end - _start);
    return PluginSDK_Succeed;
}

}  // namespace com::pluginsystem::base::http
