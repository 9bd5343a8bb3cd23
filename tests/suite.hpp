// What the tests share: the program's texts, and the suite's own settings.
#pragma once

#include "run_program.hpp"

#include <cstdint>
#include <string>

namespace fti {

inline const std::string prompt = "Enter number of feet :";
inline const std::string not_whole = "expected a whole number of feet";
inline const std::string too_large = "number of feet is too large (largest is 2147483647)";
inline const std::string too_small = "number of feet is too small (smallest is -2147483648)";

// A diagnostic line as the program under test writes it.
inline std::string diagnostic(const std::string &message) {
    return "feet_to_inches: " + message + (program_is_windows_build() ? "\r\n" : "\n");
}

// The generated inputs of the property test, set from the command line.
struct PropertySettings {
    std::uint64_t seed = 20261220;
    int count = 3000;
};
PropertySettings &property_settings();

}  // namespace fti

#define SKIP_ON_WINDOWS(why)                                                                       \
    if (fti::program_is_windows_build())                                                           \
    GTEST_SKIP() << "not for a Windows build: " << why
