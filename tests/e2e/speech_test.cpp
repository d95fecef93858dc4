// Speech in the real binary, through its gateway: the status on a machine
// without the engine names the folders it searched; once the engine is in
// the home folder's tools folder, a recording sent as Base64 comes back as
// its transcript; arguments of the wrong type never reach the engine.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/fake_whisper.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "util/crypto.hpp"

namespace kyv {
namespace {

TEST(Speech, StatusThenATranscriptionOnceTheEngineIsInstalled) {
    testing::TempDir home;
    testing::KyvProcess kyv(home.path());
    const std::string tools = (home / ".kyv-tools" / "whisper").string();
    EXPECT_EQ(kyv.call("speech_status"),
              R"(resolved {"status":"UNAVAILABLE","reason":"whisper-cli was not found in )" +
                  tools + "/Release, " + tools + R"("})");

    // Installed while it runs: found on the next request.
    testing::FakeWhisper whisper(home / ".kyv-tools" / "whisper" / "Release");
    whisper.script("out [00:00:00.000 --> 00:00:01.000]\nout  turn the lights on \n");
    EXPECT_EQ(kyv.call("speech_status"),
              R"(resolved {"status":"READY","model":"ggml-base.en.bin","sampleRate":16000})");

    const std::string pcm = testing::square_pcm(16000, 2000);
    const std::string audio =
        util::base64(std::span(reinterpret_cast<const unsigned char*>(pcm.data()), pcm.size()));
    const auto result = kyv.call_resolved(
        "speech_transcribe", {{"audioBase64", "\n" + audio + "\n"}, {"sampleRate", 16000}});
    EXPECT_EQ(result["text"], "turn the lights on");
    EXPECT_EQ(result["audioSeconds"], 1.0);
    EXPECT_EQ(result["model"], "ggml-base.en.bin");
    EXPECT_EQ(whisper.record()["argv"][1], "-m");

    testing::write_file(whisper.folder() / "record.json", "");
    for (const char* rate : {"16000.5", "-1", "4294967296", "\"16000\""}) {
        const std::string answer = kyv.call(
            "speech_transcribe", R"({"audioBase64":")" + audio + R"(","sampleRate":)" + rate + "}");
        EXPECT_TRUE(answer.starts_with("rejected ")) << answer;
        EXPECT_NE(answer.find("sampleRate"), std::string::npos) << answer;
    }
    EXPECT_EQ(testing::read_file(whisper.folder() / "record.json"), "");
}

// The transcriber's last lines on stderr say why it failed: bytes of them
// that are not UTF-8 read as U+FFFD, the rest stays.
TEST(Speech, TheTranscribersErrorLinesReachTheOperatorAsText) {
    testing::TempDir home;
    testing::KyvProcess kyv(home.path());
    testing::FakeWhisper whisper(home / ".kyv-tools" / "whisper" / "Release");
    const std::string pcm = testing::square_pcm(16000, 2000);
    const std::string audio =
        util::base64(std::span(reinterpret_cast<const unsigned char*>(pcm.data()), pcm.size()));
    const std::string exited =
        "rejected Local speech engine unavailable: the transcriber exited with ";
    const std::pair<std::string, std::string> cases[] = {
        {"err model \xff\xfe broken\nexit 3\n", exited + "3: model \uFFFD\uFFFD broken"},
        {"err one\nerr caf\xc3\nerr three\nexit 2\n", exited + "2: one / caf\uFFFD / three"},
        {"err plain\nexit 1\n", exited + "1: plain"},
        {"exit 4\n", exited + "4: it said nothing"},
    };
    for (const auto& [script, answer] : cases) {
        SCOPED_TRACE(script);
        whisper.script(script);
        EXPECT_EQ(kyv.call("speech_transcribe",
                           nlohmann::json{{"audioBase64", audio}, {"sampleRate", 16000}}.dump()),
                  answer);
    }
}

}  // namespace
}  // namespace kyv
