// A shared object that stands in for the driver's executable in package
// tests: it only has to be an ELF shared object exporting the factory name.
#ifndef VELMORA_TEST_NO_FACTORY
extern "C" __attribute__((visibility("default"))) void* VelmoraDriverCreate(void*, void*) { return nullptr; }
#else
extern "C" __attribute__((visibility("default"))) void* SomethingElseCreate(void*, void*) { return nullptr; }
#endif
#ifdef VELMORA_TEST_EXTRA_EXPORT
extern "C" __attribute__((visibility("default"))) int velmora_test_backdoor(int x) { return x + 1; }
#endif
