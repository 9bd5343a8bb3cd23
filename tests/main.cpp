// The suite's command line: gtest's flags, then the suite's own, then the
// command that starts the program under test.
#include "suite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fti {

// Turns the command line into settings and then runs the tests. gtest takes its flags out of argv
// first, a loop consumes the suite's own options, and what is left becomes the program's command.
// The results live in function-local statics handed out by reference, which the tests and the
// runner read, so they must be set before RUN_ALL_TESTS.
PropertySettings &property_settings() {
    static PropertySettings settings;
    return settings;
}

}  // namespace fti

namespace {

const char usage[] = "usage: feet_to_inches_tests [GTEST-FLAG...] [--windows] [--property-seed=N]"
                     " [--property-count=N] [--hang-limit=SECONDS] PROGRAM [ARG...]\n";

// A printf format: its %llu, %d and %lld must keep the order and types of the arguments main
// passes.
const char options[] =
    "\nThis suite's own options, after gtest's and before the program:\n"
    "  --windows\n"
    "      The program is a Windows build, run under an emulator: its diagnostics end\n"
    "      in CR LF, and the tests that need POSIX fixtures are skipped.\n"
    "  --property-seed=N\n"
    "      The seed of the property test's generated inputs (default %llu).\n"
    "  --property-count=N\n"
    "      How many inputs the property test generates (default %d).\n"
    "  --hang-limit=SECONDS\n"
    "      How long a run may take before the suite calls the program hung and kills\n"
    "      it (default %lld): far longer than any correct run, under an emulator too.\n"
    "  PROGRAM [ARG...]\n"
    "      The command that starts the program under test: the program itself, or an\n"
    "      emulator followed by the program.\n";

// Whether gtest will take `arg` as a request for its help.
bool asks_for_help(const char *arg) {
    for (const char *help : {"--help", "-h", "-?", "/?"})
        if (std::strcmp(arg, help) == 0)
            return true;
    return false;
}

// The number after `name=` in `arg`, if `arg` is that option.
bool option(const char *arg, const char *name, std::uint64_t &value) {
    const std::size_t length = std::strlen(name);
    // A bare name without '=' does not match, so main takes it for the start of the program's
    // command.
    if (std::strncmp(arg, name, length) != 0 || arg[length] != '=')
        return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    value = std::strtoull(arg + length + 1, &end, 10);
    // Rejects an empty value, trailing text as in "12x", and a number beyond 64 bits.
    if (end == arg + length + 1 || *end != '\0' || errno != 0) {
        std::fprintf(stderr, "feet_to_inches_tests: %s takes a whole number\n", name);
        std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any test, on the one thread
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // Scanned before InitGoogleTest, which rewrites argc and argv.
    const bool help = std::any_of(argv + 1, argv + argc, asks_for_help);
    testing::InitGoogleTest(&argc, argv);
    if (help) {
        // A fresh object and the still unparsed hang limit give the defaults.
        const fti::PropertySettings defaults;
        std::printf(options, static_cast<unsigned long long>(defaults.seed), defaults.count,
                    static_cast<long long>(fti::hang_limit().count()));
        return 0;
    }
    int first = 1;
    // Stops at the first unknown argument, so in "--windows emu prog --windows" first ends at 2
    // and the last word goes to the program.
    for (; first < argc; ++first) {
        // The count is capped so that it fits an int; a hang limit of 0 becomes 1 second.
        std::uint64_t value = 0;
        if (std::strcmp(argv[first], "--windows") == 0)
            fti::program_is_windows_build() = true;
        else if (option(argv[first], "--property-seed", value))
            fti::property_settings().seed = value;
        else if (option(argv[first], "--property-count", value))
            fti::property_settings().count =
                static_cast<int>(std::min<std::uint64_t>(value, 1'000'000));
        else if (option(argv[first], "--hang-limit", value))
            fti::hang_limit() = std::chrono::seconds(std::clamp<std::uint64_t>(value, 1, 86'400));
        else
            break;
    }
    // Listing the tests needs no program; running them does.
    if (first == argc && !GTEST_FLAG_GET(list_tests)) {
        std::fputs(usage, stderr);
        // Differs from the 1 that RUN_ALL_TESTS returns for failed tests.
        return 2;
    }
    for (int i = first; i < argc; ++i)
        fti::program_command().emplace_back(argv[i]);
    return RUN_ALL_TESTS();
}
