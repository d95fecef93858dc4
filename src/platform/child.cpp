// Fork and exec by become_program.hpp, the child first taking a process group
// of its own. Not posix_spawn: it cannot give the child the descriptor soft
// limit Kyv started with (setrlimit must run in the child, before exec). The
// pipes are made close-on-exec; their write ends are put on 1 and 2 (which
// clears the flag there). A failed start is read from the report pipe. Its
// output is read by read_child_output (child_output.hpp); its exit is seen
// through a pidfd polled next to the pipes.
#include "platform/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/become_program.hpp"
#include "platform/child_output.hpp"
#include "platform/pidfd.hpp"
#include "platform/unique_fd.hpp"

namespace kyv::platform {
namespace {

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
    image.program_fd = spec.program_fd;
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

    // The child's whole group is killed; the group outlives the child as long
    // as one member lives, so its id is not reused while it matters.
    const UniqueFd exit_fd = open_pidfd(pid);
    const RunningChild child{
        .exit_fd = exit_fd.get(),
        .reap_if_exited = [pid]() -> std::optional<int> {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return status;
            return std::nullopt;
        },
        .kill_and_reap =
            [pid] {
                ::kill(-pid, SIGKILL);
                int status = 0;
                wait_reaped(pid, status);
                return status;
            },
    };
    return read_child_output(std::move(out_read), std::move(err_read), child, spec.deadline,
                             spec.stream_cap);
}

}  // namespace kyv::platform
