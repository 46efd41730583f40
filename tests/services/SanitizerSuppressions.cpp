// What the sanitizers must not count against these tests: GLib's own
// internals, reached through libsecret.
//
// Leaks: GIO leaves a few 8-byte records behind for each Secret Service proxy
// that is dropped after a libsecret sync call: their destroy notifications are
// queued on the private main context of the call, which is never iterated
// again. GLib is built without frame pointers, so the leak checker's stacks
// end at g_malloc0; our code never calls it, only GLib itself does.
extern "C" const char* __lsan_default_suppressions() { return "leak:g_malloc0\n"; }

// Threads: GLib is not instrumented, and most of its locks are futexes the
// race detector does not see, so accesses between its own threads (the D-Bus
// worker, the thread pool) look unsynchronised, and the recursive type lock
// of GObject looks locked twice.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libsecret-1.so\n"
           "mutex:libglib-2.0.so\n"
           "mutex:libgio-2.0.so\n"
           "mutex:libgobject-2.0.so\n"
           "deadlock:libglib-2.0.so\n"
           "deadlock:libgio-2.0.so\n"
           "deadlock:libgobject-2.0.so\n";
}
