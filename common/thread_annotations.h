// Clang's thread-safety annotations, so that -Wthread-safety checks which lock guards what.
// Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define QB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QB_THREAD_ANNOTATION(x)
#endif

#define QB_GUARDED_BY(x) QB_THREAD_ANNOTATION(guarded_by(x))
#define QB_EXCLUDES(...) QB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QB_REQUIRES(...) QB_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
