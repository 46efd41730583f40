// Sanitizer builds only: what the leak and race checkers must not count
// against `velmora` itself, all of it inside uninstrumented system libraries.
//
// Leaks: GIO leaves a few 8-byte records behind for each Secret Service proxy
// dropped after a libsecret call (the credential store): their destroy
// notifications are queued on a private main context that is never iterated
// again. GLib has no frame pointers, so the stacks end at g_malloc0, which
// our code never calls itself.
extern "C" const char* __lsan_default_suppressions() { return "leak:g_malloc0\n"; }

// Threads: GLib, GIO and QtCore are not instrumented, and their locks are
// futexes and atomics the race detector does not see, so their own
// cross-thread hand-offs (the D-Bus worker, Qt's posted-event queue) look
// unsynchronised.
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
