// A recording's way in: decoding with its order of refusals and the
// 120-second bound, the PCM checks, the silence measure and how it is
// written, the WAV header byte for byte, and staging in a private folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/env.hpp"
#include "fixtures/fake_whisper.hpp"
#include "fixtures/temp_dir.hpp"
#include "json/write.hpp"
#include "speech/whisper/recording.hpp"
#include "util/crypto.hpp"
#include "util/id.hpp"

namespace kyv::speech::whisper {
namespace {

// The cast only changes how the bytes are viewed, as the encoder takes unsigned char. The span
// borrows from the string and is used up within the call.
std::string base64_of(const std::string& bytes) {
    return util::base64(
        std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Success and refusal are folded into one string so that a table row can expect either. A success
// is reported by its size in bytes, not by its content.
std::string decode_error(std::string_view text, std::uint32_t rate) {
    auto decoded = decode_recording(text, rate);
    return decoded ? "decoded " + std::to_string(decoded->pcm.size()) + " bytes" : decoded.error();
}

// Blanks around the text are dropped but one inside it is an error: the line break in "AA\nAA" is
// symbol 10 at offset 2. "AB==" carries one byte, so the low four bits of B must be zero; B stands
// for 1, hence the refusal of symbol 66, its ASCII code.
TEST(DecodeRecording, RefusalsInOrder) {
    const std::string p(kUnavailablePrefix);
    const struct {
        std::string text;
        std::uint32_t rate;
        std::string answer;
    } cases[] = {
        // The rate is judged before the text is read.
        {"not base64 at all", 0, p + "the recording declared a sample rate of 0"},
        {" \r\n\tAAAA \n", 16000, "decoded 3 bytes"},
        {"", 16000, "decoded 0 bytes"},
        {"AA\nAA", 16000, p + "the recording was not readable: Invalid symbol 10, offset 2."},
        {"AAA", 16000, p + "the recording was not readable: Invalid padding"},
        {"AAAAA", 16000, p + "the recording was not readable: Invalid input length: 5"},
        {"AB==", 16000, p + "the recording was not readable: Invalid last symbol 66, offset 1."},
        // 44100 Hz passes here: the rate is judged later.
        {base64_of(std::string(882000, '\1')), 44100, "decoded 882000 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.text, c.rate), c.answer) << c.text;
}

// 120 seconds of two-byte samples make 240 bytes per hertz, so 16000 Hz allows 3,840,000 bytes and
// the bound itself still passes. At 1 Hz a second is two bytes: 241 bytes are 120.5 s and show as
// 120, 243 are 121.5 s and show as 122.
TEST(DecodeRecording, BoundIs240BytesPerHertzAndShowsWholeSeconds) {
    // The {} is filled in per row. The text is put together at run time, which is why fmt::runtime
    // is needed; a brace in the prefix would be read as a field too.
    const std::string too_long = std::string(kUnavailablePrefix) +
                                 "that recording is {}s and this "
                                 "build transcribes up to 120s at a time";
    const struct {
        std::size_t bytes;
        std::uint32_t rate;
        std::string answer;
    } cases[] = {
        {3'840'000, 16000, "decoded 3840000 bytes"},
        // One sample over still reads as 120 s once rounded.
        {3'840'002, 16000, fmt::format(fmt::runtime(too_long), 120)},
        {240, 1, "decoded 240 bytes"},
        {241, 1, fmt::format(fmt::runtime(too_long), 120)},  // 120.5: half to even
        {243, 1, fmt::format(fmt::runtime(too_long), 122)},  // 121.5
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_error(base64_of(std::string(c.bytes, '\0')), c.rate), c.answer) << c.bytes;
    // The bound is computed in 64 bits: the largest rate overflows nothing.
    EXPECT_EQ(decode_error("AAAA", 0xFFFFFFFF), "decoded 3 bytes");
}

// The first recording is both empty and without a rate, and the rate is what gets named. 4801
// bytes leave half a sample over.
TEST(CheckPcm, RateEmptyOddInThatOrder) {
    const struct {
        Recording recording;
        std::string answer;
    } cases[] = {
        {{"", 0}, "the audio declared a sample rate of 0"},
        {{"", 16000}, "no audio was captured"},
        {{std::string(4801, '\0'), 16000}, "4801 bytes is not a whole number of 16-bit samples"},
    };
    for (const auto& c : cases) {
        auto checked = check_pcm(c.recording);
        ASSERT_FALSE(checked) << c.answer;
        EXPECT_EQ(checked.error(), c.answer);
    }
    // All zeros pass: silence is no fault of the PCM and is measured separately.
    EXPECT_TRUE(check_pcm({std::string(4800, '\0'), 16000}));
}

// A peak is the largest magnitude divided by 32768: 131 gives 0.0039978027 and 132 gives
// 0.0040283203, and kSilencePeak lies above the first and not above the second. Dividing by a
// power of two is exact, so comparing with == is sound here.
TEST(PeakAmplitude, SilenceEndsAt131AndTheValueIsWrittenAsAFloat) {
    using testing::pcm_of;
    const auto quiet = peak_amplitude(pcm_of({0, 131, -131}));
    EXPECT_LT(quiet, kSilencePeak);
    EXPECT_EQ(json::f32(quiet).dump(), "0.0039978027");
    const auto heard = peak_amplitude(pcm_of({0, 131, -131, 132}));
    EXPECT_GE(heard, kSilencePeak);
    EXPECT_EQ(json::f32(heard).dump(), "0.0040283203");
    EXPECT_EQ(peak_amplitude(pcm_of({-132})), heard);
    // The lowest sample, -32768, has no positive counterpart in 16 bits, yet it must measure as
    // full scale. 32767 alone would stay just below 1.0.
    EXPECT_EQ(peak_amplitude(pcm_of({32767, -32768})), 1.0F);
    EXPECT_EQ(json::f32(1.0F).dump(), "1.0");
    EXPECT_EQ(peak_amplitude(""), 0.0F);
    EXPECT_EQ(peak_amplitude("\x80"), 0.0F);  // not a whole sample
}

// 64000 bytes are 32000 samples, so 2.0 s. Three bytes count as one sample, the odd byte being
// dropped.
TEST(AudioSeconds, WholeSamplesOver16000) {
    EXPECT_EQ(audio_seconds(std::string(64000, '\0')), 2.0);
    EXPECT_EQ(audio_seconds(std::string(128002, '\0')), 64001 / 16000.0);
    EXPECT_EQ(audio_seconds(std::string(3, '\0')), 1 / 16000.0);
}

TEST(WavBytes, HeaderThenThePcmUnchanged) {
    const std::string pcm = testing::square_pcm(16000, 1000);  // 32000 bytes
    const std::string wav = wav_bytes(pcm, 16000);
    // This must stop the test on failure, because the span below reads 44 bytes without checking.
    ASSERT_EQ(wav.size(), 44 + pcm.size());
    const auto header = std::span(reinterpret_cast<const unsigned char*>(wav.data()), 44);
    // The numbers are little-endian: 247d0000 is 0x7d24, or 32036, the 36 header bytes after that
    // field plus 32000 of data. The recording lasts one second, so its data size equals the byte
    // rate.
    EXPECT_EQ(util::to_hex(header),
              "52494646"
              "247d0000"
              "57415645"  // "RIFF", 32036, "WAVE"
              "666d7420"
              "10000000"
              "0100"
              "0100"  // "fmt ", 16, PCM, one channel
              "803e0000"
              "007d0000"
              "0200"
              "1000"  // 16000 Hz, 32000 B/s, align 2, 16 bits
              "64617461"
              "007d0000");  // "data", 32000
    EXPECT_EQ(wav.substr(44), pcm);
}

// lstat reports on a link itself rather than its target, and the mask removes the file type bits.
// A path that cannot be read gives 0, which fails a comparison with a real mode.
mode_t recording_mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(StageAudio, PrivateFileNamedForTheProcessRemovedWhenReleased) {
    testing::TempDir tmp;
    const auto env = testing::env_from({{"TMPDIR", tmp.path().string()}});
    const auto folder = staging_folder(env);
    EXPECT_EQ(folder, tmp / fmt::format("kyv-speech-{}", ::geteuid()));
    std::filesystem::path staged_path;
    {
        // Both files are staged by one process before either is read back, so a shared name would
        // show as "wav two" in the first.
        auto a = stage_audio("wav one", env);
        auto b = stage_audio("wav two", env);
        ASSERT_TRUE(a) << a.error();
        ASSERT_TRUE(b) << b.error();
        EXPECT_NE(a->path(), b->path());
        // The path is copied out because the staged file it belongs to is gone after this block.
        staged_path = a->path();
        EXPECT_EQ(staged_path.parent_path(), folder);
        // The doubled braces are fmt's escape and reach the regex as {16}: sixteen hex digits
        // after the process id.
        const std::regex name(fmt::format("kyv-speech-{}-[0-9a-f]{{16}}\\.wav", ::getpid()));
        EXPECT_TRUE(std::regex_match(staged_path.filename().string(), name))
            << staged_path.filename();
        EXPECT_EQ(testing::read_file(staged_path), "wav one");
        EXPECT_EQ(recording_mode_of(folder), 0700u);
        EXPECT_EQ(recording_mode_of(staged_path), 0600u);
    }
    // Leaving the block released both files. The folder itself stays, empty.
    EXPECT_FALSE(std::filesystem::exists(staged_path));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(StageAudio, RefusesAStagingFolderItDoesNotOwnAlone) {
    testing::TempDir tmp;
    const auto env = testing::env_from({{"TMPDIR", tmp.path().string()}});
    const auto folder = staging_folder(env);
    const std::string refused = std::string(kUnavailablePrefix) +
                                "could not stage the audio: could not use the folder " +
                                folder.string() + ": ";
    // A link planted where the folder goes, and a folder others may enter.
    std::filesystem::create_directory(tmp / "elsewhere");
    // The link leads to a real folder of the same user, so a check that followed it would find
    // nothing wrong. The folder behind it must stay empty too.
    std::filesystem::create_directory_symlink(tmp / "elsewhere", folder);
    auto through_link = stage_audio("wav", env);
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), refused + "it is a link");
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));

    // This removes the link and not the folder it points to, freeing the name for the second half.
    std::filesystem::remove(folder);
    // The mode is set in a separate step because the umask would take bits away from it at
    // creation. The owner is right this time, so the permissions alone cause the refusal.
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    auto open_folder = stage_audio("wav", env);
    ASSERT_FALSE(open_folder);
    EXPECT_EQ(open_folder.error(), refused + "other users have access to it");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace kyv::speech::whisper
