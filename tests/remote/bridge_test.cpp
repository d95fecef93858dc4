// The desktop bridge against a real database file and the in-process fake
// model server (the vision reading first, then the answering turn): the
// status flags, each turn outcome as the phone's sentence, the look's
// fields and refusals, the screen frame from a written capture and from a
// real X server (Xvfb with a fixture window) shrunk to its bound, and no
// descriptor left open by any call. Captures go to a temporary folder of the
// test (TMPDIR).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/assistant.hpp"
#include "agents/lease.hpp"
#include "environment/capability.hpp"
#include "environment/capture_store.hpp"
#include "environment/observation.hpp"
#include "fixtures/fake_model_server.hpp"
#include "fixtures/image_decode.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/image.hpp"
#include "platform/x11.hpp"
#include "remote/bridge.hpp"
#include "settings/store.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "vision/look.hpp"

namespace kyv::remote::bridge {
namespace {

using environment::capability::Capability;
using environment::observation::Capture;
using environment::observation::WindowIdentity;
using testing::FakeModelServer;
using testing::Reply;

// A capture back end without a screen: each capture writes `bytes` to its
// file, after running `during` (when set), or fails with `failure`; a window
// is `identity`.
class FileCapturer final : public environment::observation::Capturer {
  public:
    std::string bytes;
    WindowIdentity identity;
    std::optional<std::string> failure;
    std::function<void()> during;
    int captures = 0;

    std::string backend_name() const override { return "file"; }
    Result<Capture> capture_display(const std::filesystem::path& folder,
                                    std::string_view id) override {
        return write_capture(folder, id);
    }
    // A window is judged by `identity` before anything is written.
    Result<Capture> capture_window(const std::filesystem::path& folder, std::string_view id,
                                   const environment::capture_store::CaptureTarget& target,
                                   const environment::observation::CaptureJudge& judge) override {
        if (std::holds_alternative<environment::capture_store::WindowTarget>(target)) {
            if (auto refused =
                    judge({{{.process_name = identity.app, .window_title = identity.window}}}))
                return Capture{.refused_by = std::move(refused)};
        }
        auto capture = write_capture(folder, id);
        if (capture && std::holds_alternative<environment::capture_store::WindowTarget>(target)) {
            capture->app = identity.app;
            capture->window = identity.window;
        }
        return capture;
    }

