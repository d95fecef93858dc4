/*
 * Takes a recording through checks, engine lookup, silence test, staging and the engine run, and
 * reports whether the engine can be used. Transcription and status share locate, and each call
 * asks it afresh, so a status read earlier does not bind a later transcription. The entry points
 * without a config build a default SpeechConfig.
 */
#include "speech/whisper/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "platform/paths.hpp"

namespace kyv::speech::whisper {

void to_json(nlohmann::ordered_json& out, const TranscriptionResult& result) {
    out = {{"text", result.text},
           {"model", result.model},
           {"audioSeconds", result.audio_seconds},
           {"transcribeSeconds", result.transcribe_seconds},
           {"peakAmplitude", json::f32(result.peak_amplitude)}};
}

Result<TranscriptionResult> transcribe(const SpeechConfig& config, const Recording& recording) {
    if (auto checked = check_pcm(recording); !checked) return fail(unavailable(checked.error()));

    const EngineLocation location = locate(config.folder, config.env);
    if (const auto* missing = std::get_if<ModelMissing>(&location))
        return fail(unavailable(
            fmt::format("{} is not in {}", missing->model, platform::path_text(missing->folder))));
    if (const auto* absent = std::get_if<Unavailable>(&location))
        return fail(unavailable(absent->reason));
    // Cannot throw, because both other alternatives have returned above. A new alternative in
    // EngineLocation needs its own branch before this.
    const auto& found = std::get<Found>(location);

    // Must come before the measures below: audio_seconds divides by kTranscribedRate, not by the
    // recording's own rate.
    if (recording.sample_rate != kTranscribedRate)
        return fail(
            unavailable(fmt::format("this runtime reads {} Hz audio and the recording is {} Hz",
                                    kTranscribedRate, recording.sample_rate)));

    TranscriptionResult result{.model = model_label(found.model),
                               .audio_seconds = audio_seconds(recording.pcm),
                               .peak_amplitude = peak_amplitude(recording.pcm)};
    if (result.peak_amplitude < kSilencePeak) return result;

    // The lambda is the scope of `staged`: its destructor removes the file before the output is
    // looked at.
    auto output = [&]() -> Result<std::string> {
        const StagedAudio staged =
            TRY(stage_audio(wav_bytes(recording.pcm, kTranscribedRate), config.env));
        // Started after staging, so the measure covers the engine call and not the writing of the
        // file.
        const auto started = std::chrono::steady_clock::now();
        auto ran = config.engine(found.executable, found.model, staged.path(), config.deadline);
        result.transcribe_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return ran;
    }();  // the staged file is gone here, whatever the run did
    // Passed on unchanged, since stage_audio and run_engine have already put the prefix in front.
    if (!output) return fail(std::move(output).error());
    result.text = join_transcript(*output);
    return result;
}

Result<TranscriptionResult> speech_transcribe(std::string audio_base64, std::uint32_t sample_rate) {
    // Decoding comes before the engine lookup, so unreadable audio is reported even where no
    // engine is installed.
    const Recording recording = TRY(decode_recording(audio_base64, sample_rate));
    return transcribe(SpeechConfig{}, recording);
}

SpeechStatus speech_status_with(const SpeechConfig& config) {
    return status_of(locate(config.folder, config.env), kTranscribedRate);
}

SpeechStatus speech_status() {
    return speech_status_with(SpeechConfig{});
}

}  // namespace kyv::speech::whisper
