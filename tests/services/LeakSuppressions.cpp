// GIO leaves a few 8-byte records behind for each Secret Service proxy that is
// dropped after a libsecret sync call: their destroy notifications are queued
// on the private main context of the call, which is never iterated again.
// GLib is built without frame pointers, so the leak checker's stacks end at
// g_malloc0; our code never calls it, only GLib itself does.
extern "C" const char* __lsan_default_suppressions() { return "leak:g_malloc0\n"; }
