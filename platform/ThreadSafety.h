// platform/ThreadSafety.h - clang thread-safety annotations; they expand to nothing elsewhere.
#pragma once

#if defined(__clang__)
#define KAVREL_TSA(x) __attribute__((x))
#else
#define KAVREL_TSA(x)
#endif

#define KAVREL_CAPABILITY(name) KAVREL_TSA(capability(name))
#define KAVREL_SCOPED_CAPABILITY KAVREL_TSA(scoped_lockable)
#define KAVREL_GUARDED_BY(m) KAVREL_TSA(guarded_by(m))
#define KAVREL_PT_GUARDED_BY(m) KAVREL_TSA(pt_guarded_by(m))
#define KAVREL_REQUIRES(...) KAVREL_TSA(requires_capability(__VA_ARGS__))
#define KAVREL_EXCLUDES(...) KAVREL_TSA(locks_excluded(__VA_ARGS__))
// With empty parentheses the attribute means the object whose method carries it, as on
// Mutex::Lock(); MutexLock names its constructor's parameter instead.
#define KAVREL_ACQUIRE(...) KAVREL_TSA(acquire_capability(__VA_ARGS__))
#define KAVREL_RELEASE(...) KAVREL_TSA(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, so callers must test the
// result before touching guarded fields.
#define KAVREL_TRY_ACQUIRE(...) KAVREL_TSA(try_acquire_capability(__VA_ARGS__))
#define KAVREL_NO_THREAD_SAFETY_ANALYSIS KAVREL_TSA(no_thread_safety_analysis)
