// Memory blocks by capacity class, taken back once only the pool holds them
// and freed after a spell on the free list.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "base/http_memory_block.h"

namespace com::pluginsystem::base::http {

class HttpMemoryPool : private boost::noncopyable, public boost::enable_shared_from_this<HttpMemoryPool> {
public:
    static constexpr unsigned kMinCapacity = 16384;
    static constexpr unsigned kGranularity = 1024;
    static constexpr unsigned kReuseFactor = 3;
    static constexpr size_t kMaxInUsePerCapacity = 2048;

    HttpMemoryPool();
    virtual ~HttpMemoryPool();

    int get_block(unsigned size, boost::shared_ptr<HttpMemoryBlock>& out);
    int release(unsigned capacity);
    int recycle(int max_idle_ms, int* freed_bytes, int* kept_bytes);

private:
    typedef std::multimap<unsigned, boost::shared_ptr<HttpMemoryBlock>> InUseList;
    typedef std::multimap<unsigned, std::pair<int64_t, boost::shared_ptr<HttpMemoryBlock>>> FreeList;

    bool take_free_block(unsigned capacity_class, boost::shared_ptr<HttpMemoryBlock>& out);
    // Under the in-use lock: the entry's block goes to the free list.
    void move_to_free(InUseList::iterator entry, int64_t now);

    InUseList _in_use;
    boost::recursive_mutex _in_use_lock;
    FreeList _free;
    boost::recursive_mutex _free_lock;
};

}  // namespace com::pluginsystem::base::http
