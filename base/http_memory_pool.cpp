/*
 * Hands out memory blocks and reuses them, keeping each listed block either in use or free. A
 * request is rounded to a capacity class and served from the free list, then from dropped blocks
 * of that class, and last by a new allocation. Users need not return a block: a use count of 1 on
 * the in-use list shows that they let it go. Each list has its own lock; where both are needed,
 * the in-use lock is taken first.
 */
#include "base/http_memory_pool.h"

#include <limits>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "base/assert_line.h"
#include "base/platform_api_linux.h"

namespace com::pluginsystem::base::http {

namespace {
constexpr const char* kSource = "base/http_memory_pool";
}

HttpMemoryPool::HttpMemoryPool() = default;
HttpMemoryPool::~HttpMemoryPool() = default;

int HttpMemoryPool::get_block(unsigned size, boost::shared_ptr<HttpMemoryBlock>& out) {
    if (size == 0) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    unsigned capacity_class = kMinCapacity;
    if (size > kMinCapacity) {
        // Rounds up to the next KiB: 20000 becomes 20480. The 64-bit sum keeps sizes near the top
        // of unsigned from wrapping to a tiny class.
        const uint64_t rounded = (static_cast<uint64_t>(size) + kGranularity - 1) / kGranularity * kGranularity;
        if (rounded > std::numeric_limits<unsigned>::max()) {
            assert_fail(kSource, __LINE__);
            return PluginSDK_Error_Failed;
        }
        capacity_class = static_cast<unsigned>(rounded);
    }

    boost::shared_ptr<HttpMemoryBlock> block;
    // Blocks of the class that their users have dropped without reporting
    // (a body handed on and let go) are taken back before a new one is made.
    if (!take_free_block(capacity_class, block) && (release(capacity_class), !take_free_block(capacity_class, block))) {
        {
            boost::lock_guard<boost::recursive_mutex> lock(_in_use_lock);
            // Reached only when nothing could be reused, so the cap limits new blocks, not reuse.
            // On this failure out is left untouched.
            if (_in_use.count(capacity_class) >= kMaxInUsePerCapacity) return PluginSDK_Error_Failed;
        }
        block = boost::make_shared<HttpMemoryBlock>();
        block->init_capacity(capacity_class);
    }
    out = block;

    unsigned capacity = 0;
    block->get_capacity(&capacity);
    if (capacity < size) {
        // Storage could not be had: the caller finds no buffer in it.
        assert_fail(kSource, __LINE__);
        return PluginSDK_Succeed;
    }
    boost::lock_guard<boost::recursive_mutex> lock(_in_use_lock);
    // Listed under the real capacity, which may exceed the class asked for. The local pointer and
    // out already share the block, so a concurrent release does not take it for a dropped one.
    _in_use.emplace(capacity, block);
    return PluginSDK_Succeed;
}

bool HttpMemoryPool::take_free_block(unsigned capacity_class, boost::shared_ptr<HttpMemoryBlock>& out) {
    boost::lock_guard<boost::recursive_mutex> lock(_free_lock);
    // Finds the smallest free block that fits. If that one is over the reuse limit, the others are
    // too: class 16384 accepts at most 49152.
    FreeList::iterator entry = _free.lower_bound(capacity_class);
    if (entry == _free.end()) return false;
    unsigned capacity = 0;
    entry->second.second->get_capacity(&capacity);
    if (capacity != entry->first) {
        assert_fail(kSource, __LINE__);
        return false;
    }
    // A much larger block stays for a request of its own size.
    if (static_cast<uint64_t>(capacity) > static_cast<uint64_t>(capacity_class) * kReuseFactor) return false;
    out = entry->second.second;
    _free.erase(entry);
    return true;
}

void HttpMemoryPool::move_to_free(InUseList::iterator entry, int64_t now) {
    boost::lock_guard<boost::recursive_mutex> lock(_free_lock);
    // Rewinds both positions, so the next user finds the block empty; the old bytes are not wiped.
    entry->second->reset();
    _free.emplace(entry->first, std::make_pair(now, entry->second));
}

int HttpMemoryPool::release(unsigned capacity) {
    boost::lock_guard<boost::recursive_mutex> lock(_in_use_lock);
    const int64_t now = platform::get_tick_count();
    std::pair<InUseList::iterator, InUseList::iterator> range = _in_use.equal_range(capacity);
    for (InUseList::iterator it = range.first; it != range.second;) {
        // The count cannot rise again through the pool, which hands out only free or new blocks.
        // Only entries of exactly this capacity are looked at; recycle covers the rest.
        if (it->second.use_count() == 1) {
            move_to_free(it, now);
            it = _in_use.erase(it);
        } else {
            ++it;
        }
    }
    return PluginSDK_Succeed;
}

// Idle time counts from the move to the free list, not from when the user let go, so a block
// dropped long ago starts its wait at this sweep.
int HttpMemoryPool::recycle(int max_idle_ms, int* freed_bytes, int* kept_bytes) {
    if (max_idle_ms < 1 || !freed_bytes || !kept_bytes) {
        assert_fail(kSource, __LINE__);
        return PluginSDK_Error_Param;
    }
    {
        boost::lock_guard<boost::recursive_mutex> lock(_in_use_lock);
        const int64_t now = platform::get_tick_count();
        for (InUseList::iterator it = _in_use.begin(); it != _in_use.end();) {
            if (it->second.use_count() == 1) {
                move_to_free(it, now);
                it = _in_use.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Totals cover the free list alone, not blocks in use. They are summed in 64 bits and capped
    // at the largest int on the way out.
    uint64_t freed = 0;
    uint64_t kept = 0;
    {
        boost::lock_guard<boost::recursive_mutex> lock(_free_lock);
        const int64_t now = platform::get_tick_count();
        for (FreeList::iterator it = _free.begin(); it != _free.end();) {
            // The limit itself is still kept: with 1000, a block freed at tick 5000 goes only
            // after tick 6000.
            if (it->second.first + max_idle_ms < now) {
                freed += it->first;
                it = _free.erase(it);
            } else {
                kept += it->first;
                ++it;
            }
        }
    }
    *freed_bytes = static_cast<int>(std::min<uint64_t>(freed, std::numeric_limits<int>::max()));
    *kept_bytes = static_cast<int>(std::min<uint64_t>(kept, std::numeric_limits<int>::max()));
    return PluginSDK_Succeed;
}

}  // namespace com::pluginsystem::base::http
