#include "platform/become_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <span>

#include "platform/descriptor_limit.hpp"

namespace kyv::platform {
namespace {

[[noreturn]] void fail_step(int report) {
    write_report(report, Report::Failure, errno);
    ::_exit(127);
}

// Closes every descriptor above 2 except those of `keep` (ascending, each
// above 2): the report pipe, which closes itself at exec, and the program's
// own descriptor, if any.
void close_descriptors_above_stderr(std::span<const int> keep, long open_max) {
    bool closed = true;
    unsigned from = 3;
    for (const int fd : keep) {
        const auto kept = static_cast<unsigned>(fd);
        if (closed && kept > from) closed = ::syscall(SYS_close_range, from, kept - 1, 0U) == 0;
        from = kept + 1;
    }
    if (closed) closed = ::syscall(SYS_close_range, from, UINT_MAX, 0U) == 0;
    if (closed) return;
    for (long fd = 3; fd < open_max; ++fd)
        if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(static_cast<int>(fd));
}

// Sets every signal's disposition back to the default. glibc's signal()
// refuses the two real-time signals it reserves for itself (32 and 33), yet
// an ignored disposition of theirs is inherited across exec like any other
// (make, for one, starts its commands with them ignored); the kernel call
// resets them too.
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

// A descriptor that Kyv got on 0, 1 or 2 (it ran with a standard stream
// closed) is moved above 2 before the standard streams are replaced.
int above_stderr(int fd, int report) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) fail_step(report);
    return moved;
}

}  // namespace

void write_report(int fd, Report kind, int value) {
    const ReportMessage m{kind, value};
    // A short write of a few bytes to a pipe does not happen; nothing to do on
    // failure in a child that is about to exit.
    [[maybe_unused]] ssize_t n = ::write(fd, &m, sizeof m);
}

Reports read_reports(int fd) {
    Reports reports;
    ReportMessage m{};
    for (;;) {
        const ssize_t n = ::read(fd, &m, sizeof m);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof m)) break;  // end of file
        if (m.kind == Report::Pid) reports.pid = static_cast<pid_t>(m.value);
        if (m.kind == Report::Failure && reports.failure == 0) reports.failure = m.value;
    }
    return reports;
}

Argv::Argv(const std::string& program, const std::vector<std::string>& args) {
    owned_.reserve(args.size() + 1);
    owned_.push_back(program);
    owned_.insert(owned_.end(), args.begin(), args.end());
    pointers_.reserve(owned_.size() + 1);
    for (auto& a : owned_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
}

ProgramImage program_image(const char* program, char* const* argv) {
    ProgramImage image;
    image.program = program;
    image.argv = argv;
    image.open_max = std::max(::sysconf(_SC_OPEN_MAX), 1024L);
    image.soft_limit = inherited_descriptor_limit();
    return image;
}

void become_program(const ProgramImage& image) {
    int report = image.report;
    if (report <= 2) {
        report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
        if (report < 0) ::_exit(127);
    }
    const int out = above_stderr(image.out, report);
    const int err = above_stderr(image.err, report);
    const int program_fd = above_stderr(image.program_fd, report);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    default_signal_dispositions();

    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) fail_step(report);
    // Every source is above 2, so no dup2 below overwrites another's source.
    const int null_fd = above_stderr(opened, report);
    const int sources[3] = {null_fd, out >= 0 ? out : null_fd, err >= 0 ? err : null_fd};
    for (int fd = 0; fd <= 2; ++fd) {
        if (::dup2(sources[fd], fd) < 0) fail_step(report);
    }
    int keep[2] = {report, program_fd};
    std::size_t kept = 1;
    if (program_fd >= 0) {
        kept = 2;
        if (program_fd < report) std::swap(keep[0], keep[1]);
    }
    close_descriptors_above_stderr(std::span<const int>(keep, kept), image.open_max);
    if (image.soft_limit) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = *image.soft_limit;
            (void)::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

    if (image.working_dir != nullptr && ::chdir(image.working_dir) != 0) fail_step(report);
    if (program_fd >= 0)
        ::fexecve(program_fd, image.argv, environ);
    else
        ::execv(image.program, image.argv);
    fail_step(report);
}

}  // namespace kyv::platform
