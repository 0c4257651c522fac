#pragma once

#include <atomic>
#include <list>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "sqlite3.h"

namespace com::pluginsystem::base::database {

// Pool of database objects, each owning its own connection, lent out one at a
// time. T offers initialize(path, key, key_len) (0 on success), close() and
// get_db_handle(); KeyProvider is called as const char*(int& length) and may
// be empty (then objects open without a key).
//
// The owner opens the container by setting the open flag and, under mutex(),
// the path; uninitialize() closes it again and interrupts statements running
// on lent objects.
template <class T, class KeyProvider>
class DatabaseContainer : private boost::noncopyable {
public:
    explicit DatabaseContainer(const KeyProvider& key_provider)
        : open_flag_(boost::make_shared<std::atomic<bool>>(false)), key_provider_(key_provider) {}

    virtual ~DatabaseContainer() {
        // Statements still running on lent objects stop at their next step.
        open_flag_->store(false);
    }

    // Lends one object; empty on failure. Called with mutex() held and a
    // non-empty path. The returned pointer keeps what the progress handler
    // reads alive, so a lent object may safely outlive the container.
    boost::shared_ptr<T> fetch_databaseptr() {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        boost::shared_ptr<T> object;
        if (path_.empty()) {
            assert_fail(kSourceFile, __LINE__);
            return object;
        }
        if (!idle_.empty()) {
            object = idle_.front();
            idle_.pop_front();
            if (!object) {
                return object;
            }
        } else {
            int rc = 1;
            try {
                int key_len = 0;
                const char* key = nullptr;
                if (key_provider_) {
                    key = key_provider_(key_len);
                }
                object = create_object();
                if (object) {
                    rc = object->initialize(path_.c_str(), key, key_len);
                }
            } catch (...) {
                rc = 1;  // an object that could not be made
            }
            if (rc != 0) {
                internal_log(PluginSDKLog_Error, "fetch_databaseptr error[%d]", rc);
                return boost::shared_ptr<T>();
            }
        }
        if (sqlite3* db = object->get_db_handle()) {
            sqlite3_progress_handler(db, progress_period_, on_progress, open_flag_.get());
        }
        try {
            return boost::shared_ptr<T>(object.get(), Lent{object, open_flag_});
        } catch (...) {
            // No loan without the flag's keeper: back to the pool instead.
            putback_databaseptr(object);
            return boost::shared_ptr<T>();
        }
    }

    // Takes a lent object back: pooled while the container is open, closed
    // and dropped once it has been emptied.
    void putback_databaseptr(boost::shared_ptr<T> object) {
        if (!object) {
            assert_fail(kSourceFile, __LINE__);
            return;
        }
        if (sqlite3* db = object->get_db_handle()) {
            sqlite3_progress_handler(db, 0, nullptr, nullptr);
        } else {
            internal_log(PluginSDKLog_Error, "putback_databaseptr conn is null");
        }
        // Pool the object itself, not the lending wrapper.
        if (Lent* lent = boost::get_deleter<Lent>(object)) {
            if (lent->object) {
                object = lent->object;
            }
        }
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        if (!path_.empty()) {
            idle_.push_back(object);
            return;
        }
        if (!idle_.empty()) {
            assert_fail(kSourceFile, __LINE__);
        }
        object->close();
    }

    int uninitialize() {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        for (const boost::shared_ptr<T>& object : idle_) {
            if (object) {
                object->close();
            }
        }
        idle_.clear();
        path_.clear();
        open_flag_->store(false);
        return 0;
    }

    // Guards the idle list and the path; not held while a lent object works.
    boost::recursive_mutex& mutex() { return mutex_; }
    // Set under mutex().
    void set_path(const std::string& path) {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        path_ = path;
    }
    std::string get_path() {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        return path_;
    }
    void set_open_flag(bool open) { open_flag_->store(open); }
    bool is_open() const { return open_flag_->load(); }
    size_t idle_count() {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        return idle_.size();
    }

    // Progress handler of lent connections: interrupts the running statement
    // once the container is closed. arg is the container's open flag.
    static int on_progress(void* arg) {
        const std::atomic<bool>* open = static_cast<const std::atomic<bool>*>(arg);
        return (open != nullptr && !open->load()) ? 1 : 0;
    }

    virtual boost::shared_ptr<T> create_object() { return boost::make_shared<T>(); }

private:
    static constexpr const char* kSourceFile = "base/database_container";

    // Deleter of a lent pointer: holds the pooled object and the open flag
    // that its progress handler reads, for as long as the loan is held.
    struct Lent {
        boost::shared_ptr<T> object;
        boost::shared_ptr<std::atomic<bool>> open_flag;
        void operator()(T*) {
            object.reset();
            open_flag.reset();
        }
    };

    boost::recursive_mutex mutex_;
    std::list<boost::shared_ptr<T>> idle_;
    std::string path_;
    boost::shared_ptr<std::atomic<bool>> open_flag_;
    KeyProvider key_provider_;
    int progress_period_ = 1;
};

}  // namespace com::pluginsystem::base::database
