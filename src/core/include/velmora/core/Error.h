// Error objects: failures the user must see carry a domain, a code and a
// localised description, and are thrown as exceptions.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmora::core {

// The application's own domain (monitor output 1, loopback capture 2, missing
// installer package 3, installer package refused by the installer helper 4).
inline constexpr const char* kVelmoraErrorDomain = "Velmora";
inline constexpr std::int64_t kInstallerRefusedCode = 4;
// Platform status codes carried as errors (the code is the OSStatus).
inline constexpr const char* kOSStatusErrorDomain = "OSStatus";
// File and system-call failures (the code is errno).
inline constexpr const char* kPOSIXErrorDomain = "POSIX";

class Error : public std::runtime_error {
public:
    Error(std::string domain, std::int64_t code, std::string localizedDescription)
        : std::runtime_error(localizedDescription),
          domain_(std::move(domain)),
          code_(code),
          description_(std::move(localizedDescription)) {}

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const std::string& localizedDescription() const noexcept { return description_; }

private:
    std::string domain_;
    std::int64_t code_;
    std::string description_;
};

}  // namespace velmora::core
