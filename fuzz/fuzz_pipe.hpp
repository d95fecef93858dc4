// Readers of files and pipes met with the reads the fuzzer cut: the bytes go
// through a named pipe, one read's worth at a time, each written only once
// the reader has taken everything written before it (the pipe is empty), so
// a reader that loops over read() sees exactly those reads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kyv::fuzz {

// Calls `read(path)` while `reads` are fed, one after another, into a named
// pipe at `path` (made here, removed after), and returns what it returned.
// The pipe's writing end is open before the reader comes (read and write, so
// that the reader's opening never waits), and closes once the reader has
// taken the last read: it then meets the end of the file. Feeding stops
// when the reader returns. No reads: an empty file instead.
template <class Read>
auto read_through_pipe(const std::filesystem::path& path, const std::vector<std::string>& reads,
                       Read read) {
    ::unlink(path.c_str());
    if (reads.empty()) {
        // No bytes: an empty file (a pipe's end could come before its reader).
        const int empty = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (empty < 0 || ::close(empty) != 0) std::abort();
        auto result = read(path);
        ::unlink(path.c_str());
        return result;
    }
    if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        // Waits for `events` on the pipe, or until the reader has returned.
        const auto wait_for = [&](short events) {
            pollfd p{fd, events, 0};
            while (!returned.load() && ::poll(&p, 1, 2) <= 0) {
            }
            return !returned.load();
        };
        for (const std::string& piece : reads) {
            // Until the reader has taken what came before.
            for (int queued = 1; queued > 0;) {
                if (returned.load()) return;
                if (::ioctl(fd, FIONREAD, &queued) != 0) std::abort();
                if (queued > 0) std::this_thread::yield();
            }
            for (std::size_t sent = 0; sent < piece.size();) {
                const ssize_t n = ::write(fd, piece.data() + sent, piece.size() - sent);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    std::abort();
                else if (!wait_for(POLLOUT))
                    return;
            }
        }
    });
    // The end of the file comes once the reader has taken the last read.
    std::thread closer([&] {
        writer.join();
        for (int queued = 1; queued > 0 && !returned.load();) {
            if (::ioctl(fd, FIONREAD, &queued) != 0) std::abort();
            if (queued > 0) std::this_thread::yield();
        }
        ::close(fd);
    });
    auto result = read(path);
    returned.store(true);
    closer.join();
    ::unlink(path.c_str());
    return result;
}

}  // namespace kyv::fuzz
