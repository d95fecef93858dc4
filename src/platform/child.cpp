// Fork and exec by become_program.hpp, the child first taking a process group
// of its own. Not posix_spawn: it cannot give the child the descriptor soft
// limit Kyv started with (setrlimit must run in the child, before exec). The
// pipes are made close-on-exec; their write ends are put on 1 and 2 (which
// clears the flag there). A failed start is read from the report pipe. Exit
// is seen through a pidfd polled next to the pipes.
#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/become_program.hpp"
#include "platform/pidfd.hpp"
#include "platform/unique_fd.hpp"
#include "util/os_error.hpp"

namespace kyv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long the pipes are still read after the child has exited.
constexpr std::chrono::milliseconds kGraceAfterExit{250};

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// One output pipe being drained.
struct Stream {
    UniqueFd fd;
    std::string* text;
    bool over_cap = false;
};

// Reads what is there; false at end of file (or a read error).
bool drain(Stream& s, std::size_t cap) {
    std::array<char, 65536> buf;
    const ssize_t n = ::read(s.fd.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    const std::size_t room = cap - std::min(cap, s.text->size());
    s.text->append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
    if (static_cast<std::size_t>(n) > room) s.over_cap = true;
    return true;
}

void wait_reaped(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Result<ChildOutcome, StartFailure> run_child(const ChildSpec& spec) {
    TRY(check_child_strings(spec.program, spec.args, spec.working_dir));
    int out_pipe[2], err_pipe[2], report_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(StartFailure::from_errno(errno));
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(StartFailure::from_errno(errno));
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
    if (::pipe2(report_pipe, O_CLOEXEC) != 0)
        return std::unexpected(StartFailure::from_errno(errno));
    const UniqueFd report_read(report_pipe[0]);
    UniqueFd report_write(report_pipe[1]);

    const Argv argv(spec.program, spec.args);
    ProgramImage image = program_image(spec.program.c_str(), argv.data());
    image.out = out_write.get();
    image.err = err_write.get();
    image.report = report_write.get();
    if (!spec.working_dir.empty()) image.working_dir = spec.working_dir.c_str();

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(StartFailure::from_errno(errno));
    if (pid == 0) {
        if (::setpgid(0, 0) != 0) {
            write_report(image.report, Report::Failure, errno);
            ::_exit(127);
        }
        become_program(image);
    }
    out_write.reset();
    err_write.reset();
    report_write.reset();
    // End of file once the program image replaced the child (its group is
    // set by then), or the errno of the step that failed.
    if (const int failure = read_reports(report_read.get()).failure; failure != 0) {
        int status = 0;
        wait_reaped(pid, status);
        return std::unexpected(StartFailure::from_errno(failure));
    }

    // Kills the child's whole group; the group outlives the child as long as
    // one member lives, so its id is not reused while it matters.
    auto kill_group = [pid] { ::kill(-pid, SIGKILL); };

    ChildOutcome outcome;
    std::array<Stream, 2> streams{Stream{std::move(out_read), &outcome.out},
                                  Stream{std::move(err_read), &outcome.err}};
    const UniqueFd exit_fd = open_pidfd(pid);
    const auto deadline = Clock::now() + spec.deadline;
    std::optional<Clock::time_point> exited_at;
    int status = 0;

    for (;;) {
        const bool pipes_open = streams[0].fd || streams[1].fd;
        if (exited_at && !pipes_open) break;
        const auto now = Clock::now();
        auto until = deadline;
        if (exited_at) until = std::min(until, *exited_at + kGraceAfterExit);
        if (now >= until) {
            if (!exited_at) {
                kill_group();
                wait_reaped(pid, status);
                outcome.end = ChildEnd::TimedOut;
            }
            break;
        }
        // Without a pidfd (an old kernel) the child is looked at every 10 ms.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (!exit_fd && !exited_at) wait = std::min(wait, std::chrono::milliseconds(10));

        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        std::array<Stream*, 3> owner{};
        for (auto& s : streams) {
            if (!s.fd) continue;
            owner[count] = &s;
            fds[count++] = {s.fd.get(), POLLIN, 0};
        }
        if (exit_fd && !exited_at) fds[count++] = {exit_fd.get(), POLLIN, 0};
        const int ready =
            ::poll(fds.data(), count, static_cast<int>(std::min<long>(wait.count(), 60'000)));
        if (ready < 0 && errno != EINTR) {
            // Nothing sensible is left to watch: end the child.
            outcome.lost = util::os_error_text(errno);
            if (!exited_at) {
                kill_group();
                wait_reaped(pid, status);
            }
            outcome.end = ChildEnd::LostTrack;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (owner[i] == nullptr || fds[i].revents == 0) continue;
            if (!drain(*owner[i], spec.stream_cap)) owner[i]->fd.reset();
        }
        if (streams[0].over_cap || streams[1].over_cap) {
            if (!exited_at) {
                kill_group();
                wait_reaped(pid, status);
            }
            outcome.end = ChildEnd::Overflowed;
            break;
        }
        if (!exited_at && ::waitpid(pid, &status, WNOHANG) == pid) exited_at = Clock::now();
    }
    outcome.exit_code = exit_code_of(status);
    return outcome;
}

}  // namespace kyv::platform
