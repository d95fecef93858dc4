// The child-process runner's pipe reader (platform::read_child_output, the
// loop platform::run_child runs once its child has started), as the speech
// recogniser's run reads a child (speech::whisper::engine_output). The target
// plays the child itself, on pipes of its own, in the reader's own thread:
// each time the reader asks whether the child has exited (after each round
// of reading), the played child writes the next read of its standard output
// once the reader has taken everything written before it (the pipe is
// empty), then closes that pipe and does the same on its standard error,
// then exits with a code the input picks; a child ended for going over the
// cap is ended as a killed one. So the reader meets exactly the reads the
// input cut, with no thread or process started. The input is a byte that
// cuts both streams into at most 64 reads each (fuzz::reads_of), a byte for
// the exit code, two bytes for the length of what goes to standard output,
// then the bytes of both streams; the streams are capped at kCap bytes. The
// child is played twice, each stream whole and cut: how it ended, its code
// and what was read (standard error too unless the cap stopped it) are the
// same both times.
//
// Inputs of up to 10000 bytes: streams past their 4 KiB cap.
// libFuzzer: -max_len=10000
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "fuzz_input.hpp"
#include "platform/child.hpp"
#include "platform/child_output.hpp"
#include "platform/unique_fd.hpp"
#include "speech/whisper/engine_run.hpp"

namespace {

using namespace kyv;

constexpr std::size_t kCap = 4096;
// A stream is cut into at most this many reads (the last takes the rest).
constexpr std::size_t kMostReads = 64;

// A pipe whose writing end is the played child's.
struct Pipe {
    platform::UniqueFd read;
    platform::UniqueFd write;
};

Pipe new_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) std::abort();
    return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

// The played child: its two streams' reads, and how far it is.
class PlayedChild {
  public:
    PlayedChild(const std::vector<std::string>& out, const std::vector<std::string>& err,
                platform::UniqueFd out_pipe, platform::UniqueFd err_pipe)
        : streams_{{{out, std::move(out_pipe)}, {err, std::move(err_pipe)}}} {
        step();
    }

    // Writes the next read once the pipe is empty (the rest of one that did
    // not fit, first), closing each stream after its last; true once both
    // are closed, which is the child's exit.
    bool step() {
        while (current_ < streams_.size()) {
            Stream& s = streams_[current_];
            if (s.next < s.reads.size()) {
                const std::string& piece = s.reads[s.next];
                if (s.written == 0) {
                    int queued = 0;
                    if (::ioctl(s.pipe.get(), FIONREAD, &queued) != 0) std::abort();
                    if (queued > 0) return false;  // the reader has not taken it yet
                }
                const ssize_t n =
                    ::write(s.pipe.get(), piece.data() + s.written, piece.size() - s.written);
                if (n < 0 && errno != EAGAIN && errno != EINTR) std::abort();
                if (n > 0) s.written += static_cast<std::size_t>(n);
                if (s.written == piece.size()) {
                    ++s.next;
                    s.written = 0;
                }
                return false;
            }
            s.pipe.reset();
            ++current_;
        }
        return true;
    }

  private:
    struct Stream {
        const std::vector<std::string>& reads;
        platform::UniqueFd pipe;
        std::size_t next = 0;     // the read being written
        std::size_t written = 0;  // of it
    };
    std::array<Stream, 2> streams_;
    std::size_t current_ = 0;
};

std::string child_read_from(const std::vector<std::string>& out,
                            const std::vector<std::string>& err, int code) {
    Pipe out_pipe = new_pipe();
    Pipe err_pipe = new_pipe();
    PlayedChild played(out, err, std::move(out_pipe.write), std::move(err_pipe.write));
    const platform::RunningChild running{
        .reap_if_exited = [&]() -> std::optional<int> {
            if (!played.step()) return std::nullopt;
            return code << 8;  // the wait status of exit(code)
        },
        .kill_and_reap = [] { return SIGKILL; },  // the wait status of a kill
    };
    platform::ChildSpec spec;
    spec.program = "/usr/bin/whisper-cli";
    spec.deadline = std::chrono::seconds(10);
    spec.stream_cap = kCap;
    const platform::ChildOutcome ran =
        platform::read_child_output(std::move(out_pipe.read), std::move(err_pipe.read), running,
                                    spec.deadline, spec.stream_cap);
    if (ran.out.size() > kCap || ran.err.size() > kCap) std::abort();
    if (ran.end == platform::ChildEnd::TimedOut || ran.end == platform::ChildEnd::LostTrack)
        std::abort();  // the played child never stalls
    std::string seen = fmt::format("{} out {}\n", static_cast<int>(ran.end), fuzz::shown(ran.out));
    // Once the cap stopped the child, how much of the other stream was read
    // depends on when.
    if (ran.end != platform::ChildEnd::Overflowed)
        seen += fmt::format("{} err {}\n", ran.exit_code, fuzz::shown(ran.err));
    const auto text = speech::whisper::engine_output(ran, spec);
    if (ran.end == platform::ChildEnd::Overflowed) return seen + (text ? "text" : "error");
    return seen + (text ? "text " + fuzz::shown(*text) : "error: " + text.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    if (input.size() < 4) return 0;
    const char cut = input[0];
    const int code = static_cast<std::uint8_t>(input[1]) % 4;
    const std::size_t out_size = std::min<std::size_t>(
        input.size() - 4, static_cast<std::size_t>(static_cast<std::uint8_t>(input[2])) << 8 |
                              static_cast<std::uint8_t>(input[3]));
    const std::string out = cut + std::string(input.substr(4, out_size));
    const std::string err = cut + std::string(input.substr(4 + out_size));
    const auto [out_whole, out_cut] = fuzz::whole_and_cut(out, kMostReads);
    const auto [err_whole, err_cut] = fuzz::whole_and_cut(err, kMostReads);
    fuzz::require_same(child_read_from(out_whole, err_whole, code),
                       child_read_from(out_cut, err_cut, code));
    return 0;
}
