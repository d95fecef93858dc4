// Double fork with an exec-status pipe. The pipe is close-on-exec: the parent
// reads until end of file, which comes when the program image replaced the
// grandchild (success) or after the child wrote the errno of the failed step.
// Everything the children use is prepared before the first fork, because after
// fork in a threaded process only async-signal-safe calls are allowed.
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "platform/descriptor_limit.hpp"
#include "util/os_error.hpp"

namespace kyv::platform {
namespace {

// What the children report through the pipe.
enum class Report : int { Pid = 1, Failure = 2 };

struct Message {
    Report kind;
    int value;  // the grandchild's pid, or an errno
};

void write_message(int fd, Report kind, int value) {
    const Message m{kind, value};
    // A short write of a few bytes to a pipe does not happen; nothing to do on
    // failure in a child that is about to exit.
    [[maybe_unused]] ssize_t n = ::write(fd, &m, sizeof m);
}

// Closes every descriptor above 2 except `keep` (the report pipe, which
// closes itself at exec).
void close_descriptors_above_stderr(int keep, long open_max) {
    bool closed = true;
    if (keep > 3) closed = ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U) == 0;
    if (closed)
        closed = ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), UINT_MAX, 0U) == 0;
    if (closed) return;
    for (long fd = 3; fd < open_max; ++fd)
        if (fd != keep) ::close(static_cast<int>(fd));
}

// Sets every signal's disposition back to the default. glibc's signal()
// refuses the two real-time signals it reserves for itself (32 and 33), yet
// an ignored disposition of theirs is inherited across exec like any other
// (make, for one, starts its commands with them ignored); the kernel call
// resets them too. Async-signal-safe.
void default_signal_dispositions() {
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    struct KernelSigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    };
    const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 32; sig < SIGRTMIN; ++sig)
        ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
}

// Runs in the grandchild: never returns. `soft_limit`: the descriptor limit
// the program gets, when Kyv raised its own.
[[noreturn]] void become_program(const char* program, char* const* argv, int report, long open_max,
                                 std::optional<rlim_t> soft_limit) {
    if (report <= 2) {
        // Kyv ran with a standard stream closed and the pipe took its number:
        // move the pipe out of the way before the streams are replaced.
        const int moved = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) ::_exit(127);
        report = moved;
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    default_signal_dispositions();

    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        write_message(report, Report::Failure, errno);
        ::_exit(127);
    }
    for (int fd = 0; fd <= 2; ++fd) {
        if (null_fd != fd && ::dup2(null_fd, fd) < 0) {
            write_message(report, Report::Failure, errno);
            ::_exit(127);
        }
    }
    if (null_fd > 2 && null_fd != report) ::close(null_fd);
    close_descriptors_above_stderr(report, open_max);
    if (soft_limit) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = *soft_limit;
            (void)::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

    ::execv(program, argv);
    write_message(report, Report::Failure, errno);
    ::_exit(127);
}

}  // namespace

Result<pid_t, StartFailure> start_detached(const std::string& program,
                                           const std::vector<std::string>& args) {
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    const long open_max = std::max(::sysconf(_SC_OPEN_MAX), 1024L);
    const std::optional<rlim_t> soft_limit = inherited_descriptor_limit();

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(StartFailure::from_errno(errno));
    const int read_end = pipe_fds[0];
    const int write_end = pipe_fds[1];

    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(read_end);
        ::close(write_end);
        return std::unexpected(StartFailure::from_errno(err));
    }
    if (child == 0) {
        ::close(read_end);
        if (::setsid() < 0) {
            write_message(write_end, Report::Failure, errno);
            ::_exit(127);
        }
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            write_message(write_end, Report::Failure, errno);
            ::_exit(127);
        }
        if (grandchild == 0)
            become_program(program.c_str(), argv.data(), write_end, open_max, soft_limit);
        write_message(write_end, Report::Pid, static_cast<int>(grandchild));
        ::_exit(0);
    }

    ::close(write_end);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }

    pid_t pid = 0;
    int failure = 0;
    Message m{};
    for (;;) {
        const ssize_t n = ::read(read_end, &m, sizeof m);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof m)) break;  // end of file
        if (m.kind == Report::Pid) pid = static_cast<pid_t>(m.value);
        if (m.kind == Report::Failure && failure == 0) failure = m.value;
    }
    ::close(read_end);

    if (failure != 0) return std::unexpected(StartFailure::from_errno(failure));
    if (pid <= 0)
        return std::unexpected(
            StartFailure{0, "the starting process ended without reporting the program"});
    return pid;
}

Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    auto started = start_detached(program, args);
    if (!started) return fail(std::move(started).error().text);
    return *started;
}

}  // namespace kyv::platform
