#include "suite.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>

using fti::diagnostic;
using fti::Disposition;
using fti::Launch;
using fti::not_whole;
using fti::Outcome;
using fti::prompt;
using fti::run;
using fti::Stream;
using fti::too_large;
using fti::too_small;

namespace {

// A run that hung is a failure of its own: what it wrote before it was
// killed says nothing of the program's answer.
bool ended(const Outcome &got) {
    if (got.timed_out)
        ADD_FAILURE() << fti::hung();
    return !got.timed_out;
}

void expect_result(const Outcome &got, const std::string &result) {
    if (!ended(got))
        return;
    EXPECT_EQ(got.out, prompt + result);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.exit_status, 0);
}

void expect_error(const Outcome &got, const std::string &message) {
    if (!ended(got))
        return;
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
    expect_result(run("3\n", {.args = {"--help", "10", "-"}}), "36 inches");
}

TEST(Input, WaitsUntilThePromptIsOut) {
    expect_result(run("3\n", {.input_after_output = true}), "36 inches");
}

TEST(Input, IsReadOnlyAsFarAsTheCharacterAfterTheNumber) {
    const Launch open_ended{.hold_input_open = true};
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
// that, bad input is reported without a result being tried. A fault that
// raises a signal ends the program by it, silently, under the settings a
// user's shell gives; where the signal is ignored, the call fails instead
// and the program reports it.
struct Fault {
    const char *situation;
    Launch launch;
    std::string input = {};
    std::string out = {};      // all that reached the output
    std::string message = {};  // of the diagnostic; none means there is none
    int signal = 0;            // that ends the program, if one does
    bool posix_only = true;
    // Windows has no such signals, and msvcrt words some reasons otherwise:
    // there the fault gives this diagnostic instead.
    std::string windows_message = {};
};

void PrintTo(const Fault &f, std::ostream *os) {
    *os << f.situation << ", given " << testing::PrintToString(f.input);
}

class Faults : public testing::TestWithParam<Fault> {};

TEST_P(Faults, AreReportedOrEndTheProgramBySignal) {
    const Fault &fault = GetParam();
    if (fault.posix_only) {
        SKIP_ON_WINDOWS("the suite makes this fixture (" << fault.situation
                                                         << ") with POSIX calls");
    }
    Outcome got = run(fault.input, fault.launch);
    if (!ended(got))
        return;
    EXPECT_EQ(got.out, fault.out);
    const bool windows = fti::program_is_windows_build() && !fault.windows_message.empty();
    const std::string &message = windows ? fault.windows_message : fault.message;
    const int signal = windows ? 0 : fault.signal;
    EXPECT_EQ(got.err, message.empty() ? "" : diagnostic(message));
    EXPECT_EQ(got.signal, signal);
    EXPECT_EQ(got.exit_status, signal != 0 ? -1 : message.empty() ? 0 : 1);
}

const std::string no_space = "write error: No space left on device";
const std::string too_big = "write error: File too large";
const std::string reset = "read error: Connection reset by peer";
// Windows fails a write to a pipe with no reader with ERROR_NO_DATA, which
// msvcrt makes EINVAL.
const std::string windows_no_reader = "write error: Invalid argument";

const Launch full_disk{.out = Stream::dev_full};
const Launch reader_gone{.output_gone_after_prompt = true};
const Launch reader_gone_sigpipe_ignored{.output_gone_after_prompt = true,
                                         .sigpipe = Disposition::ignored};

Launch file_with_room(std::size_t room, Disposition sigxfsz) {
    return {.out = Stream::file_at_limit, .room = room, .sigxfsz = sigxfsz};
}

INSTANTIATE_TEST_SUITE_P(
    Output, Faults,
    testing::Values(
        Fault{.situation = "a full disk", .launch = full_disk, .input = "3\n", .message = no_space},
        Fault{
            .situation = "a full disk", .launch = full_disk, .input = "abc\n", .message = no_space},
        Fault{.situation = "a full disk and a closed stdin",
              .launch = {.in = Stream::closed, .out = Stream::dev_full},
              .message = no_space},
        Fault{.situation = "a closed stdout",
              .launch = {.out = Stream::closed},
              .input = "3\n",
              .message = "write error: Bad file descriptor"},
        Fault{.situation = "a reader gone after the prompt",
              .launch = reader_gone,
              .input = "3\n",
              .out = prompt,
              .signal = SIGPIPE,
              .posix_only = false,
              .windows_message = windows_no_reader},
        Fault{.situation = "a reader gone after the prompt",
              .launch = reader_gone,
              .input = "abc\n",
              .out = prompt,
              .message = not_whole,
              .posix_only = false},
        Fault{.situation = "a reader gone after the prompt, SIGPIPE ignored",
              .launch = reader_gone_sigpipe_ignored,
              .input = "3\n",
              .out = prompt,
              .message = "write error: Broken pipe",
              .posix_only = false,
              .windows_message = windows_no_reader},
        // A write that reaches the limit gets as far as it can; the next one
        // raises the signal.
        Fault{.situation = "a file at its size limit within the prompt",
              .launch = file_with_room(10, Disposition::by_default),
              .input = "3\n",
              .out = prompt.substr(0, 10),
              .signal = SIGXFSZ},
        Fault{.situation = "a file at its size limit after the prompt",
              .launch = file_with_room(22, Disposition::by_default),
              .input = "3\n",
              .out = prompt,
              .signal = SIGXFSZ},
        Fault{.situation = "a file with just the room needed",
              .launch = file_with_room(31, Disposition::by_default),
              .input = "3\n",
              .out = prompt + "36 inches"},
        Fault{.situation = "a file at its size limit within the prompt, SIGXFSZ ignored",
              .launch = file_with_room(10, Disposition::ignored),
              .input = "3\n",
              .out = prompt.substr(0, 10),
              .message = too_big},
        Fault{.situation = "a file at its size limit after the prompt, SIGXFSZ ignored",
              .launch = file_with_room(22, Disposition::ignored),
              .input = "3\n",
              .out = prompt,
              .message = too_big},
        Fault{.situation = "a file at its size limit within the result, SIGXFSZ ignored",
              .launch = file_with_room(25, Disposition::ignored),
              .input = "3\n",
              .out = prompt + "36 ",
              .message = too_big}));

const Launch reset_socket{.in = Stream::reset_socket};

Fault reset_after(const std::string &input, std::string out, std::string message) {
    return {.situation = "a reset socket",
            .launch = reset_socket,
            .input = input,
            .out = std::move(out),
            .message = std::move(message)};
}

INSTANTIATE_TEST_SUITE_P(
    Input, Faults,
    testing::Values(Fault{.situation = "a closed stdin",
                          .launch = {.in = Stream::closed},
                          .out = prompt,
                          .message = "read error: Bad file descriptor"},
                    Fault{.situation = "a directory on stdin",
                          .launch = {.in = Stream::directory},
                          .out = prompt,
                          .message = "read error: Is a directory"},
                    // A socket reset after the input fails the read wherever the program
                    // still needs more ...
                    reset_after("", prompt, reset), reset_after(" ", prompt, reset),
                    reset_after("\n\n \t\n", prompt, reset), reset_after("-", prompt, reset),
                    reset_after(" 12", prompt, reset), reset_after("99999999999", prompt, reset),
                    reset_after("0000", prompt, reset),
                    // ... and not where it has what it needs.
                    reset_after("3 ", prompt + "36 inches", ""),
                    reset_after("3x", prompt, not_whole)));

// ---------------------------------------------------------------------------

// A terminal the test types into and reads the screen of.
class Console : public testing::Test {
  protected:
    Console() = default;
    // A hang-up takes the terminal away, so stderr then goes to a pipe.
    explicit Console(Disposition sighup) : hang_up_(true), sighup_(sighup) {}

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
            // The signals as a user's shell leaves them, whatever the suite's
            // own, but for SIGHUP, which is as the test asks.
            sigset_t none;
            ::sigemptyset(&none);
            ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            ::signal(SIGXFSZ, SIG_DFL);
            ::signal(SIGHUP, sighup_ == Disposition::ignored ? SIG_IGN : SIG_DFL);
            if (hang_up_)
                ::dup2(err_[1], STDERR_FILENO);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (hang_up_) {
            ::close(err_[1]);
            err_[1] = -1;
        }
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
        return screen(fti::hang_limit(), expected.size());
    }

    void type(const std::string &keys) const {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Waits until the program is blocked reading its terminal, having blocked
    // more than `before` times, and returns how many times it has; or -1 if
    // it ends, or hangs elsewhere, instead. The kernel tells both, for qemu-user
    // too, whose main thread makes the program's calls as its own. The count
    // is taken either side of the call, so that it is the current block's.
    [[nodiscard]] long blocked_reading(long before = -1) const {
        const std::string proc = "/proc/" + std::to_string(pid_) + "/";
        const std::string reading = std::to_string(SYS_read) + " 0x0 ";
        const auto deadline = std::chrono::steady_clock::now() + fti::hang_limit();
        do {
            const long blocks = times_blocked(proc);
            const bool in_read = first_line(proc + "syscall").rfind(reading, 0) == 0;
            if (in_read && blocks > before && times_blocked(proc) == blocks)
                return blocks;
            if (exited(proc))
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < deadline);
        return -1;
    }

    // How the program ended, with what it wrote to stderr where that is a
    // pipe; timed out if it does not end within the hang limit (TearDown kills it).
    fti::Outcome ending() {
        fti::Outcome outcome;
        const auto deadline = std::chrono::steady_clock::now() + fti::hang_limit();
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                outcome.timed_out = true;
                return outcome;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        exited_ = true;
        if (WIFEXITED(status))
            outcome.exit_status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            outcome.signal = WTERMSIG(status);
        char buffer[256];
        ssize_t n;
        while (hang_up_ && (n = ::read(err_[0], buffer, sizeof buffer)) > 0)
            outcome.err.append(buffer, static_cast<std::size_t>(n));
        return outcome;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    const bool hang_up_ = false;
    const Disposition sighup_ = Disposition::by_default;
    int err_[2] = {-1, -1};
    bool exited_ = false;

  private:
    static std::string first_line(const std::string &path) {
        std::ifstream file(path);
        std::string line;
        std::getline(file, line);
        return line;
    }

    // Whether the program has exited, though not yet been waited for.
    static bool exited(const std::string &proc) {
        const std::string stat = first_line(proc + "stat");
        const std::size_t name_end = stat.rfind(") ");
        return name_end == std::string::npos || stat.compare(name_end + 2, 1, "Z") == 0;
    }

    static long times_blocked(const std::string &proc) {
        std::ifstream status(proc + "status");
        const std::string field = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field, 0) == 0)
                return std::stol(line.substr(field.size()));
        return -1;
    }
};

