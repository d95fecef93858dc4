// Recording intake: the front end's Base64 text of 16-bit PCM with its
// declared rate (the first four bytes, little-endian), decoded and bounded as
// a transcription takes it, then checked, measured and wrapped as WAV.
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "speech/whisper/recording.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv::speech::whisper;
    if (size < 4) return 0;
    const std::uint32_t rate = data[0] | (data[1] << 8) | (data[2] << 16) |
                               (static_cast<std::uint32_t>(data[3]) << 24);
    const auto recording = decode_recording(kyv::fuzz::text_of(data + 4, size - 4), rate);
    if (!recording) return 0;
    if (!check_pcm(*recording)) return 0;
    const float peak = peak_amplitude(recording->pcm);
    if (!(peak >= 0.0f && peak <= 1.0f)) std::abort();
    (void)audio_seconds(recording->pcm);
    const std::string wav = wav_bytes(recording->pcm, recording->sample_rate);
    if (wav.size() != 44 + recording->pcm.size()) std::abort();
    return 0;
}
