#include "platform/processes.hpp"

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace kyv::platform {
namespace {

bool all_digits(const char* s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

std::optional<ProcessEntry> read_process(pid_t pid) {
    const std::filesystem::path dir = std::filesystem::path("/proc") / std::to_string(pid);
    std::ifstream comm_file(dir / "comm");
    ProcessEntry entry;
    if (!std::getline(comm_file, entry.comm)) return std::nullopt;  // gone already
    entry.pid = pid;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(dir / "exe", ec);
    if (!ec) entry.exe_name = exe.filename().string();
    return entry;
}

std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> out;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return out;
    while (const dirent* e = ::readdir(proc.get())) {
        if (!all_digits(e->d_name)) continue;
        if (auto entry = read_process(static_cast<pid_t>(std::stol(e->d_name))))
            out.push_back(std::move(*entry));
    }
    return out;
}

}  // namespace kyv::platform
