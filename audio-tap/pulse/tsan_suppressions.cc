// ThreadSanitizer builds only. libpulse is not built with the sanitizer: its threaded main
// loop hands memory (its mutexes among it) between threads through its own atomic operations,
// which the sanitizer cannot see, so it reports races inside libpulse that are none. Only
// reports whose racing access is libpulse's own mutex or allocator call are silenced (its
// packets come from a free list that every connection of the process shares, so two
// connections at once hand packets to each other: a packet that one connection's thread
// read into is read into next by another's, and its shared-memory channel copies them out
// under those same atomics); a race in this program's code is still
// reported. Compiled into every program that links libpulse
// here, so a helper started by a test reads it without any environment.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n"
         "race:pa_mutex_unlock\n"
         "race:pa_xmalloc\n"
         "race:pa_xmalloc0\n"
         "race:pa_packet_new_data\n"
         "race:pa_srbchannel_read\n"
         "race:pa_iochannel_read_with_ancil_data\n";
}
