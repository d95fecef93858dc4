// One poll over both pipes and the child's exit descriptor per round; what a
// pipe holds is read whole each time it is ready.
#include "platform/child_output.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "util/os_error.hpp"

namespace kyv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long the pipes are still read after the child has exited.
constexpr std::chrono::milliseconds kGraceAfterExit{250};

// A child ended by SIGKILL (9) gives 137, that is 128 + 9.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// One output pipe being drained.
struct Stream {
    // An empty fd marks a stream that is finished. `text` points into the caller's outcome, which
    // must stay in place while the stream is in use.
    UniqueFd fd;
    std::string* text;
    bool over_cap = false;
};

// Reads what is there; false at end of file (or a read error).
bool drain(Stream& s, std::size_t cap) {
    // One read per call: after poll reported the pipe ready, a second read could block. Anything
    // beyond 64 KiB waits for the next round.
    std::array<char, 65536> buf;
    const ssize_t n = ::read(s.fd.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    // With a cap of 10 and 8 bytes held, room is 2: a read of 5 appends 2 and sets over_cap.
    // Filling the cap exactly does not. The inner min keeps the unsigned subtraction from
    // wrapping.
    const std::size_t room = cap - std::min(cap, s.text->size());
    s.text->append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
    if (static_cast<std::size_t>(n) > room) s.over_cap = true;
    return true;
}

}  // namespace

ChildOutcome read_child_output(UniqueFd out, UniqueFd err, const RunningChild& child,
                               std::chrono::milliseconds deadline_after,
                               std::size_t stream_cap) {
    ChildOutcome outcome;
    std::array<Stream, 2> streams{Stream{std::move(out), &outcome.out},
                                  Stream{std::move(err), &outcome.err}};
    const auto deadline = Clock::now() + deadline_after;
    std::optional<Clock::time_point> exited_at;
    int status = 0;

    for (;;) {
        const bool pipes_open = streams[0].fd || streams[1].fd;
        if (exited_at && !pipes_open) break;
        const auto now = Clock::now();
        auto until = deadline;
        // After the exit, whichever comes first ends the reading, and the outcome stays Exited.
        if (exited_at) until = std::min(until, *exited_at + kGraceAfterExit);
        if (now >= until) {
            // A child already reaped must not be killed or waited for again; then only the reading
            // stops.
            if (!exited_at) {
                status = child.kill_and_reap();
                outcome.end = ChildEnd::TimedOut;
            }
            break;
        }
        // Rounded up, because a remainder of 0.4 ms cut to 0 would make poll return at once and
        // the loop spin.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        // Without a pidfd, poll cannot report the exit, so the child is checked at least every 10
        // ms.
        if (child.exit_fd < 0 && !exited_at) wait = std::min(wait, std::chrono::milliseconds(10));

        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        std::array<Stream*, 3> owner{};
        for (auto& s : streams) {
            if (!s.fd) continue;
            owner[count] = &s;
            fds[count++] = {s.fd.get(), POLLIN, 0};
        }
        // Its owner entry stays null, so the drain loop below skips it; it serves only to wake
        // poll.
        if (child.exit_fd >= 0 && !exited_at) fds[count++] = {child.exit_fd, POLLIN, 0};
        const int ready =
            ::poll(fds.data(), count, static_cast<int>(std::min<long>(wait.count(), 60'000)));
        if (ready < 0 && errno != EINTR) {
            // Nothing sensible is left to watch: end the child.
            outcome.lost = util::os_error_text(errno);
            if (!exited_at) status = child.kill_and_reap();
            outcome.end = ChildEnd::LostTrack;
            break;
        }
        // Any event counts, hang-up included: the read then yields leftover bytes or the end of
        // file. After an interrupted poll, revents are still zero and nothing is read.
        for (nfds_t i = 0; i < count; ++i) {
            if (owner[i] == nullptr || fds[i].revents == 0) continue;
            if (!drain(*owner[i], stream_cap)) owner[i]->fd.reset();
        }
        if (streams[0].over_cap || streams[1].over_cap) {
            if (!exited_at) status = child.kill_and_reap();
            outcome.end = ChildEnd::Overflowed;
            break;
        }
        if (!exited_at) {
            // Asked every round, whatever woke poll. The loop then goes on, to collect output
            // still in the pipes.
            if (const auto ended = child.reap_if_exited()) {
                status = *ended;
                exited_at = Clock::now();
            }
        }
    }
    outcome.exit_code = exit_code_of(status);
    return outcome;
}

}  // namespace kyv::platform
