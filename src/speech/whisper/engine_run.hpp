// One run of the whisper executable on one staged WAV file, and what is read
// back: the transcript on standard output (exit code 0), or why it failed in
// the last lines of standard error.
//
// The command line is exactly `{executable} -m {model} -f {wav} -nt`, started
// through the one child runner (platform/child.hpp): no shell, no input, the
// executable's folder as working folder, the environment inherited, its own
// process group. Both streams are read while it runs, each up to 16 MiB; at
// the deadline the whole group is killed and reaped. Every error text begins
// with kUnavailablePrefix:
//   "could not start {executable}: {why}"
//   "lost track of the transcriber: {why}"
//   "transcription did not finish within {seconds, one decimal}s and was stopped"
//   "the transcriber printed more than 16 MiB and was stopped"
//   "the transcriber exited with {code}: {last three lines of stderr, or "it said nothing"}"
// A child ended by signal N exits with 128+N. Standard output that is not
// valid UTF-8 reads as empty; in standard error such bytes read as U+FFFD,
// so the lines that say why still reach the operator.
//
// Thread safety: no state; runs on the calling thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/child.hpp"
#include "util/result.hpp"

namespace kyv::speech::whisper {

// Runs the engine on (executable, model, wav) within the deadline and answers
// its whole standard output, or an error text.
using TranscriptionEngine = std::function<Result<std::string>(
    const std::filesystem::path& executable, const std::filesystem::path& model,
    const std::filesystem::path& wav, std::chrono::milliseconds deadline)>;

// The command-line engine described above.
Result<std::string> run_engine(const std::filesystem::path& executable,
                               const std::filesystem::path& model, const std::filesystem::path& wav,
                               std::chrono::milliseconds deadline);

// What run_engine makes of the engine's run `ran` as `spec` started it: its
// standard output when it exited with 0 (empty when that is not UTF-8), else
// why it failed, with the summary of its standard error.
Result<std::string> engine_output(platform::ChildOutcome ran, const platform::ChildSpec& spec);

// The transcript in the engine's output: lines (at "\n", a "\r" before it
// dropped) trimmed, empty ones and tag lines ("[...]" with no bracket inside)
// dropped, and the words of the rest joined by one blank.
std::string join_transcript(std::string_view output);

// The failure summary of standard error: its last three non-blank lines,
// trimmed, joined by " / "; "it said nothing" when there is none.
std::string stderr_summary(std::string_view err);

}  // namespace kyv::speech::whisper
