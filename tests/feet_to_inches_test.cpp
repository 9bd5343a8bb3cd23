#include "suite.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

using fti::diagnostic;
using fti::Launch;
using fti::not_whole;
using fti::Outcome;
using fti::prompt;
using fti::run;
using fti::Stream;
using fti::too_large;
using fti::too_small;

namespace {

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
        // Each kind of white space, first in the input and right after the number.
        Case{"\t3\t", "36 inches"}, Case{"\v3\v", "36 inches"}, Case{"\f3\f", "36 inches"},
        Case{"\r3\r", "36 inches"}, Case{"\n3\n", "36 inches"}, Case{" 3 ", "36 inches"},
        Case{"9\n", "108 inches"}, Case{"10\n", "120 inches"},  // the ends of the digits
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
                                         // The characters either side of the digits.
                                         Case{"/3\n", not_whole}, Case{":3\n", not_whole},
                                         Case{std::string("\0003\n", 3), not_whole}));

INSTANTIATE_TEST_SUITE_P(
    NotWhole, Rejects,
    testing::Values(Case{"5.5\n", not_whole}, Case{"12abc\n", not_whole}, Case{"3ft\n", not_whole},
                    Case{"0x10\n", not_whole}, Case{"1e3\n", not_whole}, Case{"1,000\n", not_whole},
                    Case{"3-\n", not_whole}, Case{std::string("3\0", 2), not_whole},
                    Case{"3/\n", not_whole}, Case{"3:\n", not_whole},
                    Case{"3\x1c\n", not_whole},  // not white space in the C locale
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

// Faults of the streams, as a user or a caller can meet them. The first one
// met is reported: the prompt is written before anything is read, so an
// output that cannot take it is a write error whatever the input; after
// that, bad input is reported without a result being tried.
struct Fault {
    const char *situation;
    Launch launch;
    std::string input;
    std::string out;      // all that reached the output
    std::string message;  // of the diagnostic; none means the result was written
    bool posix_only = true;
    std::string windows_message = {};  // where msvcrt words the reason otherwise
};

void PrintTo(const Fault &f, std::ostream *os) {
    *os << f.situation << ", given " << testing::PrintToString(f.input);
}

Launch with(Stream in, Stream out) {
    Launch launch;
    launch.in = in;
    launch.out = out;
    return launch;
}

Launch reader_gone_after_prompt() {
    Launch launch;
    launch.output_gone_after_prompt = true;
    return launch;
}

Launch file_with_room(std::size_t room) {
    Launch launch = with(Stream::pipe, Stream::file_at_limit);
    launch.room = room;
    return launch;
}

class Faults : public testing::TestWithParam<Fault> {};

TEST_P(Faults, AreReportedWithStatusOne) {
    const Fault &fault = GetParam();
    if (fault.posix_only) {
        SKIP_ON_WINDOWS("the suite makes this fixture (" << fault.situation
                                                         << ") with POSIX calls");
    }
    Outcome got = run(fault.input, fault.launch);
    EXPECT_FALSE(got.timed_out);
    EXPECT_EQ(got.out, fault.out);
    const std::string &message = fti::program_is_windows_build() && !fault.windows_message.empty()
                                     ? fault.windows_message
                                     : fault.message;
    EXPECT_EQ(got.err, message.empty() ? "" : diagnostic(message));
    EXPECT_EQ(got.exit_status, message.empty() ? 0 : 1);
}

const std::string no_space = "write error: No space left on device";
const std::string reset = "read error: Connection reset by peer";

INSTANTIATE_TEST_SUITE_P(
    Output, Faults,
    testing::Values(Fault{"a full disk", with(Stream::pipe, Stream::dev_full), "3\n", "", no_space},
                    Fault{"a full disk", with(Stream::pipe, Stream::dev_full), "abc\n", "",
                          no_space},
                    Fault{"a full disk", with(Stream::closed, Stream::dev_full), "", "", no_space},
                    Fault{"a closed stdout", with(Stream::pipe, Stream::closed), "3\n", "",
                          "write error: Bad file descriptor"},
                    Fault{"a reader gone after the prompt", reader_gone_after_prompt(), "3\n",
                          prompt, "write error: Broken pipe", false,
                          // Windows fails the write with ERROR_NO_DATA, which msvcrt makes EINVAL.
                          "write error: Invalid argument"},
                    Fault{"a reader gone after the prompt", reader_gone_after_prompt(), "abc\n",
                          prompt, not_whole, false},
                    Fault{"a file at its size limit after the prompt", file_with_room(22), "3\n",
                          prompt, "write error: File too large"},
                    Fault{"a file at its size limit within the result", file_with_room(25), "3\n",
                          prompt + "36 ", "write error: File too large"},
                    Fault{"a file at its size limit within the prompt", file_with_room(10), "3\n",
                          prompt.substr(0, 10), "write error: File too large"},
                    Fault{"a file with just the room needed", file_with_room(31), "3\n",
                          prompt + "36 inches", ""}));

INSTANTIATE_TEST_SUITE_P(
    Input, Faults,
    testing::Values(
        Fault{"a closed stdin", with(Stream::closed, Stream::pipe), "", prompt,
              "read error: Bad file descriptor"},
        Fault{"a directory on stdin", with(Stream::directory, Stream::pipe), "", prompt,
              "read error: Is a directory"},
        // A socket reset after the input fails the read wherever the program
        // still needs more.
        Fault{"a reset socket", with(Stream::reset_socket, Stream::pipe), "", prompt, reset},
        Fault{"a reset socket", with(Stream::reset_socket, Stream::pipe), " ", prompt, reset},
        Fault{"a reset socket", with(Stream::reset_socket, Stream::pipe), "\n\n \t\n", prompt,
              reset},
        Fault{"a reset socket", with(Stream::reset_socket, Stream::pipe), "-", prompt, reset},
        Fault{"a reset socket", with(Stream::reset_socket, Stream::pipe), " 12", prompt, reset},
        Fault{"a reset socket", with(Stream::reset_socket, Stream::pipe), "99999999999", prompt,
              reset},
        Fault{"a reset socket", with(Stream::reset_socket, Stream::pipe), "0000", prompt, reset},
        // ... and not where it has what it needs.
        Fault{"a reset socket", with(Stream::reset_socket, Stream::pipe), "3 ",
              prompt + "36 inches", ""},
        Fault{"a reset socket", with(Stream::reset_socket, Stream::pipe), "3x", prompt,
              not_whole}));

// ---------------------------------------------------------------------------

// A terminal the test types into and reads the screen of.
class Console : public testing::Test {
  protected:
    Console() = default;
    // A hang-up takes the terminal away, so stderr then goes to a pipe, and
    // SIGHUP is ignored as by nohup, so that the program sees the read fail
    // rather than being ended by the signal.
    explicit Console(bool hang_up) : hang_up_(hang_up) {}

    void SetUp() override {
        SKIP_ON_WINDOWS("the console test runs on a POSIX pseudo-terminal");
        std::vector<std::string> words = fti::program_command();
        std::vector<char *> argv;
        argv.reserve(words.size() + 1);
        for (auto &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);

        if (hang_up_) {
            ASSERT_EQ(::pipe2(err_, O_CLOEXEC), 0) << std::generic_category().message(errno);
        }

        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        ASSERT_GE(pid_, 0) << std::generic_category().message(errno);
        if (pid_ == 0) {
            if (hang_up_) {
                ::dup2(err_[1], STDERR_FILENO);
                ::signal(SIGHUP, SIG_IGN);
            }
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (hang_up_) {
            ::close(err_[1]);
            err_[1] = -1;
        }
    }

    // All the program wrote to stderr, once it has ended.
    std::string stderr_text() {
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(err_[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    void TearDown() override {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, err_[0], err_[1]})
            if (fd >= 0)
                ::close(fd);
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

    void type(const std::string &keys) const {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    [[nodiscard]] bool still_running() const {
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
    const bool hang_up_ = false;
    int err_[2] = {-1, -1};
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

// A console whose terminal the test can take away.
class ConsoleThatHangsUp : public Console {
  protected:
    ConsoleThatHangsUp() : Console(true) {}
};

TEST_F(ConsoleThatHangsUp, WhileTheUserTypesIsAReadError) {
    EXPECT_EQ(expect_screen(prompt), prompt);
    type(" \n");  // white space, so the program reads on
    EXPECT_EQ(expect_screen(" \r\n"), " \r\n");
    EXPECT_EQ(screen(settle), "");
    ::close(master_);
    master_ = -1;
    EXPECT_EQ(exit_status(), 1);
    EXPECT_EQ(stderr_text(), diagnostic("read error: Input/output error"));
}

TEST_F(Console, RejectsOnEnterWithoutWaitingForMore) {
    EXPECT_EQ(expect_screen(prompt), prompt);
    type("3ft\n");
    EXPECT_EQ(screen(std::chrono::seconds(10)), "3ft\r\nfeet_to_inches: " + not_whole + "\r\n");
    EXPECT_EQ(exit_status(), 1);
}

}  // namespace
