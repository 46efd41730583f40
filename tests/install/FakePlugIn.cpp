// A shared object that stands in for the driver's executable in package
// tests: it only has to be an ELF shared object exporting the factory name.
extern "C" __attribute__((visibility("default"))) void* VelmoraDriverCreate(void*, void*) { return nullptr; }
