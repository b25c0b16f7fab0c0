// A read-write lock that lets a waiting writer in before new readers. The engines' stores are read
// by every worker and written by loads and imports; with glibc's default reader preference a steady
// stream of searches kept a load waiting for minutes. The price: a thread must never take the read
// lock twice (a writer waiting between the two takes would block the second one).
// Meets the Lockable and SharedLockable requirements (std::unique_lock, std::shared_lock).
#pragma once
#include <pthread.h>

class WriterFirstRwLock {
 public:
  WriterFirstRwLock() {
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &a);
    pthread_rwlockattr_destroy(&a);
  }
  ~WriterFirstRwLock() { pthread_rwlock_destroy(&rw_); }
  WriterFirstRwLock(const WriterFirstRwLock&) = delete;
  WriterFirstRwLock& operator=(const WriterFirstRwLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&rw_); }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};
