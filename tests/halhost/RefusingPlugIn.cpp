// A plug-in whose factory refuses every request, for the host's bad-bundle
// handling.
extern "C" __attribute__((visibility("default"))) void* RefusingFactory(const void*, const void*) { return nullptr; }
