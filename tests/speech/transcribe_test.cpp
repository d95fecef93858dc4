// Transcriptions end to end through the fake whisper-cli: the command line
// and folder it gets, the WAV it reads, the transcript made of its output,
// each way a run fails, the deadline, a descendant holding the pipes, the
// order of the checks, and that no staged file and no child outlives a call.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/env.hpp"
#include "fixtures/fake_ollama.hpp"
#include "fixtures/fake_whisper.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "speech/whisper/commands.hpp"
#include "util/id.hpp"

namespace kyv::speech::whisper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A machine with the fake engine installed in a folder of its own and a
// temporary folder of its own.
struct EngineMachine {
    testing::TempDir tmp;
    testing::TempDir tools;
    testing::FakeWhisper whisper{tools / "engine"};

    SpeechConfig config(std::chrono::milliseconds deadline = kTranscribeDeadline) const {
        return {.folder = std::nullopt,
                .deadline = deadline,
                .env = testing::env_from({{"TMPDIR", tmp.path().string()},
                                          {"KYV_WHISPER_DIR", whisper.folder().string()}})};
    }
    // The staged files left in the temporary folder, all folders down.
    std::size_t files_left() const {
        std::size_t n = 0;
        for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
            n += entry.is_regular_file() ? 1 : 0;
        return n;
    }
};

// Two seconds of a tone loud enough to be heard.
Recording heard_recording() {
    return {testing::square_pcm(32000, 4000), 16000};
}

TEST(Transcribe, RunsTheEngineOnAPrivateWavAndJoinsWhatItSaid) {
    EngineMachine m;
    m.whisper.script(
        "err whisper_init_from_file: loading model\n"
        "out [00:00:00.000 --> 00:00:02.000]\n"
        "out   Hello,   there. \r\n"
        "out [BLANK_AUDIO]\n"
        "out \n"
        "out [a] general\tKenobi [b]\n");
    const Recording recording = heard_recording();
    auto result = transcribe(m.config(), recording);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "Hello, there. [a] general Kenobi [b]");
    EXPECT_EQ(result->model, "ggml-base.en.bin");
    EXPECT_EQ(result->audio_seconds, 2.0);
    EXPECT_GT(result->transcribe_seconds, 0.0);
    const std::string json = nlohmann::ordered_json(*result).dump();
    EXPECT_TRUE(json.starts_with(R"({"text":"Hello, there. [a] general Kenobi [b]",)"
                                 R"("model":"ggml-base.en.bin","audioSeconds":2.0,)"
                                 R"("transcribeSeconds":)"))
        << json;
    EXPECT_TRUE(json.ends_with(R"(,"peakAmplitude":0.12207031})")) << json;

    const auto record = m.whisper.record();
    ASSERT_FALSE(record.is_null());
    const auto& argv = record["argv"];
    ASSERT_EQ(argv.size(), 6U) << argv;
    const fs::path wav = argv[4].get<std::string>();
    EXPECT_EQ(argv, nlohmann::json::array({m.whisper.executable().string(), "-m",
                                           (m.whisper.folder() / "ggml-base.en.bin").string(), "-f",
                                           wav.string(), "-nt"}));
    EXPECT_EQ(record["cwd"], fs::canonical(m.whisper.folder()).string());
    EXPECT_EQ(wav.parent_path(), staging_folder(m.config().env));
    // The engine read the WAV of the recording, from a file only we may read.
    const std::string wav_content = wav_bytes(recording.pcm, 16000);
    EXPECT_EQ(record["wav"]["mode"], "600");
    EXPECT_EQ(record["wav"]["hex"],
              util::to_hex(std::span(reinterpret_cast<const unsigned char*>(wav_content.data()),
                                     wav_content.size())));
    EXPECT_EQ(m.files_left(), 0U);
}

TEST(Transcribe, EngineFailuresAndOddOutput) {
    const std::string p(kUnavailablePrefix);
    const struct {
        std::string script;
        std::string answer;  // "text: ..." for a transcript
    } cases[] = {
        {"out [BLANK_AUDIO]\nout  \t \nout [00:00.000]\n", "text: "},
        {"out-invalid\nerr fine\n", "text: "},
        {"out partial\nerr one\nerr  two \nerr\nerr three\nerr four\nerr   five\nexit 1\n",
         p + "the transcriber exited with 1: three / four / five"},
        {"err \nerr \t\nexit 1\n", p + "the transcriber exited with 1: it said nothing"},
        {"err only\r\nexit 2\n", p + "the transcriber exited with 2: only"},
        // Bytes that are not UTF-8 read as U+FFFD in the error lines.
        {"err failed: \xff\nexit 3\n", p + "the transcriber exited with 3: failed: \uFFFD"},
        {"err killed next\nsignal 9\n",
         p + fmt::format("the transcriber exited with {}: killed next", 128 + SIGKILL)},
    };
    for (const auto& c : cases) {
        EngineMachine m;
        m.whisper.script(c.script);
        auto result = transcribe(m.config(), heard_recording());
        EXPECT_EQ(result ? "text: " + result->text : result.error(), c.answer) << c.script;
        EXPECT_FALSE(m.whisper.record().is_null()) << c.script;
        EXPECT_EQ(m.files_left(), 0U) << c.script;
    }
}

