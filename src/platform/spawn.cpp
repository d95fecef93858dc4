// Double fork with a report pipe (become_program.hpp): the middle process
// reports the grandchild's pid, a failed step its errno; the parent reads
// until end of file, which comes when the program image replaced the
// grandchild (success) or after the failure was written.
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/become_program.hpp"
#include "platform/paths.hpp"
#include "platform/unique_fd.hpp"

namespace kyv::platform {

Result<void, StartFailure> check_child_strings(std::string_view program,
                                               const std::vector<std::string>& args,
                                               std::string_view working_dir) {
    for (const std::string_view path : {program, working_dir}) {
        if (auto checked = check_path_text(path); !checked)
            return std::unexpected(StartFailure{0, std::move(checked).error()});
    }
    for (const auto& arg : args) {
        if (arg.find('\0') != std::string::npos)
            return std::unexpected(StartFailure{0, std::string(kArgHasNul)});
    }
    return {};
}

Result<pid_t, StartFailure> start_detached(const std::string& program,
                                           const std::vector<std::string>& args) {
    TRY(check_child_strings(program, args));
    const Argv argv(program, args);
    ProgramImage image = program_image(program.c_str(), argv.data());

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(StartFailure::from_errno(errno));
    const UniqueFd read_end(pipe_fds[0]);
    UniqueFd write_end(pipe_fds[1]);
    image.report = write_end.get();

    const pid_t child = ::fork();
    if (child < 0) return std::unexpected(StartFailure::from_errno(errno));
    if (child == 0) {
        if (::setsid() < 0) {
            write_report(image.report, Report::Failure, errno);
            ::_exit(127);
        }
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            write_report(image.report, Report::Failure, errno);
            ::_exit(127);
        }
        if (grandchild == 0) become_program(image);
        write_report(image.report, Report::Pid, static_cast<int>(grandchild));
        ::_exit(0);
    }

    write_end.reset();
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    const Reports reports = read_reports(read_end.get());
    if (reports.failure != 0) return std::unexpected(StartFailure::from_errno(reports.failure));
    if (reports.pid <= 0)
        return std::unexpected(
            StartFailure{0, "the starting process ended without reporting the program"});
    return reports.pid;
}

Result<pid_t> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    auto started = start_detached(program, args);
    if (!started) return fail(std::move(started).error().text);
    return *started;
}

}  // namespace kyv::platform
