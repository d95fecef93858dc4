// A recording on its way to the transcriber: the front end's Base64 text of
// raw PCM (signed 16-bit little-endian, one channel) decoded and bounded, its
// checks, how loud it is, and the WAV file the transcriber reads, staged in a
// private folder and removed again.
//
// Every error a transcription answers begins with kUnavailablePrefix; the
// functions below that answer one to the front end put it in front already
// (check_pcm's texts are the exception: its caller adds it).
//
// Staging: the file "kyv-speech-{pid}-{16 hex digits}.wav" is created
// O_EXCL|O_NOFOLLOW, mode 0600, in the folder "kyv-speech-{uid}" of the
// temporary folder, which must be this user's alone (0700, not a link), so no
// other user can read the operator's voice or plant a file or link that we
// would write through. The StagedAudio that names it removes it when it goes
// (only a regular file of ours in that folder is ever removed).
//
// Thread safety: pure functions; two stagings at once get two names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/paths.hpp"
#include "util/result.hpp"

namespace kyv::speech::whisper {

inline constexpr std::string_view kUnavailablePrefix = "Local speech engine unavailable: ";

// kUnavailablePrefix + reason.
inline std::string unavailable(std::string_view reason) {
    return std::string(kUnavailablePrefix).append(reason);
}

inline constexpr std::uint32_t kTranscribedRate = 16000;
inline constexpr std::uint64_t kMaxSeconds = 120;
// A peak below this is silence: 131/32768 is below it, 132/32768 is not.
inline constexpr float kSilencePeak = 0.004F;
inline constexpr std::size_t kWavHeaderSize = 44;

// One decoded recording: the PCM bytes as sent, and the rate the front end
// declared (samples per second).
struct Recording {
    std::string pcm;
    std::uint32_t sample_rate = 0;
};

// In order: a rate of 0 is refused before the text is read; the text, trimmed
// of white space at both ends, must be strict Base64 (util::base64_decode);
// more than sample_rate x 240 bytes (120 s) is refused with the length in
// whole seconds, rounded half to even. Evenness, emptiness and the rate's
// value are not checked here.
Result<Recording> decode_recording(std::string_view audio_base64, std::uint32_t sample_rate);

// "the audio declared a sample rate of 0", "no audio was captured",
// "{n} bytes is not a whole number of 16-bit samples"; without the prefix.
Result<void> check_pcm(const Recording& recording);

// The largest sample magnitude (32768 for -32768) over 32768, from 0 for
// digital silence to 1; 0 for fewer than two bytes.
float peak_amplitude(std::string_view pcm);

// The length in seconds at the transcribed rate: whole samples / 16000.
double audio_seconds(std::string_view pcm);

// A 44-byte RIFF/WAVE header (PCM, one channel, 16 bits, `sample_rate`)
// followed by the PCM bytes unchanged. `pcm` must fit the 32-bit length
// fields (decode_recording's bound keeps it far below).
std::string wav_bytes(std::string_view pcm, std::uint32_t sample_rate);

// The path of one staged file, owned: the file is removed (errors ignored)
// when the object goes.
class StagedAudio {
  public:
    explicit StagedAudio(std::filesystem::path path) : path_(std::move(path)) {}
    StagedAudio(StagedAudio&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    StagedAudio& operator=(StagedAudio&&) = delete;
    StagedAudio(const StagedAudio&) = delete;
    ~StagedAudio();

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The private folder staged files go to, under the temporary folder of `env`.
std::filesystem::path staging_folder(const platform::EnvReader& env);

// Writes `wav` to a new staged file; a failure answers the prefix and "could
// not stage the audio: " with the reason, and leaves no file behind.
Result<StagedAudio> stage_audio(std::string_view wav,
                                const platform::EnvReader& env = platform::process_env);

}  // namespace kyv::speech::whisper
