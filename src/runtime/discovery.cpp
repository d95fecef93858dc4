/*
 * Looks for the model server's executable on disk and picks its processes out of a process list.
 * find_runtime and running_processes gather this machine's PATH and process snapshot, then hand
 * them to find_runtime_in and match_processes, which take those inputs as arguments and so can run
 * on other folders or a made-up snapshot. No state is kept between calls.
 */
#include "runtime/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/paths.hpp"
#include "platform/search_path.hpp"
#include "text/text.hpp"

namespace kyv::runtime {

std::vector<std::filesystem::path> candidate_folders() {
    return {"/usr/local/bin", "/usr/bin"};
}

RuntimeBinary find_runtime_in(const std::vector<std::filesystem::path>& folders,
                              std::optional<std::string_view> path_value) {
    const auto path_dirs =
        path_value ? platform::path_directories(*path_value) : std::vector<std::filesystem::path>{};

    RuntimeBinary out;
    for (const auto& folder : folders) out.searched.push_back((folder / kExecutableName).string());
    // PATH adds one line however many directories it holds: two folders and three PATH directories
    // give three entries, not five.
    if (!path_dirs.empty()) {
        out.searched.push_back(fmt::format("{} on PATH ({} director{})", kExecutableName,
                                           path_dirs.size(), path_dirs.size() == 1 ? "y" : "ies"));
    }

    auto everywhere = folders;
    everywhere.insert(everywhere.end(), path_dirs.begin(), path_dirs.end());
    if (auto found = platform::find_file_in(everywhere, kExecutableName)) {
        out.path = found->string();
        out.found = true;
    }
    return out;
}

RuntimeBinary find_runtime() {
    // The string must outlive the call below, which only views it.
    const auto path = platform::process_env("PATH");
    return find_runtime_in(candidate_folders(),
                           path ? std::optional<std::string_view>(*path) : std::nullopt);
}

std::vector<std::string> process_names() {
    return {std::string(kExecutableName)};
}

RuntimeProcesses match_processes(const std::vector<platform::ProcessEntry>& snapshot) {
    RuntimeProcesses out;
    // Returning with scanned false and no names keeps "nothing was listed" apart from "listed, but
    // no match".
    if (snapshot.empty()) return out;
    out.scanned = true;
    const auto names = process_names();
    const auto wanted = [&](const std::string& name) {
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& n) { return text::ascii_iequals(name, n); });
    };
    for (const auto& p : snapshot) {
        if (wanted(p.comm)) {
            out.processes.push_back(p.comm);
        } else if (wanted(p.exe_name)) {
            out.processes.push_back(p.exe_name);
        }
    }
    // unique drops only neighbours, so the sort must come first; two "ollama" processes become one
    // entry.
    std::sort(out.processes.begin(), out.processes.end());
    out.processes.erase(std::unique(out.processes.begin(), out.processes.end()),
                        out.processes.end());
    out.running = !out.processes.empty();
    out.names = names;
    return out;
}

RuntimeProcesses running_processes() {
    return match_processes(platform::list_processes());
}

}  // namespace kyv::runtime
