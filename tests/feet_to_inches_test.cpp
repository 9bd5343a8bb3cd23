#include "run_program.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using fti::Launch;
using fti::Outcome;
using fti::run;
using fti::Stream;

namespace {

const std::string prompt = "Enter number of feet :";
const std::string not_whole = "expected a whole number of feet";
const std::string too_large = "number of feet is too large (largest is 2147483647)";
const std::string too_small = "number of feet is too small (smallest is -2147483648)";

std::string diagnostic(const std::string &message) {
    return "feet_to_inches: " + message + (fti::program_is_windows_build() ? "\r\n" : "\n");
}

#define SKIP_ON_WINDOWS(why)                                                                       \
    if (fti::program_is_windows_build())                                                           \
    GTEST_SKIP() << "not for a Windows build: " why

void expect_result(const Outcome &got, const std::string &result) {
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.out, prompt + result);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exit_status, 0);
}

void expect_error(const Outcome &got, const std::string &message) {
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.out, prompt);
    EXPECT_EQ(got.err, diagnostic(message));
    EXPECT_EQ(got.exit_status, 1);
}

struct Case {
    std::string input;
    std::string expected;  // the result, or the diagnostic's message
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << testing::PrintToString(c.input);
}

// ---------------------------------------------------------------------------

class Converts : public testing::TestWithParam<Case> {};

