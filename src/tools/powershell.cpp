/*
 * Runs one PowerShell command and turns each way the child can end into either its decoded output
 * or one failure text. The short entry point only supplies the process environment and the
 * standard deadline; the other does the lookup on PATH, the run and the sorting of results.
 */
#include "tools/powershell.hpp"

#include <fmt/format.h>

#include "platform/child.hpp"
#include "platform/search_path.hpp"
#include "text/text.hpp"
#include "tools/tool_error.hpp"

namespace kyv::tools {

Result<std::string> run_powershell(std::string command) {
    return run_powershell_with(command, platform::process_env, kPowershellDeadline);
}

Result<std::string> run_powershell_with(const std::string& command, const platform::EnvReader& env,
                                        std::chrono::milliseconds deadline) {
    const auto program =
        platform::find_file_in(platform::path_directories(env("PATH").value_or("")), "powershell");
    if (!program) return fail("program not found");

    platform::ChildSpec spec;
    spec.program = program->string();
    spec.args = {"-NoProfile", "-Command", command};
    spec.deadline = deadline;
    const auto ran = platform::run_child(spec);
    if (!ran) {
        // An os_error of 0 marks a failure with no errno behind it, so the runner's own text is
        // used instead.
        const auto& why = ran.error();
        return fail(why.os_error == 0 ? why.text : os_error_description(why.os_error));
    }
    switch (ran->end) {
        case platform::ChildEnd::TimedOut:
            // Rounded up to whole seconds: a deadline of 1500 ms reads as 2 s, never as less than
            // was allowed.
            return fail(fmt::format("PowerShell did not finish within {} s; it was stopped",
                                    std::chrono::ceil<std::chrono::seconds>(deadline).count()));
        case platform::ChildEnd::Overflowed:
            return fail(fmt::format("PowerShell printed more than {} MiB; it was stopped",
                                    spec.stream_cap >> 20));
        case platform::ChildEnd::LostTrack:
            return fail(
                fmt::format("PowerShell could not be watched ({}); it was stopped", ran->lost));
        // Only a child that exited by itself gets as far as the exit code below.
        case platform::ChildEnd::Exited:
            break;
    }
    if (ran->exit_code != 0) return fail(text::from_utf8_lossy(ran->err));
    return text::from_utf8_lossy(ran->out);
}

}  // namespace kyv::tools