TEST_F(Console, ShowsThePromptWaitsOverEmptyLinesAndAnswersOnEnter) {
    // The prompt must be flushed: a terminal's stdout is line buffered.
    EXPECT_EQ(expect_screen(prompt), prompt);
    const long blocks = blocked_reading();
    ASSERT_GE(blocks, 0) << "the program does not wait for input";

    type("\n");
    EXPECT_EQ(expect_screen("\r\n"), "\r\n");  // the terminal's echo
    ASSERT_GE(blocked_reading(blocks), 0) << "the program does not wait on after an empty line";

    type("3\n");
    // Whatever the program wrote before, past the prompt, would show here too.
    EXPECT_EQ(screen(fti::hang_limit()), "3\r\n36 inches");
    const Outcome got = ending();
    if (ended(got)) {
        EXPECT_EQ(got.exit_status, 0);
    }
}

TEST_F(Console, RejectsOnEnterWithoutWaitingForMore) {
    EXPECT_EQ(expect_screen(prompt), prompt);
    type("3ft\n");
    EXPECT_EQ(screen(fti::hang_limit()), "3ft\r\nfeet_to_inches: " + not_whole + "\r\n");
    const Outcome got = ending();
    if (ended(got)) {
        EXPECT_EQ(got.exit_status, 1);
    }
}

