// Objects of each thread, made at its first use and destroyed when the thread
// ends. Not thread_local objects with destructors: glibc registers each of
// those on a thread's first use with a small allocation, and when that finds no
// memory it ends the process (abort) instead of throwing std::bad_alloc.
#pragma once

#include <pthread.h>

// The calling thread's T, value-initialised at its first use (std::bad_alloc
// when there is no memory for it). T is a type of one site's own: two sites
// of one type would share the object.
template <class T> T &per_thread() {
  // Up to 32 keys have their slots in the thread itself: setting one allocates nothing.
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    ::pthread_key_create(&k, [](void *p) { delete static_cast<T *>(p); });
    return k;
  }();
  thread_local T *mine = nullptr; // trivially destructible: nothing registered
  if (!mine) {
    mine = new T();
    ::pthread_setspecific(key, mine);
  }
  return *mine;
}
