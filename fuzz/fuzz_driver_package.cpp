// The installer helper runs as root on a package the caller chose: reading
// and verifying one must never crash, whatever the bytes.
#include "velmora/installer/DriverPackage.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        velmora::installer::readPackage(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const velmora::installer::PackageError&) {}
    return 0;
}
