// The identity of one start attempt: a random (version 4) UUID.
#pragma once

#include <uuid/uuid.h>

#include <array>
#include <cstring>
#include <string>

namespace velmora::model {

class AttemptID {
public:
    static AttemptID random() {
        AttemptID id;
        uuid_t bytes;
        ::uuid_generate_random(bytes);
        std::memcpy(id.bytes_.data(), bytes, id.bytes_.size());
        return id;
    }
    // Canonical text: upper-case hex in groups of 8-4-4-4-12.
    std::string text() const {
        uuid_t bytes;
        std::memcpy(bytes, bytes_.data(), bytes_.size());
        char out[37];
        ::uuid_unparse_upper(bytes, out);
        return out;
    }
    friend bool operator==(const AttemptID&, const AttemptID&) = default;

private:
    std::array<unsigned char, 16> bytes_{};
};

}  // namespace velmora::model
