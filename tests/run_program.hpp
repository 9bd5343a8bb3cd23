// Runs the program under test as its own process, as a user's shell would.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace fti {

// The command that starts the program under test: the program itself, or an
// emulator followed by the program. Set once from the test's command line.
// The suite refuses to run tests without one, so it is never empty while tests run.
std::vector<std::string> &program_command();

// Whether that program is a Windows build (run under an emulator): its
// stderr lines end in CR LF, and POSIX-only fixtures do not apply to it.
bool &program_is_windows_build();

// How long the suite waits for the program before it calls it hung and kills
// it: far longer than a correct run takes, under an emulator on a loaded
// machine too, so that it catches only a program that does not end and never
// judges a slow one. Set from the command line (--hang-limit).
std::chrono::seconds &hang_limit();

// What a test reports of a run that hung, in place of a verdict on its output.
std::string hung();

// How many processors the suite may run on: those of its affinity mask, which
// taskset and CI's cgroups narrow, not all the machine has.
unsigned usable_processors();

enum class Stream {
    pipe,       // bytes from / to the test
    closed,     // the descriptor is not open at all
    dev_full,   // writes fail with "no space left"
    directory,  // reads fail with "is a directory"
    // stdin only: a socket that holds the input, then is reset by its peer
    reset_socket,
    // stdout only: a file at the file-size limit but for `Launch::room` bytes,
    // so a write past it raises SIGXFSZ, or fails with "file too large"
    file_at_limit,
};

// What a signal does to the program: what it does under a user's shell, or
// nothing, as under nohup and other callers that ignore it, so that the call
// that raised it fails instead.
enum class Disposition { by_default, ignored };

struct Launch {
    std::vector<std::string> args = {};  // after the program's name
    Stream in = Stream::pipe;
    Stream out = Stream::pipe;
    bool hold_input_open = false;     // like a user who has not pressed Ctrl-D
    bool input_after_output = false;  // like a user who waits for the prompt
    // Like a reader that quits once it has the prompt; the input follows only then.
    bool output_gone_after_prompt = false;
    std::size_t room = 0;  // what a Stream::file_at_limit takes
    // Set for the program whatever the suite's own settings are.
    Disposition sigpipe = Disposition::by_default;
    Disposition sigxfsz = Disposition::by_default;
};

struct Outcome {
    std::string out;  // for Stream::file_at_limit, what went into the file
    std::string err;
    int exit_status = -1;    // -1 unless the program exited normally
    int signal = 0;          // the signal that ended it, if one did; then exit_status is -1
    bool timed_out = false;  // it ran past hang_limit() and was killed
};

// Writes `input` to the program's stdin, then closes it unless told to hold
// it open, and collects everything the program writes until it exits.
Outcome run(const std::string &input, const Launch &launch = {});

}  // namespace fti
