#pragma once
// Clang's thread-safety attributes: which mutex guards a field, which a function needs
// held or must not hold. The clang build with VELORIN_THREAD_SAFETY checks them
// (-Wthread-safety); with any other compiler they are empty. The mutex they name is a
// velorin::Mutex (mutex.h): the standard library's is not annotated.
#if defined(__clang__)
#define VELORIN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VELORIN_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VELORIN_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VELORIN_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VELORIN_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) VELORIN_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) VELORIN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VELORIN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELORIN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELORIN_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELORIN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELORIN_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) VELORIN_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELORIN_THREAD_ATTRIBUTE(no_thread_safety_analysis)
