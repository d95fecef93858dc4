/*
 * Decodes and bounds a recording, checks and measures its samples, packs them as WAV and manages
 * the file that holds them. decode_recording bounds the size and check_pcm ensures whole samples;
 * the steps after them build on both. stage_audio hands the written file to a StagedAudio, whose
 * lifetime is the file's lifetime.
 */
#include "speech/whisper/recording.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "text/text.hpp"
#include "util/crypto.hpp"
#include "util/id.hpp"

namespace kyv::speech::whisper {
namespace {

// Shifts write the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void put_wav_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put_wav_u32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}

}  // namespace

Result<Recording> decode_recording(std::string_view audio_base64, std::uint32_t sample_rate) {
    // A rate of 0 must stop here, as the length in the error text below is divided by it.
    if (sample_rate == 0) return fail(unavailable("the recording declared a sample rate of 0"));
    auto pcm = util::base64_decode(text::trim(audio_base64));
    if (!pcm) return fail(unavailable("the recording was not readable: " + pcm.error()));
    // Computed in 64 bits, so a huge declared rate cannot wrap round to a small bound. At 16000 Hz
    // the bound is 3,840,000 bytes; 4,000,000 bytes are refused as 125s.
    const std::uint64_t max_bytes = std::uint64_t{sample_rate} * kMaxSeconds * 2;
    if (pcm->size() > max_bytes) {
        const double seconds =
            static_cast<double>(pcm->size()) / (static_cast<double>(sample_rate) * 2);
        // nearbyint in the default rounding mode takes an exact half to the even neighbour.
        return fail(unavailable(
            fmt::format("that recording is {:.0f}s and this build transcribes up to {}s at a time",
                        std::nearbyint(seconds), kMaxSeconds)));
    }
    return Recording{.pcm = std::move(*pcm), .sample_rate = sample_rate};
}

Result<void> check_pcm(const Recording& recording) {
    if (recording.sample_rate == 0) return fail("the audio declared a sample rate of 0");
    if (recording.pcm.empty()) return fail("no audio was captured");
    if (recording.pcm.size() % 2 != 0)
        return fail(
            fmt::format("{} bytes is not a whole number of 16-bit samples", recording.pcm.size()));
    return {};
}

float peak_amplitude(std::string_view pcm) {
    int peak = 0;
    // Written as i + 1 < size so that an empty text does not underflow and an odd last byte is
    // left out.
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        // The casts to unsigned char prevent sign extension, which would spoil the other half of
        // the sample. Bytes 00 80 give -32768.
        const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[i]) |
                                                      static_cast<unsigned char>(pcm[i + 1]) << 8);
        // Taken as int, because the magnitude 32768 does not fit 16 bits.
        peak = std::max(peak, std::abs(int{sample}));
    }
    return static_cast<float>(peak) * (1.0F / 32768.0F);
}

double audio_seconds(std::string_view pcm) {
    // Holds only for audio at kTranscribedRate: 32000 bytes are 16000 samples, or 1 second.
    return static_cast<double>(pcm.size() / 2) / double{kTranscribedRate};
}

std::string wav_bytes(std::string_view pcm, std::uint32_t sample_rate) {
    const auto data_size = static_cast<std::uint32_t>(pcm.size());
    std::string out;
    out.reserve(kWavHeaderSize + pcm.size());
    out.append("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data.
    put_wav_u32(out, data_size + 36);
    out.append("WAVEfmt ");
    put_wav_u32(out, 16);  // size of the format chunk
    put_wav_u16(out, 1);   // PCM
    put_wav_u16(out, 1);   // one channel
    put_wav_u32(out, sample_rate);
    put_wav_u32(out, sample_rate * 2);  // bytes per second
    put_wav_u16(out, 2);                // bytes per sample frame
    put_wav_u16(out, 16);               // bits per sample
    out.append("data");
    put_wav_u32(out, data_size);
    out.append(pcm);
    return out;
}

StagedAudio::~StagedAudio() {
    // A moved-from object has an empty path, so only the last owner removes the file.
    if (!path_.empty()) (void)platform::remove_own_file(path_.parent_path(), path_);
}

std::filesystem::path staging_folder(const platform::EnvReader& env) {
    // The user id in the name keeps users of a shared temporary folder apart.
    return platform::temp_folder(env) / fmt::format("kyv-speech-{}", ::geteuid());
}

Result<StagedAudio> stage_audio(std::string_view wav, const platform::EnvReader& env) {
    auto staged = [&]() -> Result<std::filesystem::path> {
        const auto folder = staging_folder(env);
        TRY(platform::ensure_private_folder(folder));
        auto path =
            folder / fmt::format("kyv-speech-{}-{:016x}.wav", ::getpid(), util::random_u64());
        // With IfExists::Fail a name clash becomes an error and does not overwrite another
        // recording.
        TRY(platform::write_file_no_follow(path, wav, platform::IfExists::Fail, 0600));
        return path;
    }();
    if (!staged) return fail(unavailable("could not stage the audio: " + staged.error()));
    return StagedAudio(std::move(*staged));
}

}  // namespace kyv::speech::whisper
