// The suite's command line: gtest's flags, then the suite's own, then the
// command that starts the program under test.
#include "suite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fti {

PropertySettings &property_settings() {
    static PropertySettings settings;
    return settings;
}

}  // namespace fti

namespace {

// The number after `name=` in `arg`, if `arg` is that option.
bool option(const char *arg, const char *name, std::uint64_t &value) {
    const std::size_t length = std::strlen(name);
    if (std::strncmp(arg, name, length) != 0 || arg[length] != '=')
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtoull(arg + length + 1, &end, 10);
    if (end == arg + length + 1 || *end != '\0' || errno != 0) {
        std::fprintf(stderr, "feet_to_inches_tests: %s takes a whole number\n", name);
        std::exit(2);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    int first = 1;
    for (; first < argc; ++first) {
        std::uint64_t value = 0;
        if (std::strcmp(argv[first], "--windows") == 0)
            fti::program_is_windows_build() = true;
        else if (option(argv[first], "--property-seed", value))
            fti::property_settings().seed = value;
        else if (option(argv[first], "--property-count", value))
            fti::property_settings().count =
                static_cast<int>(std::min<std::uint64_t>(value, 1'000'000));
        else
            break;
    }
    // Listing the tests needs no program; running them does, and says so.
    for (int i = first; i < argc; ++i)
        fti::program_command().emplace_back(argv[i]);
    // The program may stop reading its input early, and the suite writes only
    // to pipes; each launch sets what the program itself gets.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return RUN_ALL_TESTS();
}