  private:
    Result<Capture> write_capture(const std::filesystem::path& folder, std::string_view id) {
        ++captures;
        if (during) during();
        if (failure) return fail(*failure);
        std::filesystem::create_directories(folder);
        Capture capture{.display = 0, .width = 1, .height = 1};
        capture.image_path = (folder / (std::string(id) + ".png")).string();
        testing::write_file(capture.image_path, bytes);
        return capture;
    }
};

// A PNG of one colour, 0xRRGGBB.
std::string flat_png(std::uint32_t width, std::uint32_t height, std::uint32_t rgb) {
    std::vector<std::uint8_t> rgba;
    for (std::uint64_t i = 0; i < std::uint64_t{width} * height; ++i)
        rgba.insert(rgba.end(),
                    {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                     static_cast<std::uint8_t>(rgb), 0xFF});
    return platform::encode_image(platform::ImageFormat::Png, {rgba, width, height}).value();
}

// The frame's picture, decoded from its Base64 PNG.
testing::Decoded frame_picture(const ScreenFrame& frame) {
    return testing::decode_image(util::base64_decode(frame.image).value());
}

// The failure as the gate would tell it: "NotPermitted" or the sentence.
template <class T>
std::string failure_text(const Result<T, BridgeFailure>& result) {
    if (result) return "succeeded";
    return result.error().kind == BridgeFailure::Kind::NotPermitted ? "NotPermitted"
                                                                    : result.error().sentence;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.set_installed({{"reasoner"}, {"eye"}});
        auto settings = settings::open(db_.path()).value();
        ASSERT_TRUE(settings::set(settings, settings::kEndpointKey, server_.endpoint(), 1));
        ASSERT_TRUE(settings::set(settings, settings::kReasoningModelKey, "reasoner", 1));
        ASSERT_TRUE(settings::set(settings, settings::kVisionModelKey, "eye", 1));
        auto conn = vision::look::open_store(db_.path());
        ASSERT_TRUE(conn) << conn.error();
        conn_.emplace(std::move(*conn));
        ASSERT_TRUE(kyv::agents::assistant::ensure_assistant(*conn_));
        ASSERT_TRUE(environment::capture_store::open(db_.path()));
        capturer_->bytes = flat_png(4, 3, 0x336699);
    }
    void grant_screen() {
        ASSERT_TRUE(environment::capability::grant(*conn_, "kyv", Capability::ObserveScreen,
                                                   std::nullopt, std::nullopt, 1));
    }
    void set_endpoint(const std::string& endpoint) {
        auto settings = settings::open(db_.path()).value();
        ASSERT_TRUE(settings::set(settings, settings::kEndpointKey, endpoint, 1));
    }
    std::int64_t count(const char* table) {
        return conn_->query_one(std::string("SELECT COUNT(*) FROM ") + table, {}, testing::read_int)
            .value_or(-1);
    }
    // The capture files left in the capture folder.
    std::size_t capture_files() {
        const auto folder = environment::observation::capture_folder();
        if (!std::filesystem::exists(folder)) return 0;
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(folder)) ++n;
        return n;
    }
    std::size_t generations() const { return server_.request_count("POST", "/api/generate"); }

    testing::TempTmpdir tmp_;
    testing::SchemaDb db_;
    FakeModelServer server_;
    std::optional<db::Connection> conn_;
    std::shared_ptr<FileCapturer> capturer_ = std::make_shared<FileCapturer>();
    DesktopBridge bridge_{db_.path(), capturer_};
};

TEST_F(BridgeTest, StatusReadsBothModelsAndAlwaysNamesTheConfiguredOne) {
    const auto flags = [&] {
        const BridgeStatus s = bridge_.status();
        return std::string(s.reasoning_ready ? "ready" : "not") + "/" +
               (s.vision_ready ? "ready" : "not") + " " + s.model;
    };
    EXPECT_EQ(flags(), "ready/ready reasoner");
    // The vision check wants the exact name; the reasoning one takes a tag.
    server_.set_installed({{"reasoner:latest"}, {"eye:7b"}});
    EXPECT_EQ(flags(), "ready/not reasoner");
    // The model server stopped.
    const testing::RefusingPort stopped;
    set_endpoint(stopped.endpoint());
    EXPECT_EQ(flags(), "not/not reasoner");
}

TEST(BridgeSentences, LeaseReplyTextByReasonWord) {
    EXPECT_EQ(lease_reply_text("busy"), "Kyv is busy with another request. Try again in a moment.");
    EXPECT_EQ(lease_reply_text("unavailable"), "Kyv's local model is not running on the desktop.");
    for (const char* other : {"other", "", "Busy"})
        EXPECT_EQ(lease_reply_text(other), "Kyv could not answer that.") << other;
}

TEST_F(BridgeTest, ChatAnswersWithTheConfiguredModelAndRecordsTheTurn) {
    server_.script("POST", "/api/generate",
                   Reply::json(R"({"model":"other:7b","response":"Hello, phone.","done":true})"));
    const auto reply = bridge_.chat("hi from the phone");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "Hello, phone.");
    EXPECT_EQ(reply->model, "reasoner");
    EXPECT_NE(server_.requests().back().body.find("hi from the phone"), std::string::npos);
    EXPECT_EQ(count("agent_context_turns"), 2);
    auto lease = agents::lease::lease_holder(*conn_);
    ASSERT_TRUE(lease);
    EXPECT_FALSE(*lease) << "the lease is given back";
}