TEST_P(Converts, WritesTheLengthInInches) {
    expect_result(run(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Converts,
    testing::Values(
        Case{"3\n", "36 inches"}, Case{"0\n", "0 inches"}, Case{"-2\n", "-24 inches"},
        Case{"+4\n", "48 inches"}, Case{"-0\n", "0 inches"}, Case{"000012\n", "144 inches"},
        Case{"3", "36 inches"},  // end of input right after the digits
        Case{"3\r\n", "36 inches"}, Case{"7 feet\n", "84 inches"},
        Case{"2\n9\n", "24 inches"},  // only the first number is read
        Case{" \t\r\v\f\n\n\n  5\n", "60 inches"}, Case{"\n\t -5\n", "-60 inches"},
        Case{"-0000000000000000000002147483648\n", "-25769803776 inches"},
        // The 32-bit boundaries, and the products past them that must not wrap.
        Case{"178956970\n", "2147483640 inches"}, Case{"178956971\n", "2147483652 inches"},
        Case{"-178956970\n", "-2147483640 inches"}, Case{"-178956971\n", "-2147483652 inches"},
        Case{"2147483647\n", "25769803764 inches"}, Case{"-2147483648\n", "-25769803776 inches"},
        Case{"-2147483647\n", "-25769803764 inches"}));

TEST(Output, IsThePromptThenTheResultWithNoLineEnd) {
    Outcome got = run("3\n");
    EXPECT_EQ(got.out, "Enter number of feet :36 inches");
    EXPECT_EQ(got.out.size(), 31u);
}

TEST(Arguments, AreIgnored) {
    expect_result(run("3\n", Launch{{"--help", "10", "-"}}), "36 inches");
}

TEST(Input, WaitsUntilThePromptIsOut) {
    Launch patient;
    patient.input_after_output = true;
    expect_result(run("3\n", patient), "36 inches");
}

TEST(Input, IsReadOnlyAsFarAsTheCharacterAfterTheNumber) {
    Launch open_ended;
    open_ended.hold_input_open = true;
    expect_result(run("3\n", open_ended), "36 inches");
    expect_result(run("3 ", open_ended), "36 inches");
    expect_error(run("3x", open_ended), not_whole);
}

// ---------------------------------------------------------------------------

class Rejects : public testing::TestWithParam<Case> {};

TEST_P(Rejects, WithADiagnosticAndStatusOne) {
    expect_error(run(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(NoNumber, Rejects,
                         testing::Values(Case{"", not_whole}, Case{" \n\t\n", not_whole},
                                         Case{"abc\n", not_whole}, Case{"-\n", not_whole},
                                         Case{"+\n", not_whole}, Case{"- 3\n", not_whole},
                                         Case{"+-3\n", not_whole}, Case{"--3\n", not_whole},
                                         Case{"x3\n", not_whole},
                                         Case{std::string("\0003\n", 3), not_whole}));

INSTANTIATE_TEST_SUITE_P(
    NotWhole, Rejects,
    testing::Values(Case{"5.5\n", not_whole}, Case{"12abc\n", not_whole}, Case{"3ft\n", not_whole},
                    Case{"0x10\n", not_whole}, Case{"1e3\n", not_whole}, Case{"1,000\n", not_whole},
                    Case{"3-\n", not_whole}, Case{std::string("3\0", 2), not_whole},
                    // Not a whole number wins over out of range.
                    Case{"99999999999x\n", not_whole}, Case{"-99999999999.0\n", not_whole}));

INSTANTIATE_TEST_SUITE_P(
    OutOfRange, Rejects,
    testing::Values(Case{"2147483648\n", too_large}, Case{"+2147483648", too_large},
                    Case{"-2147483649\n", too_small}, Case{"99999999999\n", too_large},
                    Case{"-99999999999 feet\n", too_small},
                    Case{"18446744073709551616\n", too_large},  // 2^64 must not wrap to 0
                    Case{"18446744073709551628\n", too_large}));

// ---------------------------------------------------------------------------

TEST(LongInput, AMillionDigitsAreTooLarge) {
    expect_error(run(std::string(1'000'000, '9') + "\n"), too_large);
    expect_error(run("-" + std::string(1'000'000, '7')), too_small);
}

TEST(LongInput, AMillionDigitsThenAStrayCharacterAreNotWhole) {
    expect_error(run(std::string(1'000'000, '9') + "x\n"), not_whole);
}

TEST(LongInput, LeadingZerosDoNotMakeANumberLarge) {
    expect_result(run(std::string(1'000'000, '0') + "3\n"), "36 inches");
}

TEST(LongInput, MuchWhiteSpaceIsSkipped) {
    expect_result(run(std::string(3'000'000, '\n') + "3\n"), "36 inches");
}

// ---------------------------------------------------------------------------

TEST(Faults, AFullDiskIsAWriteError) {
    SKIP_ON_WINDOWS("/dev/full is POSIX-only");
    Outcome got = run("3\n", Launch{{}, Stream::pipe, Stream::dev_full});
    EXPECT_EQ(got.err, diagnostic("write error: No space left on device"));
    EXPECT_EQ(got.exit_status, 1);
}

TEST(Faults, AClosedStdoutIsAWriteError) {
    SKIP_ON_WINDOWS("closing a descriptor before exec is POSIX-only");
    Outcome got = run("3\n", Launch{{}, Stream::pipe, Stream::closed});
    EXPECT_EQ(got.err, diagnostic("write error: Bad file descriptor"));
    EXPECT_EQ(got.exit_status, 1);
}

TEST(Faults, AClosedStdinIsAReadError) {
    SKIP_ON_WINDOWS("closing a descriptor before exec is POSIX-only");
    expect_error(run("", Launch{{}, Stream::closed, Stream::pipe}),
                 "read error: Bad file descriptor");
}

TEST(Faults, ADirectoryOnStdinIsAReadError) {
    SKIP_ON_WINDOWS("a directory as a stream is POSIX-only");
    expect_error(run("", Launch{{}, Stream::directory, Stream::pipe}),
                 "read error: Is a directory");
}

// ---------------------------------------------------------------------------

// A terminal the test types into and reads the screen of.
class Console : public testing::Test {
  protected:
    void SetUp() override {
        SKIP_ON_WINDOWS("the console test runs on a POSIX pseudo-terminal");
        std::vector<std::string> words = fti::program_command();
        std::vector<char *> argv;
        for (auto &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);

        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        ASSERT_GE(pid_, 0) << std::strerror(errno);
        if (pid_ == 0) {
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }

    void TearDown() override {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            ::close(master_);
    }

    // Everything that appears on the screen within `wait`.
    std::string screen(std::chrono::milliseconds wait, std::size_t enough = SIZE_MAX) {
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (seen.size() < enough) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd fd{master_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[256];
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                break;  // EIO once the program has gone
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return seen;
    }

    // Waits for what is expected, or gives up after a generous time.
    std::string expect_screen(const std::string &expected) {
        return screen(std::chrono::seconds(10), expected.size());
    }

    void type(const std::string &keys) {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    bool still_running() {
        return ::waitpid(pid_, nullptr, WNOHANG) == 0;
    }

    // The exit status, or -1 if the program does not end in good time.
    int exit_status() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;  // TearDown kills it
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::chrono::milliseconds settle{300};
    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
};

TEST_F(Console, ShowsThePromptWaitsOverEmptyLinesAndAnswersOnEnter) {
    // The prompt must be flushed: a terminal's stdout is line buffered.
    EXPECT_EQ(expect_screen(prompt), prompt);
    EXPECT_EQ(screen(settle), "");
    EXPECT_TRUE(still_running());

    type("\n");
    EXPECT_EQ(expect_screen("\r\n"), "\r\n");  // the terminal's echo, nothing more
    EXPECT_EQ(screen(settle), "");
    EXPECT_TRUE(still_running());

    type("3\n");
    EXPECT_EQ(screen(std::chrono::seconds(10)), "3\r\n36 inches");
    EXPECT_EQ(exit_status(), 0);
}

TEST_F(Console, RejectsOnEnterWithoutWaitingForMore) {
    EXPECT_EQ(expect_screen(prompt), prompt);
    type("3ft\n");
    EXPECT_EQ(screen(std::chrono::seconds(10)), "3ft\r\nfeet_to_inches: " + not_whole + "\r\n");
    EXPECT_EQ(exit_status(), 1);
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    // What gtest leaves is the command that starts the program under test.
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--windows") == 0) {
        fti::program_is_windows_build() = true;
        ++first;
    }
    for (int i = first; i < argc; ++i)
        fti::program_command().emplace_back(argv[i]);
    std::signal(SIGPIPE, SIG_IGN);  // the program may stop reading its input early
    return RUN_ALL_TESTS();
}
