// ThreadSanitizer builds only. The date library's zone database is not built with the
// sanitizer: it is loaded once behind a function-local static, and every later use checks that
// static inline, in code the sanitizer cannot see. A thread that uses the database after
// another one loaded it is then reported as racing with the load, which it is not. Only
// reports with a frame inside that library are silenced; a race in this program's code is
// still reported. Compiled into every program that links this library, so a helper started
// by a test reads it without any environment.
extern "C" const char* __tsan_default_suppressions() { return "race:libdate-tz.so\n"; }
