// What a callback received, from any thread: the entries in the order they
// were added. A recorder of callbacks that arrive on the library's or the
// IPC's threads derives from it or holds one.
//
// Contract: add() may run on any thread, also while a test thread reads;
// snapshot() copies the entries under the lock (only for copyable entries),
// read() hands them to a reader under the lock (for the ones that are not);
// wait_for() and wait_until() poll under the hang guard, never a timing check.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/hang_guard.h"

namespace qmd_test {

template <class Entry>
class Recorder {
public:
    void add(Entry entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<Entry> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    // What |reader| returns for the entries so far.
    template <class Reader>
    auto read(Reader&& reader) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reader(static_cast<const std::vector<Entry>&>(entries_));
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }
    // Entries that |matches|, so far.
    template <class Predicate>
    std::vector<Entry> matching(Predicate&& matches) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Entry> found;
        for (const Entry& entry : entries_)
            if (matches(entry)) found.push_back(entry);
        return found;
    }
    bool wait_for(size_t count) const {
        return wait_until([&] { return this->count() >= count; });
    }
    // Until |holds| is true of the entries.
    template <class Condition>
    bool wait_until_entries(Condition&& holds) const {
        return wait_until([&] { return read(holds); });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace qmd_test
