// Clang thread-safety annotations and a mutex type that carries them. Under g++ the macros are
// empty; clang's -Wthread-safety checks them.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VANTREL_TA(x) __attribute__((x))
#else
#define VANTREL_TA(x)
#endif

#define CAPABILITY(x) VANTREL_TA(capability(x))
#define SCOPED_CAPABILITY VANTREL_TA(scoped_lockable)
#define GUARDED_BY(x) VANTREL_TA(guarded_by(x))
#define REQUIRES(...) VANTREL_TA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VANTREL_TA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VANTREL_TA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VANTREL_TA(locks_excluded(__VA_ARGS__))

namespace vantrel::base {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace vantrel::base
