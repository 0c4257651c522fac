#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "base/assert_line.h"
#include "base/internal_log.h"
#include "base/plugin_sdk_define.h"

namespace com::pluginsystem::base {

namespace safe_refcount_detail {

// Converts to const char* but not to std::string, so it tells the two
// accepted forms of T::initialize apart.
struct CStringOnly {
    operator const char*() const { return nullptr; }
};

template <class T>
int call_initialize(T& object, const char* arg) {
    if constexpr (std::is_invocable_v<decltype(&T::initialize), T&, CStringOnly>) {
        return static_cast<int>(object.initialize(arg));
    } else {
        // A null text must not reach a std::string parameter.
        return static_cast<int>(object.initialize(std::string(arg ? arg : "")));
    }
}

}  // namespace safe_refcount_detail

// Process-wide, lock-guarded holder of one object, created and initialised
// by the first initialize and torn down by the matching uninitialize.
template <class T>
class SafeRefcountObject {
public:
    SafeRefcountObject() = default;
    SafeRefcountObject(const SafeRefcountObject&) = delete;
    SafeRefcountObject& operator=(const SafeRefcountObject&) = delete;
    // Drops a reference still held, without uninitialising it.
    virtual ~SafeRefcountObject() = default;

    // 0 on success (also when already initialised, without counting), 4 on failure.
    int initialize(const char* arg) {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        if (count_ != 0) return PluginSDK_Succeed;
        if (object_) {
            assert_fail(kSourceFile, 26);
            return PluginSDK_Error_Not_Init;
        }
        int code = PluginSDK_Error_Failed;
        try {
            object_.reset(new T());
            if (!object_) {
                assert_fail(kSourceFile, 30);
                return PluginSDK_Error_Not_Init;
            }
            count_ = 1;
            // The lock stays held: code inside T::initialize may come back
            // through the accessors on this thread.
            code = safe_refcount_detail::call_initialize(*object_, arg);
        } catch (const std::exception& e) {
            internal_log(PluginSDKLog_Error, "initialize exception[%s]", e.what());
        }
        if (code != PluginSDK_Succeed) {
            internal_log(PluginSDKLog_Error, "initialize error=%d", code);
            object_.reset();
            count_ = 0;
            return PluginSDK_Error_Not_Init;
        }
        return PluginSDK_Succeed;
    }

    // Counts down, never below 0; the step to 0 uninitialises the object
    // outside the lock and drops the holder's reference.
    void uninitialize() {
        boost::shared_ptr<T> object;
        {
            boost::lock_guard<boost::recursive_mutex> lock(mutex_);
            if (count_ <= 0) return;
            if (--count_ != 0) return;
            object.swap(object_);
        }
        if (object) object->uninitialize();
    }

    // A counted reference to the object, empty when there is none.
    boost::shared_ptr<T> get_object() const {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        return object_;
    }

    int count() const {
        boost::lock_guard<boost::recursive_mutex> lock(mutex_);
        return count_;
    }

    // For callers that must hold the holder's lock across several steps.
    boost::recursive_mutex& mutex() const { return mutex_; }

private:
    static constexpr const char* kSourceFile = "source/pluginsystem/base/safe_refcount_object";

    mutable boost::recursive_mutex mutex_;
    int count_ = 0;
    boost::shared_ptr<T> object_;
};

}  // namespace com::pluginsystem::base
