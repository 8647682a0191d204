// The attributes of clang's thread-safety analysis (-Wthread-safety), by which the compiler checks
// that every member a mutex guards is touched only with that mutex held: GUARDED_BY on the member,
// CAPABILITY and SCOPED_CAPABILITY on the lock types of mutex.h, REQUIRES, ACQUIRE and RELEASE on
// the functions. A compiler without the attributes (GCC) gets nothing from them: each macro is
// then empty. Besides the processor's name in platform.cpp, this is the one test of the compiler
// in the sources, and it asks for a feature (__has_attribute), never for the system or the build.
#pragma once

#if defined(__has_attribute)
#if __has_attribute(guarded_by)
#define THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef THREAD_ANNOTATION
#define THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from their construction to their destruction.
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
// A member read and written only with the lock held.
#define GUARDED_BY(mu) THREAD_ANNOTATION(guarded_by(mu))
// A function called only with the locks held.
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the locks, or releases them.
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))