// What a transcription costs besides the engine itself: one transcription of
// one second of audio with the fake whisper-cli (it prints one line and exits
// at once), against a bare posix_spawn + waitpid of the same fake with the
// same command line in the same run. The ratio is the pipeline's own share:
// locating the engine, the WAV, the private staged file, the child runner
// (its group, its pipes, the reaping) and the transcript.
//
// Each transcription is checked to answer the fake's line.
//
// Run: build/bench/bench/speech_transcribe_bench --benchmark_repetitions=5
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fixtures/env.hpp"
#include "fixtures/fake_whisper.hpp"
#include "fixtures/temp_dir.hpp"
#include "ratio_reporter.hpp"
#include "speech/whisper/commands.hpp"

extern char** environ;

namespace {

namespace whisper = kyv::speech::whisper;

struct SpeechWorld {
    kyv::testing::TempDir tmp;
    kyv::testing::TempDir tools;
    kyv::testing::FakeWhisper engine{tools / "engine"};
    whisper::SpeechConfig config{
        .env = kyv::testing::env_from(
            {{"TMPDIR", tmp.path().string()}, {"KYV_WHISPER_DIR", engine.folder().string()}})};
    whisper::Recording recording{kyv::testing::square_pcm(16000, 3000), 16000};

    SpeechWorld() { engine.script("out hello\n"); }
};

SpeechWorld& speech_world() {
    static SpeechWorld w;
    return w;
}

void BM_Transcribe(benchmark::State& state) {
    auto& w = speech_world();
    for (auto _ : state) {
        auto result = whisper::transcribe(w.config, w.recording);
        if (!result || result->text != "hello") {
            state.SkipWithError(result ? ("unexpected text: " + result->text).c_str()
                                       : result.error().c_str());
            break;
        }
    }
}
BENCHMARK(BM_Transcribe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpawnAndWait(benchmark::State& state) {
    auto& w = speech_world();
    // The same command line, on a WAV staged once beside the engine.
    const std::string wav = (w.tools / "staged.wav").string();
    kyv::testing::write_file(wav, whisper::wav_bytes(w.recording.pcm, 16000));
    const std::string program = w.engine.executable().string();
    const std::string model = (w.engine.folder() / "ggml-base.en.bin").string();
    std::vector<std::string> args{program, "-m", model, "-f", wav, "-nt"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || status != 0) {
            state.SkipWithError("the fake did not run");
            break;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_SpawnAndWait)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kyv::bench::RatioReporter reporter(kyv::bench::RatioReporter::Pairs{
        {"BM_Transcribe/real_time", "BM_SpawnAndWait/real_time"},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