TEST_F(BridgeTest, ChatOutcomesAreThePhonesSentences) {
    // Blank text never reaches the model.
    EXPECT_EQ(bridge_.chat(" \n\t").error(), "There was nothing to answer.");
    EXPECT_EQ(generations(), 0u);

    // A reply that is all hidden reasoning.
    server_.script(
        "POST", "/api/generate",
        Reply::json(R"({"model":"reasoner","response":"<think>hm</think>","done":true})"));
    EXPECT_EQ(bridge_.chat("hi").error(), "Kyv started thinking but did not finish a reply.");

    // The desktop holds the model lease; its holder is not told.
    auto desk = db_.connect();
    ASSERT_TRUE(agents::lease::acquire_lease(desk, "desk", 60'000));
    EXPECT_EQ(bridge_.chat("hi").error(),
              "Kyv is busy with another request. Try again in a moment.");
    ASSERT_TRUE(agents::lease::release_lease(desk, "desk"));

    // A failed generation, and a model server that does not answer at all.
    server_.script("POST", "/api/generate", Reply::json(R"({"error":"boom"})", 500));
    EXPECT_EQ(bridge_.chat("hi").error(), "Kyv's local model is not running on the desktop.");
    const testing::RefusingPort stopped;
    set_endpoint(stopped.endpoint());
    EXPECT_EQ(bridge_.chat("hi").error(), "Kyv's local model is not running on the desktop.");
}

TEST_F(BridgeTest, AFrameThatCannotBeSetUpFailsEachOperationItsOwnWay) {
    // The assistant's row cannot be made: chat and look give the same sentence.
    ASSERT_TRUE(conn_->execute("DELETE FROM agents WHERE agent_id = 'kyv'"));
    ASSERT_TRUE(
        conn_->execute("CREATE TRIGGER frozen_agents BEFORE INSERT ON agents "
                       "BEGIN SELECT RAISE(ABORT, 'agents are frozen'); END"));
    EXPECT_EQ(bridge_.chat("hi").error(), "Kyv could not answer that.");
    EXPECT_EQ(failure_text(bridge_.look("what?")), "Kyv could not answer that.");

    // A database that cannot be opened: look and view_screen tell its own text.
    const DesktopBridge nowhere(tmp_.path(), capturer_);
    EXPECT_EQ(nowhere.chat("hi").error(), "Kyv could not answer that.");
    const std::string look = failure_text(nowhere.look("what?"));
    EXPECT_EQ(look, failure_text(nowhere.view_screen()));
    EXPECT_NE(look.find("unable to open database"), std::string::npos) << look;
    EXPECT_EQ(capturer_->captures, 0);
    EXPECT_EQ(generations(), 0u);
}

TEST_F(BridgeTest, LookGivesTheReadingAndTheAnswer) {
    grant_screen();
    const struct {
        const char* reading;
        const char* confidence;
        std::uint64_t findings;
        std::uint64_t dropped;
    } cases[] = {
        {"SUMMARY: An editor\nTEXT: \"main.cpp\"\nWINDOW: \"Editor\"\nCONCERN: \"E1\" | bad\n"
         "TEXT: unquoted",
         "EVIDENCED", 3, 1},
        {"SUMMARY: An editor\nNONE LEGIBLE", "NONELEGIBLE", 0, 0},
        {"SUMMARY: An editor\nTEXT: nothing quoted", "UNEVIDENCED", 0, 1},
    };
    for (const auto& c : cases) {
        server_.script(
            "POST", "/api/generate",
            Reply::json(nlohmann::json{{"model", "eye:7b"}, {"response", c.reading}, {"done", true}}
                            .dump()));
        server_.script(
            "POST", "/api/generate",
            Reply::json(R"({"model":"reasoner","response":"It is an editor.","done":true})"));
        const auto seen = bridge_.look("what is open?");
        ASSERT_TRUE(seen) << failure_text(seen);
        EXPECT_EQ(seen->text, "It is an editor.");
        EXPECT_EQ(seen->summary, "An editor");
        EXPECT_EQ(seen->confidence, c.confidence) << c.reading;
        EXPECT_EQ(seen->model, "eye:7b");
        EXPECT_EQ(seen->findings, c.findings) << c.reading;
        EXPECT_EQ(seen->dropped, c.dropped) << c.reading;
    }
    // The question reached the answering turn as it came.
    EXPECT_NE(server_.requests().back().body.find("what is open?"), std::string::npos);
    EXPECT_EQ(count("agent_visual_observations"), 3);
}

TEST_F(BridgeTest, LookRefusalsAndFailures) {
    // Never granted, or revoked: refused before any capture or model call.
    EXPECT_EQ(failure_text(bridge_.look("what?")), "NotPermitted");
    grant_screen();
    ASSERT_TRUE(environment::capability::revoke(*conn_, "kyv", Capability::ObserveScreen, 2));
    EXPECT_EQ(failure_text(bridge_.look("what?")), "NotPermitted");
    EXPECT_EQ(capturer_->captures, 0);
    EXPECT_EQ(generations(), 0u);
    grant_screen();

    // The desktop holds the lease: a read failure, nothing captured.
    auto desk = db_.connect();
    ASSERT_TRUE(agents::lease::acquire_lease(desk, "desk", 60'000));
    EXPECT_EQ(failure_text(bridge_.look("what?")), "Kyv could not read the desktop screen.");
    EXPECT_EQ(capturer_->captures, 0);
    ASSERT_TRUE(agents::lease::release_lease(desk, "desk"));

    // The answering turn gives no words.
    server_.script("POST", "/api/generate",
                   Reply::json(R"({"model":"eye","response":"SUMMARY: x","done":true})"));
    server_.script(
        "POST", "/api/generate",
        Reply::json(R"({"model":"reasoner","response":"<think>…</think>","done":true})"));
    EXPECT_EQ(failure_text(bridge_.look("what?")),
              "Kyv looked at the screen but did not finish a reply.");

    // The capture fails: a read failure while the grant stands, a refusal
    // once it is gone by the time the look has failed.
    capturer_->failure = "no display found";
    EXPECT_EQ(failure_text(bridge_.look("what?")), "Kyv could not read the desktop screen.");
    capturer_->during = [&] {
        ASSERT_TRUE(environment::capability::revoke(*conn_, "kyv", Capability::ObserveScreen, 3));
    };
    EXPECT_EQ(failure_text(bridge_.look("what?")), "NotPermitted");
}

TEST_F(BridgeTest, ScreenRefusalsAndAnUnreadableCapture) {
    EXPECT_EQ(failure_text(bridge_.view_screen()), "NotPermitted");
    EXPECT_EQ(capturer_->captures, 0);
    grant_screen();

    // A capture error looks like a refusal.
    capturer_->failure = "no display found";
    EXPECT_EQ(failure_text(bridge_.view_screen()), "NotPermitted");
    capturer_->failure.reset();

    // The selected window is one a rule denies.
    namespace store = environment::capture_store;
    ASSERT_TRUE(store::select_target(*conn_, store::WindowTarget{.hwnd = 5}));
    capturer_->identity = {.app = "keepass", .window = "Vault"};
    ASSERT_TRUE(store::add_rule(*conn_,
                                {.field = store::RuleField::ProcessName,
                                 .mode = store::RuleMode::Deny,
                                 .pattern = "keepass"},
                                1));
    const int before = capturer_->captures;
    EXPECT_EQ(failure_text(bridge_.view_screen()), "NotPermitted");
    EXPECT_EQ(capturer_->captures, before);

    // A capture that is no PNG: its reader's text, the file gone, the record kept.
    capturer_->identity = {.app = "editor", .window = "notes"};
    capturer_->bytes = "png";
    const std::string unreadable = failure_text(bridge_.view_screen());
    EXPECT_TRUE(unreadable.starts_with("could not read the capture: PNG: ")) << unreadable;
    EXPECT_EQ(capture_files(), 0u);
    EXPECT_EQ(count("agent_observations"), 1);
}

TEST_F(BridgeTest, EveryCallClosesWhatItOpens) {
    grant_screen();
    capturer_->bytes = flat_png(1500, 20, 0x00FF00);
    const auto all_four = [&] {
        (void)bridge_.status();
        EXPECT_TRUE(bridge_.chat("hi"));
        EXPECT_TRUE(bridge_.look("what?"));
        const auto frame = bridge_.view_screen();
        ASSERT_TRUE(frame) << failure_text(frame);
        EXPECT_LE(frame->width, 1280u);
        // The failing paths too.
        EXPECT_FALSE(bridge_.chat(""));
        capturer_->bytes = "junk";
        EXPECT_FALSE(bridge_.view_screen());
        capturer_->bytes = flat_png(1500, 20, 0x00FF00);
    };
    // The fake server (in this process) closes its side of a connection once
    // the client has closed its own: counted once it has.
    const auto settled = [&] {
        testing::wait_until([&] { return server_.open_connections() == 0; },
                            "the fake server to close its connections");
    };
    // The first round fills this thread's cache of idle database connections.
    all_four();
    settled();
    const std::size_t before = open_descriptors();
    for (int round = 0; round < 3; ++round) all_four();
    settled();
    testing::wait_until([&] { return open_descriptors() == before; },
                        "as many open descriptors as before the calls");
}

// The frame of a real screen, shrunk so that its longer side is at most 1280.
TEST(BridgeScreenFrame, ARealScreenIsShrunkToItsBound) {
    const testing::TempTmpdir tmp;
    testing::SchemaDb db;
    {
        auto conn = vision::look::open_store(db.path()).value();
        ASSERT_TRUE(kyv::agents::assistant::ensure_assistant(conn));
        ASSERT_TRUE(environment::capability::grant(conn, "kyv", Capability::ObserveScreen,
                                                   std::nullopt, std::nullopt, 1));
    }
    const struct {
        std::uint32_t width, height, sent_width, sent_height;
    } cases[] = {
        {1920, 1080, 1280, 720},
        {1366, 768, 1279, 719},
        {1280, 2000, 819, 1280},
        {1280, 1024, 1280, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(frame_size(c.width, c.height), (FrameSize{c.sent_width, c.sent_height}));
        testing::Xvfb x(c.width, c.height);
        testing::FixtureWindow red(x.display(), {.rgb = 0xFF0000, .width = 400, .height = 300});
        auto screen = platform::make_x11_screen(x.display());
        const DesktopBridge bridge(
            db.path(), std::make_shared<environment::observation::X11Capturer>(*screen));
        const std::int64_t before = util::now_ms();
        const auto frame = bridge.view_screen();
        ASSERT_TRUE(frame) << failure_text(frame);
        EXPECT_GE(frame->captured_at, before);
        EXPECT_LE(frame->captured_at, util::now_ms());
        EXPECT_EQ(frame->width, c.sent_width);
        EXPECT_EQ(frame->height, c.sent_height);
        const auto picture = frame_picture(*frame);
        EXPECT_EQ(picture.width, c.sent_width);
        EXPECT_EQ(picture.height, c.sent_height);
        EXPECT_EQ(picture.at(10, 10), 0xFF0000FFu);
        EXPECT_EQ(picture.at(c.sent_width - 10, c.sent_height - 10), 0x000000FFu);
    }
    EXPECT_TRUE(std::filesystem::is_empty(environment::observation::capture_folder()));
}

}  // namespace
}  // namespace kyv::remote::bridge
