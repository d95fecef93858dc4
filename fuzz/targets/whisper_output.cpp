// The transcriber's run as the speech engine reads it: the input is how the
// run ended (a byte: exited, timed out, overflowed, lost track), its exit
// code (a byte), then its standard output, a NUL and its standard error.
// engine_output makes of it the output or the failure (with the summary of
// standard error), and the transcript is joined from the output as the
// transcription does. A transcript has no blank at either end and none
// twice in a row.
#include <cstdlib>

#include "fuzz_input.hpp"
#include "speech/whisper/engine_run.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv;
    if (size < 2) return 0;
    constexpr platform::ChildEnd kEnds[] = {
        platform::ChildEnd::Exited, platform::ChildEnd::TimedOut, platform::ChildEnd::Overflowed,
        platform::ChildEnd::LostTrack};
    const auto streams = fuzz::fields(fuzz::text_of(data + 2, size - 2), 2);
    platform::ChildOutcome ran;
    ran.end = kEnds[data[0] % 4];
    ran.exit_code = data[1];
    ran.out = std::string(streams[0]);
    ran.err = std::string(streams[1]);
    ran.lost = "Bad file descriptor";
    platform::ChildSpec spec;
    spec.program = "/opt/whisper/whisper-cli";
    const auto output = speech::whisper::engine_output(std::move(ran), spec);
    if (!output) return 0;
    const std::string transcript = speech::whisper::join_transcript(*output);
    if (transcript.starts_with(' ') || transcript.ends_with(' ') ||
        transcript.find("  ") != std::string::npos)
        std::abort();
    return 0;
}
