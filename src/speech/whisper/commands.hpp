// The speech commands and the transcription pipeline between them.
//
// transcribe(config, recording), the first failing step answering its text:
//   1. check_pcm (behind the prefix);
//   2. locate the engine; not found answers "{model} is not in {folder}" or
//      the location's reason (behind the prefix) - before the rate is judged,
//      so a machine without the engine says so whatever was recorded;
//   3. a rate other than 16000: "this runtime reads 16000 Hz audio and the
//      recording is {rate} Hz";
//   4. silence (peak below 0.004) answers at once: empty text, no file, no
//      process;
//   5. stage the WAV, run the engine with the deadline, remove the file
//      whatever the run did, and answer the transcript with its measures.
// Nothing is stored. A call blocks its thread for the whole run (both
// commands are asynchronous: each runs as a task on the blocking pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/paths.hpp"
#include "speech/whisper/engine_location.hpp"
#include "speech/whisper/engine_run.hpp"
#include "speech/whisper/recording.hpp"
#include "util/result.hpp"

namespace kyv::speech::whisper {

inline constexpr std::chrono::milliseconds kTranscribeDeadline{120'000};

struct SpeechConfig {
    std::optional<std::filesystem::path> folder;  // none: the environment decides
    std::chrono::milliseconds deadline = kTranscribeDeadline;
    TranscriptionEngine engine = run_engine;
    // The variables that locate the engine and the temporary folder.
    platform::EnvReader env = platform::process_env;
};

// {"text","model","audioSeconds","transcribeSeconds","peakAmplitude"}; the
// peak is written as its shortest 32-bit float decimal.
struct TranscriptionResult {
    std::string text;
    std::string model;
    double audio_seconds = 0;
    double transcribe_seconds = 0;  // 0 for a silent recording
    float peak_amplitude = 0;
};
void to_json(nlohmann::ordered_json& out, const TranscriptionResult& result);

Result<TranscriptionResult> transcribe(const SpeechConfig& config, const Recording& recording);

// `speech_transcribe`: decode_recording, then transcribe with the defaults.
Result<TranscriptionResult> speech_transcribe(std::string audio_base64, std::uint32_t sample_rate);

// status_of(locate(config's folder), 16000); never fails.
SpeechStatus speech_status_with(const SpeechConfig& config);

// `speech_status`: speech_status_with the defaults.
SpeechStatus speech_status();

}  // namespace kyv::speech::whisper
