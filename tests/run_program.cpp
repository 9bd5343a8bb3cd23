#include "run_program.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fti {

namespace {

constexpr auto time_limit = std::chrono::seconds(10);

[[noreturn]] void die(const char *what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0)
        die("pipe");
}

// Only async-signal-safe calls between fork and exec.
void attach(int target, Stream stream, int pipe_end, int flags) {
    switch (stream) {
    case Stream::pipe:
        ::dup2(pipe_end, target);
        break;
    case Stream::closed:
        ::close(target);
        break;
    case Stream::dev_full: {
        int fd = ::open("/dev/full", flags);
        ::dup2(fd, target);
        break;
    }
    case Stream::directory: {
        int fd = ::open("/", O_RDONLY | O_DIRECTORY);
        ::dup2(fd, target);
        break;
    }
    }
}

}  // namespace

std::vector<std::string> &program_command() {
    static std::vector<std::string> command;
    return command;
}

bool &program_is_windows_build() {
    static bool windows = false;
    return windows;
}

Outcome run(const std::string &input, const Launch &launch) {
    std::vector<std::string> words = program_command();
    if (words.empty())
        throw std::runtime_error("no program under test: pass its command after the test flags");
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);

    pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        attach(STDIN_FILENO, launch.in, in[0], O_RDONLY);
        attach(STDOUT_FILENO, launch.out, out[1], O_WRONLY);
        ::dup2(err[1], STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    // The program may stop reading early, so its stdin is fed without blocking.
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    if (input.empty() && !launch.hold_input_open) {
        ::close(in[1]);
        in[1] = -1;
    }

    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    int open_outputs = 2;
    while (open_outputs > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            outcome.timed_out = true;
            break;
        }
        const bool may_feed = !launch.input_after_output || !outcome.out.empty();
        const int feed = written < input.size() && may_feed ? in[1] : -1;
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {feed, POLLOUT, 0}};
        if (::poll(fds, 3, 100) < 0 && errno != EINTR)
            die("poll");
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_outputs;
            }
        }
        if (feed >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
                (written == input.size() && !launch.hold_input_open)) {
                ::close(in[1]);  // done, or the program closed its end
                in[1] = -1;
            }
        }
    }
    for (int fd : {in[1], out[0], err[0]})
        if (fd >= 0)
            ::close(fd);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            die("waitpid");
    if (WIFEXITED(status))
        outcome.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    return outcome;
}

}  // namespace fti
