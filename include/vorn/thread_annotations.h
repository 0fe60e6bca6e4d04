/*
 * Wraps the standard mutexes in types that carry lock attributes, and gives them scope guards that
 * lock in the constructor and unlock in the destructor. Members name their mutex with the macros,
 * and functions state which locks they need, take or release. Lock goes with Mutex, while
 * WriteLock and ReadLock share a SharedMutex; TimedMutex has no guard here, so its callers pair
 * lock and unlock themselves. The attributes change nothing at run time.
 */
#pragma once
// Clang's thread-safety analysis: members say which mutex guards them and the
// clang build (-Wthread-safety) checks every access. Other compilers see nothing.

#include <chrono>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VORN_TSA(x) __attribute__((x))
#else
// Expands to nothing, so the same declarations build where the attributes are unknown.
#define VORN_TSA(x)
#endif

#define VORN_CAPABILITY(x) VORN_TSA(capability(x))
#define VORN_SCOPED_CAPABILITY VORN_TSA(scoped_lockable)
#define VORN_GUARDED_BY(x) VORN_TSA(guarded_by(x))
// Guards what the pointer points to, not the pointer itself; that takes VORN_GUARDED_BY.
#define VORN_PT_GUARDED_BY(x) VORN_TSA(pt_guarded_by(x))
#define VORN_REQUIRES(...) VORN_TSA(requires_capability(__VA_ARGS__))
#define VORN_REQUIRES_SHARED(...) VORN_TSA(requires_shared_capability(__VA_ARGS__))
#define VORN_ACQUIRE(...) VORN_TSA(acquire_capability(__VA_ARGS__))
#define VORN_ACQUIRE_SHARED(...) VORN_TSA(acquire_shared_capability(__VA_ARGS__))
#define VORN_RELEASE(...) VORN_TSA(release_capability(__VA_ARGS__))
#define VORN_RELEASE_SHARED(...) VORN_TSA(release_shared_capability(__VA_ARGS__))
#define VORN_RELEASE_GENERIC(...) VORN_TSA(release_generic_capability(__VA_ARGS__))
#define VORN_TRY_ACQUIRE(...) VORN_TSA(try_acquire_capability(__VA_ARGS__))
#define VORN_EXCLUDES(...) VORN_TSA(locks_excluded(__VA_ARGS__))
#define VORN_RETURN_CAPABILITY(x) VORN_TSA(lock_returned(x))
#define VORN_NO_THREAD_SAFETY_ANALYSIS VORN_TSA(no_thread_safety_analysis)

namespace vorn {

// libstdc++'s mutexes carry no capability attributes, so the analysis needs
// annotated wrappers and guards of its own.
class VORN_CAPABILITY("mutex") Mutex {
public:
    void lock() VORN_ACQUIRE() { m_.lock(); }
    void unlock() VORN_RELEASE() { m_.unlock(); }
    // The true names the result that means "locked": the analysis counts the mutex as held only on
    // the branch where the call returned true.
    bool try_lock() VORN_TRY_ACQUIRE(true) { return m_.try_lock(); }
    // Carries no annotation, so a lock taken through this reference goes unseen by the analysis.
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

// A mutex waited for with a deadline.
class VORN_CAPABILITY("mutex") TimedMutex {
public:
    void lock() VORN_ACQUIRE() { m_.lock(); }
    void unlock() VORN_RELEASE() { m_.unlock(); }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) VORN_TRY_ACQUIRE(true) {
        return m_.try_lock_until(deadline);
    }

private:
    std::timed_mutex m_;
};

class VORN_CAPABILITY("mutex") SharedMutex {
public:
    void lock() VORN_ACQUIRE() { m_.lock(); }
    void unlock() VORN_RELEASE() { m_.unlock(); }
    void lock_shared() VORN_ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() VORN_RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

// Keeps a reference, so the mutex must outlive the guard. Copying is deleted because a second
// destructor would unlock the mutex again.
class VORN_SCOPED_CAPABILITY Lock {
public:
    explicit Lock(Mutex& m) VORN_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~Lock() VORN_RELEASE() { m_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    Mutex& m_;
};

class VORN_SCOPED_CAPABILITY WriteLock {
public:
    explicit WriteLock(SharedMutex& m) VORN_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~WriteLock() VORN_RELEASE() { m_.unlock(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    SharedMutex& m_;
};

class VORN_SCOPED_CAPABILITY ReadLock {
public:
    explicit ReadLock(SharedMutex& m) VORN_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    // The hold is a shared one, so it must end with unlock_shared; the generic release matches a
    // shared or an exclusive hold.
    ~ReadLock() VORN_RELEASE_GENERIC() { m_.unlock_shared(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    SharedMutex& m_;
};

}  // namespace vorn
