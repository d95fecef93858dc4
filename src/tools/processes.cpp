/*
 * Lists, finds, kills and launches programs. The first three walk a fresh process snapshot and
 * pass each entry through one naming function, so a name shown by the list is the same name that a
 * search or a kill compares. A launch first asks the application finder for a path, falls back to
 * the caller's text, resolves that to something startable and only then starts it detached.
 * Failures of the launch steps share one message format.
 */
#include "tools/processes.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "platform/process_kill.hpp"
#include "platform/processes.hpp"
#include "platform/search_path.hpp"
#include "platform/spawn.hpp"
#include "text/text.hpp"
#include "tools/system.hpp"
#include "tools/tool_error.hpp"

namespace kyv::tools {
namespace {

// The wait applies to each process in turn, so a kill that matches three stubborn processes can
// take about 6 s.
constexpr std::chrono::milliseconds kKillWait{2000};

std::string name_of(const platform::ProcessEntry& p) {
    std::string_view name = p.exe_name;
    // An executable replaced since the start still names the process.
    constexpr std::string_view kDeleted = " (deleted)";
    // The suffix has to go before the comparison, or a program updated while running would no
    // longer match its own name.
    if (name.ends_with(kDeleted)) name.remove_suffix(kDeleted.size());
    if (name.empty()) name = p.comm;
    return text::from_utf8_lossy(name);
}

// Why a launch could not start the program: a code and a description.
struct LaunchFailure {
    ToolErrorCode code;
    std::string description;
};

// The program text as the system will start it: a path as given, or a bare
// name found in Kyv's own folder or an absolute PATH folder.
Result<std::string, LaunchFailure> resolve_program(const std::string& program,
                                                   const platform::EnvReader& env) {
    // The empty test must come first, since back() on an empty string is undefined.
    if (program.empty() || program.back() == '/')
        return std::unexpected(
            LaunchFailure{ToolErrorCode::ToolFailure, "program path has no file name"});
    if (auto checked = platform::check_path_text(program); !checked)
        return std::unexpected(
            LaunchFailure{ToolErrorCode::ToolFailure, std::move(checked).error()});
    // Any slash makes the text a path, returned unchecked; a file that is missing shows up as a
    // failure of the start itself.
    if (program.find('/') != std::string::npos) return program;
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Kyv's own folder goes in ahead of the PATH folders. If the link cannot be read, the search
    // goes on with PATH alone.
    if (!ec) folders.push_back(self.parent_path());
    for (auto& folder : platform::path_directories(env("PATH").value_or("")))
        folders.push_back(std::move(folder));
    if (auto found = platform::find_file_in(folders, program)) return found->string();
    return std::unexpected(LaunchFailure{ToolErrorCode::NotFound, "program not found"});
}

}  // namespace

std::vector<std::string> process_list() {
    std::vector<std::string> out;
    for (const auto& p : platform::list_processes()) out.push_back(name_of(p));
    return out;
}

bool process_find_by_name(std::string name) {
    for (const auto& p : platform::list_processes())
        if (system::process_name_matches(name_of(p), name)) return true;
    return false;
}

std::uint32_t process_kill_by_name(std::string name) {
    auto wanted = [&](const platform::ProcessEntry& p) {
        return system::process_name_matches(name_of(p), name);
    };
    const pid_t self = ::getpid();
    std::uint32_t matched = 0;
    for (const auto& p : platform::list_processes()) {
        if (p.pid == 1 || p.pid == self || !wanted(p)) continue;
        // Counted before the kill, whose result is dropped: the answer is the number of matches,
        // not of processes that ended. The predicate goes along so that the name can be checked
        // again on the held process, in case the pid was reused since the snapshot.
        ++matched;
        (void)platform::kill_process(p.pid, wanted, kKillWait);
    }
    return matched;
}

Result<std::int64_t> process_launch(std::string app_path_or_name) {
    return launch_application(app_path_or_name, platform::process_env);
}

Result<std::int64_t> launch_application(const std::string& app_path_or_name,
                                        const platform::EnvReader& env) {
    // With no match from the finder, the text is used as typed, which is how plain paths and
    // programs on PATH get through.
    const std::string program =
        system::find_application(app_path_or_name, env).value_or(app_path_or_name);
    auto failed = [&](ToolErrorCode code, std::string_view why) {
        return fail(fmt::format("{}: failed to launch '{}' (resolved from '{}'): {}",
                                to_string(code), program, app_path_or_name, why));
    };
    const auto resolved = resolve_program(program, env);
    if (!resolved) return failed(resolved.error().code, resolved.error().description);
    const auto started = platform::start_detached(*resolved, {});
    if (!started) {
        const auto& why = started.error();
        if (why.os_error == 0) return failed(ToolErrorCode::ToolFailure, why.text);
        return failed(tool_error_code_of(why.os_error), os_error_description(why.os_error));
    }
    return static_cast<std::int64_t>(*started);
}

}  // namespace kyv::tools
