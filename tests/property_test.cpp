// Generated inputs, each run through the program and compared with an oracle
// that works differently: it splits the input at white space and converts
// the first word with std::from_chars into 64 bits.

#include "suite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using fti::diagnostic;
using fti::Outcome;

const std::string white_space = " \t\n\v\f\r";

struct Expected {
    std::string out;
    std::string err;
    int exit_status;
};

Expected oracle(std::string input) {
    // msvcrt reads stdin in text mode, where Ctrl-Z ends the input.
    if (fti::program_is_windows_build())
        input = input.substr(0, input.find('\x1a'));

    Expected rejected{fti::prompt, diagnostic(fti::not_whole), 1};
    // strspn is quick over long runs; a NUL stops it, and is no white space.
    const std::size_t start = std::strspn(input.c_str(), white_space.c_str());
    if (start == input.size())
        return rejected;
    const std::size_t end = std::min(input.find_first_of(white_space, start), input.size());
    std::string word = input.substr(start, end - start);

    const bool negative = word[0] == '-';
    if (word[0] == '+' || word[0] == '-')
        word.erase(0, 1);
    if (word.empty() || std::strspn(word.c_str(), "0123456789") != word.size())
        return rejected;
    if (negative)
        word.insert(0, "-");  // from_chars takes a minus sign but no plus

    std::int64_t feet = 0;
    const auto [rest, error] = std::from_chars(word.data(), word.data() + word.size(), feet);
    const bool out_of_range = error == std::errc::result_out_of_range ||
                              feet > std::numeric_limits<std::int32_t>::max() ||
                              feet < std::numeric_limits<std::int32_t>::min();
    if (out_of_range)
        return {fti::prompt, diagnostic(negative ? fti::too_small : fti::too_large), 1};
    EXPECT_EQ(rest, word.data() + word.size());
    return {fti::prompt + std::to_string(feet * 12) + " inches", "", 0};
}

const std::array<const char *, 25> boundaries = {
    "0",
    "1",
    "9",
    "178956969",  // the largest feet whose inches fit in 32 bits, and either side
    "178956970",
    "178956971",
    "214748364",
    "2147483646",  // the 32-bit limits
    "2147483647",
    "2147483648",
    "2147483649",
    "4294967295",
    "4294967296",
    "4294967297",
    "9223372036854775806",  // the 64-bit limits
    "9223372036854775807",
    "9223372036854775808",
    "9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "18446744073709551617",
    "18446744073709551628",
    "21474836470",
    "99999999999999999999",
    "00000000000000000002147483648",
};

