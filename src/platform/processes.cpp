/*
 * Answers questions about processes by reading /proc afresh on every call; no state is kept
 * between calls. A process may end between two reads, so a missing file or link is an ordinary
 * answer (none, false or a skipped entry) and not an error. list_processes passes the numeric
 * folder names to read_process, while listens_on_loopback and lock_holders first write down how
 * the kernel would print what they look for and then match table rows against that text.
 */
#include "platform/processes.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace kyv::platform {
namespace {

// Tells process folders in /proc from entries such as "self" or "meminfo". The empty name is
// refused too, so what passes has digits for std::stol to read.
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
    // A failed read, as for a kernel thread, which has no program file, leaves exe_name empty and
    // still gives the entry.
    if (!ec) entry.exe_name = exe.filename().string();
    return entry;
}

bool process_runs(pid_t pid) {
    if (pid <= 0) return false;
    std::ifstream stat_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    std::string stat;
    if (!std::getline(stat_file, stat)) return false;
    // "pid (comm) S ...": the name may hold any byte but ends at the last ')'.
    const auto name_end = stat.rfind(')');
    // The state letter stands two past the last ')': in "7 (a) b) S 1" that is index 7, and the
    // state is at 9. A line cut before it counts as not running.
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    const char state = stat[name_end + 2];
    // Every other letter counts as running, so a process that sleeps (S) or waits on a device (D)
    // passes.
    return state != 'T' && state != 't' && state != 'Z' && state != 'X';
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

bool listens_on_loopback(pid_t pid, std::uint16_t port) {
    if (pid <= 0) return false;
    // /proc/net/tcp shows an address as the hex of its network-order bytes
    // read as a native integer, and the port in host order.
    in_addr loopback{};
    ::inet_pton(AF_INET, "127.0.0.1", &loopback);
    const std::string local = fmt::format("{:08X}:{:04X}", loopback.s_addr, port);
    constexpr std::string_view kListen = "0A";

    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, inode;
        long uid = -1, timeout = 0;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // A short row or a number that does not parse turns `fields` false and is skipped. The
        // inode is stored the way a descriptor's link shows a socket, "socket:[12345]", so the
        // walk below can compare plain text.
        if (fields && address == local && state == kListen && uid == static_cast<long>(::getuid()))
            inodes.insert("socket:[" + inode + "]");
    }
    if (inodes.empty()) return false;

    const std::filesystem::path fds = fmt::format("/proc/{}/fd", pid);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        // Has its own error code: a descriptor closed during the walk skips just itself, whereas
        // an error in `ec` ends the loop.
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(it->path(), link_ec);
        if (!link_ec && inodes.contains(target.native())) return true;
    }
    return false;
}

std::optional<std::vector<pid_t>> lock_holders(const std::string& path, off_t start,
                                               off_t count) {
    struct stat st {};
    // A file that cannot be looked up gives an empty list, while none is kept for an unreadable
    // lock table. stat is used because closing any descriptor of the file would drop this
    // process's own POSIX locks on it.
    if (::stat(path.c_str(), &st) != 0) return std::vector<pid_t>();
    std::ifstream locks("/proc/locks");
    if (!locks) return std::nullopt;
    // "1: POSIX  ADVISORY  READ 1234 fe:00:5678 128 128": the device's
    // numbers in hex, the inode and the bytes in decimal ("EOF": to the end).
    // A line whose second field is "->" is a lock waited for, not held.
    const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                         static_cast<unsigned long>(st.st_ino));
    std::vector<pid_t> holders;
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, kind, advisory, mode, device, first, last;
        long pid = 0;
        fields >> id >> kind >> advisory >> mode >> pid >> device >> first >> last;
        if (!fields || kind != "POSIX" || device != file || pid <= 0) continue;
        const long long from = std::atoll(first.c_str());
        const bool to_end = last == "EOF";
        const long long to = to_end ? 0 : std::atoll(last.c_str());
        // The row's range includes its last byte, the range asked for ends before start + count.
        // With start 120 and count 8, a row "128 128" is passed over and a row "100 120" counts.
        if (from >= start + count || (!to_end && to < start)) continue;
        if (std::ranges::find(holders, static_cast<pid_t>(pid)) == holders.end())
            holders.push_back(static_cast<pid_t>(pid));
    }
    return holders;
}

}  // namespace kyv::platform
