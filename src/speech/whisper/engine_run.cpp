/*
 * Starts the engine as a child process and turns the way it ended into output text or an error.
 * run_engine hands the outcome to engine_output together with the spec, because the messages quote
 * the deadline and the stream cap from it. The output is returned raw; transcribe passes it to
 * join_transcript afterwards.
 */
#include "speech/whisper/engine_run.hpp"

#include <deque>

#include <fmt/format.h>

#include "platform/child.hpp"
#include "platform/paths.hpp"
#include "speech/whisper/recording.hpp"
#include "text/text.hpp"

namespace kyv::speech::whisper {
namespace {

constexpr std::size_t kSummaryLines = 3;

// Calls `each` with every line of `s`, trimmed; a "\r" before "\n" is part of
// the trim, and a last line without "\n" counts.
template <class F>
void for_each_trimmed_line(std::string_view s, F&& each) {
    while (!s.empty()) {
        const auto end = s.find('\n');
        // Without a "\n", `end` is npos and substr takes the whole rest. The pieces handed out are
        // views into the caller's text, which must outlive them.
        each(text::trim(s.substr(0, end)));
        if (end == std::string_view::npos) break;
        s.remove_prefix(end + 1);
    }
}

// "[...]" alone on its line, with no bracket between the two.
bool is_tag_line(std::string_view line) {
    // The length test comes first: it guards front() and back() on an empty line and stops a lone
    // bracket from matching itself. "[MUSIC]" is a tag; "[a] b [c]" is not, since brackets remain
    // between the outer two.
    return line.size() >= 2 && line.front() == '[' && line.back() == ']' &&
           line.substr(1, line.size() - 2).find_first_of("[]") == std::string_view::npos;
}

// The empty string is still a success, so the transcription then answers empty text and no error.
std::string utf8_or_empty(std::string bytes) {
    return text::is_valid_utf8(bytes) ? std::move(bytes) : std::string();
}

}  // namespace

std::string join_transcript(std::string_view output) {
    std::string out;
    // Line breaks and runs of blanks both shrink to one blank: "[MUSIC]", " Hello  there" and
    // "friend" on three lines give "Hello there friend".
    for_each_trimmed_line(output, [&](std::string_view line) {
        if (line.empty() || is_tag_line(line)) return;
        for (const auto word : text::split_white_space(line)) {
            if (!out.empty()) out += ' ';
            out += word;
        }
    });
    return out;
}

std::string stderr_summary(std::string_view err) {
    // A sliding window of views, so a long log is not copied. Lines a, b, c, d end as "b / c / d".
    // The answer is an owned string, so a temporary may be passed in.
    std::deque<std::string_view> last;
    for_each_trimmed_line(err, [&](std::string_view line) {
        if (line.empty()) return;
        last.push_back(line);
        if (last.size() > kSummaryLines) last.pop_front();
    });
    if (last.empty()) return "it said nothing";
    std::string out;
    for (const auto line : last) {
        if (!out.empty()) out += " / ";
        out += line;
    }
    return out;
}

Result<std::string> run_engine(const std::filesystem::path& executable,
                               const std::filesystem::path& model, const std::filesystem::path& wav,
                               std::chrono::milliseconds deadline) {
    platform::ChildSpec spec;
    spec.program = executable.string();
    // Each path is an argument of its own, so blanks in it do not split it.
    spec.args = {"-m", model.string(), "-f", wav.string(), "-nt"};
    spec.working_dir = executable.parent_path().string();
    spec.deadline = deadline;
    auto ran = platform::run_child(spec);
    if (!ran)
        return fail(unavailable(fmt::format("could not start {}: {}",
                                            platform::path_text(executable), ran.error().text)));
    return engine_output(std::move(*ran), spec);
}

Result<std::string> engine_output(platform::ChildOutcome ran, const platform::ChildSpec& spec) {
    const auto deadline = spec.deadline;
    switch (ran.end) {
        case platform::ChildEnd::TimedOut:
            return fail(unavailable(
                fmt::format("transcription did not finish within {:.1f}s and was stopped",
                            std::chrono::duration<double>(deadline).count())));
        case platform::ChildEnd::Overflowed:
            // The shift turns bytes into whole MiB: 16777216 >> 20 is 16.
            return fail(
                unavailable(fmt::format("the transcriber printed more than {} MiB and was stopped",
                                        spec.stream_cap >> 20)));
        case platform::ChildEnd::LostTrack:
            return fail(unavailable("lost track of the transcriber: " + ran.lost));
        case platform::ChildEnd::Exited:
            break;
    }
    // Reached only for a child that exited by itself; the other endings have returned above, so
    // exit_code is not read for them.
    if (ran.exit_code != 0)
        return fail(unavailable(fmt::format("the transcriber exited with {}: {}", ran.exit_code,
                                            stderr_summary(text::from_utf8_lossy(ran.err)))));
    return utf8_or_empty(std::move(ran.out));
}

}  // namespace kyv::speech::whisper
