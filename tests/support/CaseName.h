// Names the cases of a parameterised test in the test log by the `name` each
// case carries, so that a failure reads "States/StateTableTest.Shows/receiving"
// and not as a dump of the parameter's bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace velmora::testing {

// GoogleTest accepts letters, digits and underscores in a case's name.
inline std::string testNameFrom(std::string text) {
    for (char& c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain) c = '_';
    }
    return text.empty() ? std::string("unnamed") : text;
}

struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return testNameFrom(std::string(info.param.name));
    }
};

}  // namespace velmora::testing
