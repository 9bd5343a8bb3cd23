#include "run_program.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fti {

namespace {

constexpr off_t file_size_limit = 1 << 20;  // room for a coverage build's own data files

// Not strerror: the property test runs the program from several threads.
[[noreturn]] void die(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0)
        die("pipe");
}

// A socket whose peer wrote `input` and then went away with data of its own
// unread, which makes Linux reset the connection: reads give the input, then
// fail with ECONNRESET. The program's end goes in fds[0]; fds[1] is -1.
void make_reset_socket(int fds[2], const std::string &input) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        die("socketpair");
    if (::write(pair[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
        ::write(pair[0], "x", 1) != 1)
        die("write to socket");
    ::close(pair[1]);
    fds[0] = pair[0];
    fds[1] = -1;
}

// A file already `file_size_limit - room` bytes long, opened for appending.
// Its name is unique and gone at once, so runs side by side cannot meet.
int make_file_at_limit(std::size_t room) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the suite changes the environment
    const char *folder = std::getenv("TMPDIR");
    const std::string pattern =
        std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
        "/feet_to_inches_test.XXXXXX";
    std::string name = pattern;
    int fd = ::mkostemp(name.data(), O_CLOEXEC | O_APPEND);
    if (fd < 0)
        die(("cannot make a file " + pattern).c_str());
    ::unlink(name.c_str());
    if (::ftruncate(fd, file_size_limit - static_cast<off_t>(room)) != 0)
        die("ftruncate");
    return fd;
}

// How the program's stdin or stdout is set up in the child.
void attach(posix_spawn_file_actions_t &actions, int target, Stream stream, int end, int flags) {
    switch (stream) {
    case Stream::pipe:
    case Stream::reset_socket:
    case Stream::file_at_limit:
        ::posix_spawn_file_actions_adddup2(&actions, end, target);
        break;
    case Stream::closed:
        ::posix_spawn_file_actions_addclose(&actions, target);
        break;
    case Stream::dev_full:
        ::posix_spawn_file_actions_addopen(&actions, target, "/dev/full", flags, 0);
        break;
    case Stream::directory:
        ::posix_spawn_file_actions_addopen(&actions, target, "/", O_RDONLY | O_DIRECTORY, 0);
        break;
    }
}

// posix_spawn cannot give the child a limit of its own, so the suite takes the
// limit on while it starts the program, which keeps it.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(bool wanted) : wanted_(wanted) {
        if (!wanted_)
            return;
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = file_size_limit;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            die("setrlimit");
    }
    ~FileSizeLimit() {
        if (wanted_)
            ::setrlimit(RLIMIT_FSIZE, &saved_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

  private:
    bool wanted_;
    rlimit saved_{};
};

// The runner writes to pipes whose reader may have gone, and takes on a
// file-size limit while it starts a program with one: neither may end the
// suite. The programs it starts inherit these ignored dispositions, and get
// the default ones where their launch asks for that.
void ignore_the_runners_signals() {
    static const bool ignored = [] {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigemptyset(&ignore.sa_mask);
        if (::sigaction(SIGPIPE, &ignore, nullptr) != 0 ||
            ::sigaction(SIGXFSZ, &ignore, nullptr) != 0)
            die("sigaction");
        return true;
    }();
    static_cast<void>(ignored);
}

}  // namespace

std::vector<std::string> &program_command() {
    static std::vector<std::string> command;
    return command;
}

std::chrono::seconds &hang_limit() {
    static std::chrono::seconds limit{300};
    return limit;
}

std::string hung() {
    return "the program did not end within " + std::to_string(hang_limit().count()) +
           " s, so it hangs (it was killed)";
}

unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return std::thread::hardware_concurrency();
    return static_cast<unsigned>(CPU_COUNT(&set));
}

bool &program_is_windows_build() {
    static bool windows = false;
    return windows;
}

Outcome run(const std::string &input, const Launch &launch) {
    ignore_the_runners_signals();
    std::vector<std::string> words = program_command();
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int in[2];
    int out[2];
    int err[2];
    if (launch.in == Stream::reset_socket)
        make_reset_socket(in, input);
    else
        make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    const int file = launch.out == Stream::file_at_limit ? make_file_at_limit(launch.room) : -1;
    static const std::string nothing;
    const std::string &to_feed = launch.in == Stream::reset_socket ? nothing : input;

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    attach(actions, STDIN_FILENO, launch.in, in[0], O_RDONLY);
    attach(actions, STDOUT_FILENO, launch.out, file >= 0 ? file : out[1], O_WRONLY);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // Each signal as the launch asks, and none blocked, as from a user's shell,
    // whatever the suite itself blocks.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    if (launch.sigpipe == Disposition::by_default)
        ::sigaddset(&defaults, SIGPIPE);
    if (launch.sigxfsz == Disposition::by_default)
        ::sigaddset(&defaults, SIGXFSZ);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int spawned;
    {
        FileSizeLimit limit(file >= 0);
        spawned = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        errno = spawned;
        die(("cannot start " + words[0]).c_str());
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);

    // The program may stop reading early, so its stdin is fed without blocking.
    if (in[1] >= 0)
        ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    if (in[1] >= 0 && to_feed.empty() && !launch.hold_input_open) {
        ::close(in[1]);
        in[1] = -1;
    }

    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + hang_limit();
    int open_outputs = 2;
    while (open_outputs > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            outcome.timed_out = true;
            break;
        }
        const bool wait_for_prompt = launch.input_after_output || launch.output_gone_after_prompt;
        const bool may_feed = !wait_for_prompt || !outcome.out.empty();
        const int feed = written < to_feed.size() && may_feed ? in[1] : -1;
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
                if (i == 0 && launch.output_gone_after_prompt) {
                    ::close(out[0]);  // the reader leaves
                    out[0] = -1;
                    --open_outputs;
                }
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_outputs;
            }
        }
        if (feed >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(in[1], to_feed.data() + written, to_feed.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
                (written == to_feed.size() && !launch.hold_input_open)) {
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
    if (file >= 0) {
        char buffer[256];
        const off_t start = file_size_limit - static_cast<off_t>(launch.room);
        const ssize_t n = ::pread(file, buffer, sizeof buffer, start);
        if (n > 0)
            outcome.out.assign(buffer, static_cast<std::size_t>(n));
        ::close(file);
    }
    if (WIFEXITED(status))
        outcome.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    return outcome;
}

}  // namespace fti
