// The small files Kyv reads back that others can write: the start-up log, as
// `boot_log_tail` reads it (read_log_tail), and the gateway file, as `kyv
// call` and `kyv events` read it (read_gateway_file). The input is a byte
// that picks the file (its low bit) and, for the log, how many lines are
// asked for (none when the byte is below 64: the default), then the file's
// bytes cut into reads by their first byte. Each file is read twice through
// a named pipe, whole in one read and cut: the outcome is the same both
// times. The tail is at most the lines asked for, none holding a line feed;
// a gateway file read names a port and a 64-character token, and is written
// back as the same.
//
// Inputs of up to 80000 bytes: files past the readers' 4 KiB and 64 KiB reads.
// libFuzzer: -max_len=80000
#include <cstdlib>

#include <fmt/format.h>

#include "boot/startup_log.hpp"
#include "fuzz_input.hpp"
#include "fuzz_pipe.hpp"
#include "fuzz_session.hpp"
#include "shell/gateway.hpp"

namespace {

using namespace kyv;

std::string log_tail_read_from(const std::vector<std::string>& reads,
                               std::optional<std::uint64_t> lines) {
    const auto path = fuzz::private_folder() / "startup.log";
    const auto tail = fuzz::read_through_pipe(
        path, reads, [&](const auto& at) { return boot::read_log_tail(at, lines); });
    if (!tail) return "error: " + tail.error();
    if (tail->size() > lines.value_or(boot::kTailDefaultLines)) std::abort();
    std::string out;
    for (const auto& line : *tail) {
        if (line.find('\n') != std::string::npos) std::abort();
        out += fuzz::shown(line) + "\n";
    }
    return out;
}

std::string gateway_file_read_from(const std::vector<std::string>& reads) {
    const auto folder = fuzz::private_folder();
    const auto info =
        fuzz::read_through_pipe(folder / shell::kGatewayFileName, reads,
                                [&](const auto&) { return shell::read_gateway_file(folder); });
    if (!info) return "error: " + info.error();
    if (info->port == 0 || info->token.size() != 64) std::abort();
    const auto again = shell::parse_gateway_file(shell::gateway_file_text(*info));
    if (!again || again->port != info->port || again->token != info->token ||
        again->pid != info->pid)
        std::abort();
    return fmt::format("{} {} {}", info->port, fuzz::shown(info->token), info->pid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text_of(data, size);
    if (input.empty()) return 0;
    const std::uint8_t pick = fuzz::first_byte(input);
    const auto [whole, cut] = fuzz::whole_and_cut(input.substr(1));
    if ((pick & 1) == 0) {
        const std::optional<std::uint64_t> lines =
            pick < 64 ? std::nullopt : std::optional<std::uint64_t>((pick - 64) * 4);
        fuzz::require_same(log_tail_read_from(whole, lines), log_tail_read_from(cut, lines));
    } else {
        fuzz::require_same(gateway_file_read_from(whole), gateway_file_read_from(cut));
    }
    return 0;
}
