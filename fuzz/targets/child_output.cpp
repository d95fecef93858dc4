// The child-process runner's pipe reader (platform::run_child), as the
// speech recogniser's run reads it (speech::whisper::engine_output): a child
// that prints the input on its standard output, then on its standard error,
// and exits with a code the input picks. The input is a byte that cuts both
// streams into reads (fuzz::reads_of), a byte for the exit code, two bytes
// for the length of what goes to standard output, then the bytes of both
// streams. Each stream goes through a named pipe the child copies from
// (cat), so the runner reads it in the pieces the fuzzer cut; the streams
// are capped at kCap bytes. The child runs twice, each stream whole and cut:
// how it ended, its code and what was read (standard error too unless the
// cap stopped it) are the same both times.
//
// Inputs of up to 10000 bytes: streams past their 4 KiB cap; a child may
// take seconds to start on a loaded machine.
// libFuzzer: -max_len=10000 -timeout=10
#include <cstdlib>

#include <fmt/format.h>

#include "fuzz_input.hpp"
#include "fuzz_pipe.hpp"
#include "fuzz_session.hpp"
#include "platform/child.hpp"
#include "speech/whisper/engine_run.hpp"

namespace {

using namespace kyv;

constexpr std::size_t kCap = 4096;

std::string child_read_from(const std::vector<std::string>& out,
                            const std::vector<std::string>& err, int code) {
    const auto folder = fuzz::private_folder();
    platform::ChildSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", fmt::format("cat \"$0\" && cat \"$1\" >&2 && exit {}", code),
                 (folder / "out").string(), (folder / "err").string()};
    spec.deadline = std::chrono::seconds(10);
    spec.stream_cap = kCap;
    const auto ran = fuzz::read_through_pipe(folder / "out", out, [&](const auto&) {
        return fuzz::read_through_pipe(folder / "err", err,
                                       [&](const auto&) { return platform::run_child(spec); });
    });
    if (!ran) std::abort();  // sh is always there
    if (ran->out.size() > kCap || ran->err.size() > kCap) std::abort();
    std::string seen =
        fmt::format("{} out {}\n", static_cast<int>(ran->end), fuzz::shown(ran->out));
    // Once the cap stopped the child, whether it had exited already and how
    // much of the other stream was read depend on when.
    if (ran->end != platform::ChildEnd::Overflowed)
        seen += fmt::format("{} err {}\n", ran->exit_code, fuzz::shown(ran->err));
    const auto text = speech::whisper::engine_output(*ran, spec);
    if (ran->end == platform::ChildEnd::Overflowed) return seen + (text ? "text" : "error");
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
    const auto [out_whole, out_cut] = fuzz::whole_and_cut(out);
    const auto [err_whole, err_cut] = fuzz::whole_and_cut(err);
    fuzz::require_same(child_read_from(out_whole, err_whole, code),
                       child_read_from(out_cut, err_cut, code));
    return 0;
}