TEST(Transcribe, DeadlineStopsTheEngineAndLeavesNothing) {
    EngineMachine m;
    testing::TempDir pids;
    m.whisper.script("ignore-term\nlinger " + (pids / "grandchild").string() +
                     "\nout too late\nsleep 60000\n");
    const auto started = std::chrono::steady_clock::now();
    // Long enough for the engine to have recorded itself and started its
    // descendant on a loaded machine before it is stopped.
    auto result = transcribe(m.config(5s), heard_recording());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string(kUnavailablePrefix) +
                                  "transcription did not finish within 5.0s and was stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // Reaped, not a zombie; its descendant went with its group.
    const pid_t engine = m.whisper.record()["pid"].get<pid_t>();
    EXPECT_EQ(testing::process_state(engine), '\0');
    const pid_t grandchild = std::stoi(testing::read_file(pids / "grandchild"));
    testing::wait_until(
        [&] {
            const char state = testing::process_state(grandchild);
            return state == '\0' || state == 'Z';
        },
        "the engine's descendant to be killed with its group");
    EXPECT_EQ(m.files_left(), 0U);
}

TEST(Transcribe, ADescendantHoldingThePipesDoesNotHoldTheCall) {
    EngineMachine m;
    testing::TempDir pids;
    m.whisper.script("out spoken words\nlinger " + (pids / "grandchild").string() + "\n");
    auto result = transcribe(m.config(), heard_recording());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "spoken words");
    // Back while the descendant still sleeps out its 30 s.
    const pid_t grandchild = std::stoi(testing::read_file(pids / "grandchild"));
    const char state = testing::process_state(grandchild);
    EXPECT_TRUE(state != '\0' && state != 'Z') << state;
    ::kill(grandchild, SIGKILL);
}

TEST(Transcribe, SilenceStartsNothingAndWritesNothing) {
    EngineMachine m;
    const Recording quiet{testing::pcm_of({0, 131, -131, 100, 0}), 16000};
    auto result = transcribe(m.config(), quiet);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(nlohmann::ordered_json(*result).dump(),
              R"({"text":"","model":"ggml-base.en.bin","audioSeconds":0.0003125,)"
              R"("transcribeSeconds":0.0,"peakAmplitude":0.0039978027})");
    EXPECT_TRUE(m.whisper.record().is_null());
    EXPECT_TRUE(fs::is_empty(m.tmp.path()));
}

TEST(Transcribe, ChecksInOrderPcmThenEngineThenRate) {
    const std::string p(kUnavailablePrefix);
    testing::TempDir tmp, empty;
    // No engine: what is judged before the engine is looked for, and after.
    const SpeechConfig no_engine{
        .env = testing::env_from(
            {{"TMPDIR", tmp.path().string()}, {"KYV_WHISPER_DIR", empty.path().string()}})};
    const std::string absent = p + "whisper-cli was not found in " + empty.path().string();
    const struct {
        Recording recording;
        std::string answer;
    } without[] = {
        {{"", 16000}, p + "no audio was captured"},
        {{std::string(4801, '\1'), 44100},
         p + "4801 bytes is not a whole number of 16-bit samples"},
        {{testing::pcm_of({0, 1}), 16000}, absent},  // silent, still refused
        {{heard_recording().pcm, 44100}, absent},
    };
    for (const auto& c : without) {
        auto result = transcribe(no_engine, c.recording);
        EXPECT_EQ(result ? "transcribed" : result.error(), c.answer) << c.answer;
    }

    EngineMachine m;
    auto rate = transcribe(m.config(), {heard_recording().pcm, 44100});
    EXPECT_EQ(rate ? "transcribed" : rate.error(),
              p + "this runtime reads 16000 Hz audio and the recording is 44100 Hz");
    fs::remove(m.whisper.folder() / "ggml-base.en.bin");
    auto model = transcribe(m.config(), heard_recording());
    EXPECT_EQ(model ? "transcribed" : model.error(),
              p + "ggml-base.en.bin is not in " + m.whisper.folder().string());
    EXPECT_TRUE(m.whisper.record().is_null());
}

TEST(Transcribe, AnEngineThatCannotStartIsNamed) {
    EngineMachine m;
    // The found "executable" is a file without the execute bit.
    fs::remove(m.whisper.executable());
    testing::write_file(m.whisper.executable(), "#!/bin/sh\n");
    auto result = transcribe(m.config(), heard_recording());
    EXPECT_EQ(result ? "transcribed" : result.error(),
              std::string(kUnavailablePrefix) + "could not start " +
                  m.whisper.executable().string() + ": Permission denied");
    EXPECT_EQ(m.files_left(), 0U);
}

TEST(JoinTranscript, TagLinesAndBlanks) {
    const struct {
        std::string_view output, text;
    } cases[] = {
        {"", ""},
        {"[", "["},  // one character is never a tag line
        {"[]\n[x]\n[[x]]\n", "[[x]]"},
        {"a\r\nb", "a b"},  // a last line without a line break counts
        {" one\u3000two \n\n three", "one two three"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_transcript(c.output), c.text) << c.output;
}

}  // namespace
}  // namespace kyv::speech::whisper
