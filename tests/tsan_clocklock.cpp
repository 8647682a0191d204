// Linked into every executable of the ThreadSanitizer build only (HELPER_TSAN). libstdc++'s
// std::timed_mutex waits with pthread_mutex_clocklock, which ThreadSanitizer (GCC 12's and
// clang 16's alike) does not intercept: it never sees such a lock taken and reports every unlock
// as "unlock of an unlocked mutex", and it misses the order the lock gives to the data it guards.
// This definition takes the place of the C library's and waits with pthread_mutex_timedlock,
// which ThreadSanitizer does intercept, for the same time.
#include <errno.h>
#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* until) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, until);
  // The same time left, measured against the real-time clock that timedlock takes.
  timespec now{}, real{};
  if (clock_gettime(clock, &now) != 0 || clock_gettime(CLOCK_REALTIME, &real) != 0) return EINVAL;
  long long left = (until->tv_sec - now.tv_sec) * 1'000'000'000LL + (until->tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  long long at = real.tv_sec * 1'000'000'000LL + real.tv_nsec + left;
  timespec abs{static_cast<time_t>(at / 1'000'000'000LL), static_cast<long>(at % 1'000'000'000LL)};
  return pthread_mutex_timedlock(mutex, &abs);
}
