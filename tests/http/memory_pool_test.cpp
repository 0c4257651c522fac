// Memory blocks and the pool: capacity classes, reuse window, recycling.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "base/http_memory_block.h"
#include "base/http_memory_pool.h"
#include "base/platform_api_linux.h"

namespace {

using com::pluginsystem::base::http::HttpMemoryBlock;
using com::pluginsystem::base::http::HttpMemoryPool;
// Checks the position rules of a single memory block and how a pool hands blocks out, takes them
// back and frees them. Callers hold a block through a shared pointer, and the pool can reuse it
// only after that pointer is dropped. The tests therefore reset their pointer first and then call
// release with the block's capacity, or let recycle collect it. Code 0 is success, 6 a refused
// argument or state, and 1 a request the pool cannot serve.
typedef boost::shared_ptr<HttpMemoryBlock> Block;

// The block must not be null; tests call this after a successful get_block.
unsigned capacity_of(const Block& block) {
    unsigned capacity = 0;
    block->get_capacity(&capacity);
    return capacity;
}

TEST(HttpMemoryBlock, PositionsStayOrdered) {
    HttpMemoryBlock block;
    ASSERT_EQ(0, block.init_capacity(100));
    char* start = nullptr;
    block.get_buffer(&start);
    unsigned size = 1;
    EXPECT_EQ(0, block.get_data_size(&size));
    EXPECT_EQ(0u, size);

    // The write position has to move first: the block is empty, and a read position may not pass
    // the write position.
    EXPECT_EQ(0, block.set_write_pos(start + 60));
    EXPECT_EQ(0, block.set_read_pos(start + 10));
    // The cases build on each other, since an accepted move stays in force. Read moves to 60,
    // which is why a write to 59 is then refused; the write reaches 100, the end of the block,
    // while 101 lies beyond it.
    struct Case {
        const char* what;
        bool write;
        int offset;
        int expected;
    } cases[] = {
        {"read beyond write", false, 61, 6}, {"read at write", false, 60, 0}, {"write before read", true, 59, 6},
        {"write beyond end", true, 101, 6},  {"write at end", true, 100, 0},  {"read back to start", false, 0, 0},
    };
    for (const Case& c : cases) {
        char* before_read = nullptr;
        char* before_write = nullptr;
        block.get_read_pos(&before_read);
        block.get_write_pos(&before_write);
        const int code = c.write ? block.set_write_pos(start + c.offset) : block.set_read_pos(start + c.offset);
        EXPECT_EQ(c.expected, code) << c.what;
        // A refused move must leave both positions as they were.
        if (code != 0) {
            char* read = nullptr;
            char* write = nullptr;
            block.get_read_pos(&read);
            block.get_write_pos(&write);
            EXPECT_EQ(before_read, read) << c.what;
            EXPECT_EQ(before_write, write) << c.what;
        }
    }
    EXPECT_EQ(6, block.set_read_pos(nullptr));
    EXPECT_EQ(6, block.get_buffer(nullptr));
    // The table left read at 0 and write at 100, so reset has 100 bytes to discard.
    EXPECT_EQ(0, block.reset());
    block.get_data_size(&size);
    EXPECT_EQ(0u, size);

    // A block without init_capacity refuses a reset but still reports its capacity, as 0.
    HttpMemoryBlock empty;
    EXPECT_EQ(6, empty.reset());
    EXPECT_EQ(0, empty.get_capacity(&size));
    EXPECT_EQ(0u, size);
}

TEST(HttpMemoryPool, CapacityClasses) {
    HttpMemoryPool pool;
    // Sizes up to 16384 share the smallest class, and one byte more gives 16384 + 1024 = 17408.
    // Zero is a bad argument, while the largest unsigned value fails as a request that cannot be
    // met.
    struct Case {
        unsigned size;
        int code;
        unsigned capacity;
    } cases[] = {
        {1, 0, 16384}, {16384, 0, 16384}, {16385, 0, 17408}, {17408, 0, 17408}, {0, 6, 0}, {0xFFFFFFFFu, 1, 0},
    };
    for (const Case& c : cases) {
        Block block;
        EXPECT_EQ(c.code, pool.get_block(c.size, block)) << c.size;
        if (c.code == 0) {
            EXPECT_EQ(c.capacity, capacity_of(block)) << c.size;
        } else {
            EXPECT_FALSE(block) << c.size;
        }
    }
}

// Which free block a request of 16384 bytes gets: one of up to three times
// its class, the smallest first, the earliest released among equals.
TEST(HttpMemoryPool, ReuseWindow) {
    struct Case {
        const char* what;
        // The window for 16384 ends at 3 * 16384 = 49152, inclusive, so 49152 is reused and 65536
        // is not.
        std::vector<unsigned> released;
        int reused_index;  // -1: a new block
    } cases[] = {
        {"much larger block stays", {65536}, -1},
        {"block within three times", {40960}, 0},
        {"exactly three times", {49152}, 0},
        {"smallest sufficient first", {40960, 20480}, 1},
        {"equal capacities in release order", {20480, 20480}, 0},
    };
    for (const Case& c : cases) {
        HttpMemoryPool pool;
        // Plain pointers serve for comparing addresses; holding shared ones would keep the blocks
        // in use.
        std::vector<HttpMemoryBlock*> released;
        std::vector<Block> held;
        // All blocks are taken before one is released, otherwise the second request for 20480
        // could get the first block again.
        for (unsigned capacity : c.released) {
            Block block;
            ASSERT_EQ(0, pool.get_block(capacity, block));
            released.push_back(block.get());
            held.push_back(block);
        }
        for (size_t i = 0; i < held.size(); ++i) {
            // Dropping the pointer comes before release, and going by index fixes the release
            // order that the last case depends on.
            held[i].reset();
            pool.release(c.released[i]);
        }
        Block taken;
        ASSERT_EQ(0, pool.get_block(16384, taken)) << c.what;
        if (c.reused_index < 0) {
            for (HttpMemoryBlock* old : released) EXPECT_NE(old, taken.get()) << c.what;
            EXPECT_EQ(16384u, capacity_of(taken)) << c.what;
        } else {
            EXPECT_EQ(released[c.reused_index], taken.get()) << c.what;
            unsigned size = 1;
            taken->get_data_size(&size);
            EXPECT_EQ(0u, size) << c.what;
        }
    }
}

TEST(HttpMemoryPool, HeldBlocksStayInUseUntilDropped) {
    HttpMemoryPool pool;
    Block held;
    ASSERT_EQ(0, pool.get_block(20000, held));
    const unsigned capacity = capacity_of(held);
    HttpMemoryBlock* address = held.get();
    // Releasing a capacity while its block is still held must not make that block free.
    pool.release(capacity);
    Block other;
    ASSERT_EQ(0, pool.get_block(20000, other));
    EXPECT_NE(address, other.get()) << "a held block was handed out twice";
    other.reset();
    held.reset();
    pool.release(capacity);
    Block again;
    ASSERT_EQ(0, pool.get_block(20000, again));
    // Both dropped blocks had this capacity, so either may come back.
    EXPECT_TRUE(again.get() == address || capacity_of(again) == capacity);
}

TEST(HttpMemoryPool, RecycleTakesDroppedBlocksBackAndFreesIdleOnes) {
    HttpMemoryPool pool;
    int freed = 0;
    int kept = 0;
    EXPECT_EQ(6, pool.recycle(0, &freed, &kept));
    EXPECT_EQ(6, pool.recycle(10, nullptr, &kept));

    Block a;
    Block b;
    Block c;
    pool.get_block(16384, a);
    pool.get_block(32768, b);
    pool.get_block(65536, c);
    a.reset();
    b.reset();
    // c is still held: neither freed nor kept.
    ASSERT_EQ(0, pool.recycle(60000, &freed, &kept));
    EXPECT_EQ(0, freed);
    EXPECT_EQ(16384 + 32768, kept);

    com::pluginsystem::base::platform::sleep(20);
    // After the sleep the same two blocks are older than 5 ms and are freed.
    ASSERT_EQ(0, pool.recycle(5, &freed, &kept));
    EXPECT_EQ(16384 + 32768, freed);
    EXPECT_EQ(0, kept);

    c.reset();
    ASSERT_EQ(0, pool.recycle(60000, &freed, &kept));
    EXPECT_EQ(65536, kept);
}

TEST(HttpMemoryPool, InUseLimitPerCapacity) {
    HttpMemoryPool pool;
    std::vector<Block> held;
    for (size_t i = 0; i < HttpMemoryPool::kMaxInUsePerCapacity; ++i) {
        Block block;
        ASSERT_EQ(0, pool.get_block(16384, block));
        held.push_back(block);
    }
    Block refused;
    // A request for 100 bytes falls into the 16384 class, which the held blocks have filled; the
    // limit is per class, so the request for 20000 still succeeds.
    EXPECT_EQ(1, pool.get_block(100, refused));
    EXPECT_FALSE(refused);
    Block other_class;
    EXPECT_EQ(0, pool.get_block(20000, other_class));
}

}  // namespace