struct HangUp {
    Disposition sighup;
    int signal = 0;            // that ends the program, if one does
    std::string message = {};  // of the diagnostic otherwise
};

void PrintTo(const HangUp &h, std::ostream *os) {
    *os << (h.sighup == Disposition::ignored ? "SIGHUP ignored" : "SIGHUP by default");
}

// A console whose terminal hangs up while the program reads it. The close of
// a pseudo-terminal wakes the reader before the kernel sends SIGHUP, so
// either can reach the program first. For SIGHUP's default the test sends it
// first, as a shell passes a hang-up on to its jobs, so that the outcome is
// one; ignored, the close alone is the hang-up: sent first, the signal can
// make the read fail with EINTR under qemu-user, as it never does natively.
class ConsoleThatHangsUp : public Console, public testing::WithParamInterface<HangUp> {
  protected:
    ConsoleThatHangsUp() : Console(GetParam().sighup) {}
};

TEST_P(ConsoleThatHangsUp, WhileTheUserTypes) {
    EXPECT_EQ(expect_screen(prompt), prompt);
    const long blocks = blocked_reading();
    type(" \n");  // white space, so the program reads on
    EXPECT_EQ(expect_screen(" \r\n"), " \r\n");
    ASSERT_GE(blocked_reading(blocks), 0) << "the program does not wait on after white space";
    const HangUp &expected = GetParam();
    if (expected.sighup == Disposition::by_default)
        ::kill(pid_, SIGHUP);
    ::close(master_);
    master_ = -1;
    const Outcome got = ending();
    if (!ended(got))
        return;
    EXPECT_EQ(got.signal, expected.signal);
    EXPECT_EQ(got.exit_status, expected.signal != 0 ? -1 : 1);
    EXPECT_EQ(got.err, expected.message.empty() ? "" : diagnostic(expected.message));
}

INSTANTIATE_TEST_SUITE_P(Signal, ConsoleThatHangsUp,
                         testing::Values(HangUp{.sighup = Disposition::by_default,
                                                .signal = SIGHUP},
                                         HangUp{.sighup = Disposition::ignored,
                                                .message = "read error: Input/output error"}));

}  // namespace