// One generated input. The first 256 cases take each byte value in turn as
// the character after the number; the others draw it.
std::string generate(std::mt19937_64 &random, int index) {
    const auto below = [&](std::uint64_t n) { return random() % n; };
    // Long runs repeat a drawn pattern, which keeps making them cheap.
    const auto run_of = [&](const std::string &alphabet, std::uint64_t count) {
        std::string pattern;
        for (std::uint64_t i = 0; i < std::min<std::uint64_t>(count, 61); ++i)
            pattern += alphabet[below(alphabet.size())];
        std::string run;
        run.reserve(count);
        while (!pattern.empty() && run.size() + pattern.size() <= count)
            run += pattern;
        return run + pattern.substr(0, count - run.size());
    };
    const auto spaces = [&](std::uint64_t count) { return run_of(white_space, count); };
    const auto digits = [&](std::uint64_t count) { return run_of("0123456789", count); };

    std::string input;
    switch (below(8)) {
    case 0:
        break;
    case 1:
        input = spaces(1000 + below(100'000));
        break;
    default:
        input = spaces(1 + below(8));
    }

    switch (below(10)) {
    case 0:
    case 1:
        input += '+';
        break;
    case 2:
    case 3:
    case 4:
        input += '-';
        break;
    case 5:
        input += below(2) ? "+-" : "--";
        break;
    case 6:
        input += below(2) ? "- " : "+\n";
        break;
    }

    switch (below(12)) {
    case 0:
        break;  // no number
    case 1:
    case 2:
    case 3:
        input += digits(1 + below(12));
        break;
    case 4:
        input += digits(10 + below(100'000));
        break;
    case 5:
        input += std::string(below(2) ? 1 + below(20) : 1000 + below(100'000), '0');
        input += below(2) ? boundaries[below(boundaries.size())] : digits(1 + below(11));
        break;
    default:
        input += boundaries[below(boundaries.size())];
    }

    const int after = index < 256 ? index : static_cast<int>(below(260)) - 4;
    if (after >= 0) {
        input += static_cast<char>(static_cast<unsigned char>(after));
        switch (below(4)) {
        case 0:
            input += "7\n";
            break;
        case 1:
            input += spaces(1 + below(3)) + digits(below(4));
            break;
        case 2:
            input += static_cast<char>(below(256));
            break;
        }
    }  // else the input ends right after the number
    return input;
}

// The input as a C string literal, with long runs of one byte shortened.
std::string escaped(const std::string &input) {
    std::ostringstream text;
    text << '"';
    for (std::size_t i = 0; i < input.size();) {
        const auto c = static_cast<unsigned char>(input[i]);
        std::size_t run = 1;
        while (i + run < input.size() && input[i + run] == input[i])
            ++run;
        std::ostringstream one;
        if (c == '"' || c == '\\')
            one << '\\' << c;
        else if (c >= 0x20 && c < 0x7f)
            one << c;
        else
            one << '\\' << std::oct << (c >> 6) << ((c >> 3) & 7) << (c & 7);
        if (run > 8) {
            text << "\" " << run << " x \"" << one.str() << "\" \"";
            i += run;
        } else {
            text << one.str();
            ++i;
        }
    }
    text << '"';
    return text.str();
}

TEST(Property, EveryGeneratedInputMatchesTheOracle) {
    const fti::PropertySettings settings = fti::property_settings();
    std::vector<std::string> inputs;
    for (int i = 0; i < settings.count; ++i) {
        std::mt19937_64 random(settings.seed + static_cast<std::uint64_t>(i));
        inputs.push_back(generate(random, i));
    }

    // The runs are separate processes, so they go in parallel, one for each
    // processor the suite may run on: more would only queue, the more so
    // under an emulator. A run that hangs ends the test once the runs under
    // way have ended, as every later one would hang too.
    std::vector<Outcome> outcomes(inputs.size());
    std::vector<std::string> harness_errors(inputs.size());
    std::vector<char> ran(inputs.size(), 0);  // not vector<bool>: each worker writes its own
    std::atomic<std::size_t> next{0};
    std::atomic<bool> hang{false};
    std::vector<std::thread> workers;
    const unsigned count = std::clamp(fti::usable_processors(), 1u, 16u);
    for (unsigned w = 0; w < count; ++w)
        workers.emplace_back([&] {
            for (std::size_t i; !hang && (i = next++) < inputs.size();) {
                try {
                    outcomes[i] = fti::run(inputs[i]);
                    if (outcomes[i].timed_out)
                        hang = true;
                } catch (const std::exception &e) {
                    harness_errors[i] = e.what();
                }
                ran[i] = 1;
            }
        });
    for (auto &worker : workers)
        worker.join();

    int failures = 0;
    for (std::size_t i = 0; i < inputs.size() && failures < 10; ++i) {
        const Outcome &got = outcomes[i];
        if (ran[i] == 0)
            continue;
        if (got.timed_out) {
            ++failures;
            ADD_FAILURE() << "input " << escaped(inputs[i]) << "\n(case " << i
                          << " of --property-seed=" << settings.seed << "): " << fti::hung();
            continue;
        }
        const Expected expected = oracle(inputs[i]);
        if (harness_errors[i].empty() && got.out == expected.out && got.err == expected.err &&
            got.exit_status == expected.exit_status)
            continue;
        ++failures;
        ADD_FAILURE() << "input " << escaped(inputs[i]) << "\n(case " << i
                      << " of --property-seed=" << settings.seed
                      << ", which --property-count=" << i + 1 << " reaches)\n"
                      << harness_errors[i] << "expected stdout " << escaped(expected.out)
                      << ", stderr " << escaped(expected.err) << ", status " << expected.exit_status
                      << "\n     got stdout " << escaped(got.out) << ", stderr " << escaped(got.err)
                      << ", status " << got.exit_status;
    }
}

}  // namespace
