// Observations with a scripted capturer: the refusal without a grant, the
// audit events of each outcome, the capture rules on a target, pruning to
// the newest twelve rows with their files (also under concurrent observers),
// and the recent list; then the same paths on a real X server (Xvfb) with a
// fixture window. The capture folder lives in a temporary folder of the test
// (TMPDIR).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "environment/capture_store.hpp"
#include "environment/commands.hpp"
#include "environment/observation.hpp"
#include "fixtures/command_harness.hpp"
#include "fixtures/scripted_capturer.hpp"
#include "fixtures/temp_db.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/x11.hpp"

namespace kyv::environment::observation {
namespace {

using capture_store::CaptureRule;
using capture_store::RuleField;
using capture_store::RuleMode;
using capture_store::ScreenTarget;
using capture_store::WindowTarget;

using testing::ScriptedCapturer;

class ObservationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto conn = capture_store::open(db_.path());
        ASSERT_TRUE(conn) << conn.error();
        conn_.emplace(std::move(*conn));
        for (const char* agent : {"kyv", "ada"}) {
            ASSERT_TRUE(
                conn_->execute("INSERT INTO agents (agent_id, name, role, created_at, "
                               "updated_at) VALUES (?1, ?1, '', 0, 0)",
                               {agent}));
            ASSERT_TRUE(capability::grant(*conn_, agent, capability::Capability::ObserveScreen,
                                          std::nullopt, std::nullopt, 1));
        }
    }

    // "KIND DECISION detail" of the events written after the grants.
    std::vector<std::string> events() {
        auto rows = conn_->query_all(
            "SELECT kind || ' ' || decision || ' ' || detail FROM environment_audit "
            "WHERE kind IN ('DECIDE', 'OBSERVE') ORDER BY rowid",
            [](const db::Row& row) { return row.text(0); });
        EXPECT_TRUE(rows) << rows.error();
        return rows ? *rows : std::vector<std::string>{};
    }
    std::set<std::string> files() {
        std::set<std::string> out;
        if (!std::filesystem::exists(capture_folder())) return out;
        for (const auto& entry : std::filesystem::directory_iterator(capture_folder()))
            out.insert(entry.path().string());
        return out;
    }
    std::set<std::string> row_paths() {
        auto rows = conn_->query_all("SELECT image_path FROM agent_observations",
                                     [](const db::Row& row) { return row.text(0); });
        EXPECT_TRUE(rows) << rows.error();
        return rows ? std::set<std::string>(rows->begin(), rows->end()) : std::set<std::string>{};
    }

    testing::TempTmpdir tmp_;
    testing::SchemaDb db_;
    std::optional<db::Connection> conn_;
    ScriptedCapturer capturer_;
};

TEST_F(ObservationTest, WithoutAGrantNothingButTheDecisionIsWritten) {
    testing::CommandHarness harness;
    ASSERT_TRUE(harness.handle().manage(command::DbPath{db_.path()}));
    ASSERT_TRUE(
        conn_->execute("INSERT INTO agents (agent_id, name, role, created_at, updated_at) "
                       "VALUES ('bo', 'Bo', '', 0, 0)"));
    EXPECT_EQ(testing::show(harness.call("env_observe", nlohmann::json{{"agentId", "bo"}})),
              "rejected bo may not observe the screen: NotGranted");
    EXPECT_EQ(observe_screen(*conn_, "nobody", capturer_, 5).error(),
              "nobody may not observe the screen: UnknownAgent");
    EXPECT_EQ(events(),
              (std::vector<std::string>{"DECIDE DENIED NotGranted", "DECIDE DENIED UnknownAgent"}));
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(row_paths().empty());
}

TEST_F(ObservationTest, EachOutcomeWritesItsEvents) {
    const auto seen = observe_screen(*conn_, "kyv", capturer_, 100);
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->agent_id, "kyv");
    EXPECT_EQ(seen->at, 100);
    EXPECT_EQ(seen->display, 7);
    EXPECT_EQ(seen->app, std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(seen->image_path));
    nlohmann::ordered_json json = *seen;
    EXPECT_EQ(json.dump(), R"({"captureId":")" + seen->capture_id +
                               R"(","agentId":"kyv","at":100,"display":7,"width":640,"height":480,)"
                               R"("imagePath":")" +
                               seen->image_path + R"(","app":null,"window":null})");

    capturer_.failure = "no display found";
    EXPECT_EQ(observe_screen(*conn_, "kyv", capturer_, 101).error(), "no display found");

    // A window that is gone has neither title nor process: denied whatever
    // the rules say, before any capture.
    capturer_.failure.reset();
    EXPECT_EQ(observe_target(*conn_, "kyv", capturer_, WindowTarget{99}, {}, 102).error(),
              "capture policy denies this target (unidentified process / unidentified window)");
    capturer_.identity = {.app = "KeePassXC", .window = "Vault"};
    const std::vector<CaptureRule> rules(capture_store::default_rules().begin(),
                                         capture_store::default_rules().end());
    EXPECT_EQ(observe_target(*conn_, "kyv", capturer_, WindowTarget{99}, rules, 103).error(),
              "capture policy denies this target (KeePassXC / Vault)");
    // A title without a known process is judged without a process name.
    capturer_.identity = {.app = std::nullopt, .window = "Notes"};
    const auto window = observe_target(*conn_, "kyv", capturer_, WindowTarget{99}, rules, 104);
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(window->app, std::nullopt);
    EXPECT_EQ(window->window, "Notes");
    // With one ALLOW rule a screen is refused.
    EXPECT_EQ(observe_target(*conn_, "kyv", capturer_, ScreenTarget{-1},
                             {{RuleField::ProcessName, RuleMode::Allow, "code"}}, 105)
                  .error(),
              "capture policy denies this target (unidentified process / unidentified window)");

    EXPECT_EQ(events(), (std::vector<std::string>{
                            "DECIDE ALLOWED Allowed { expires_at: None }",
                            "OBSERVE EVENT 640x480 via script",
                            "DECIDE ALLOWED Allowed { expires_at: None }",
                            "OBSERVE DENIED capture failed: no display found",
                            "DECIDE ALLOWED Allowed { expires_at: None }",
                            "OBSERVE DENIED capture policy denied unidentified process / "
                            "unidentified window",
                            "DECIDE ALLOWED Allowed { expires_at: None }",
                            "OBSERVE DENIED capture policy denied KeePassXC / Vault",
                            "DECIDE ALLOWED Allowed { expires_at: None }",
                            "OBSERVE EVENT 640x480 via script",
                            "DECIDE ALLOWED Allowed { expires_at: None }",
                            "OBSERVE DENIED capture policy denied unidentified process / "
                            "unidentified window",
                        }));
    EXPECT_EQ(files().size(), 2u);
}

// The identity a row stores is judged as the capture read it: a window whose
// title turned refused while its pixels were read leaves no row and no file,
// and its refusal is audited like one before the capture; the same window
// keeping its harmless title is stored with it.
TEST_F(ObservationTest, TheIdentityTheCaptureReadIsJudgedBeforeItIsStored) {
    const std::vector<CaptureRule> rules = {
        {RuleField::WindowTitle, RuleMode::Deny, "secret vault"}};
    capturer_.identity = {.app = "editor", .window = "Harmless"};
    capturer_.captured_as = {{.app = "editor", .window = "Secret Vault"}};
    const auto refused = observe_target(*conn_, "kyv", capturer_, WindowTarget{99}, rules, 200);
    ASSERT_FALSE(refused) << "stored as " << refused->window.value_or("");
    EXPECT_EQ(refused.error(), "capture policy denies this target (editor / Secret Vault)");
    EXPECT_EQ(capturer_.captures, 1);
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(row_paths().empty());
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "DECIDE ALLOWED Allowed { expires_at: None }",
                            "OBSERVE DENIED capture policy denied editor / Secret Vault",
                        }));

    capturer_.identity = {.app = "editor", .window = "Harmless"};
    capturer_.captured_as = capturer_.identity;
    const auto seen = observe_target(*conn_, "kyv", capturer_, WindowTarget{99}, rules, 201);
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->app, "editor");
    EXPECT_EQ(seen->window, "Harmless");
    EXPECT_EQ(files(), row_paths());
    EXPECT_EQ(row_paths().size(), 1u);
}

TEST_F(ObservationTest, TheNewestTwelveAreKeptOverAllAgentsWithTheirFiles) {
    std::vector<Observation> made;
    for (int i = 0; i < 13; ++i) {
        // Two share a time: the cut goes by id then, the same for rows and files.
        const auto seen =
            observe_screen(*conn_, i % 2 == 0 ? "kyv" : "ada", capturer_, 1000 + i / 2);
        ASSERT_TRUE(seen) << seen.error();
        made.push_back(*seen);
    }
    EXPECT_EQ(row_paths().size(), 12u);
    EXPECT_EQ(files(), row_paths());

    const auto kyv = recent(*conn_, "kyv", 100);
    ASSERT_TRUE(kyv) << kyv.error();
    for (std::size_t i = 1; i < kyv->size(); ++i) EXPECT_GE((*kyv)[i - 1].at, (*kyv)[i].at);
    EXPECT_EQ(kyv->front(), made.back());

    testing::CommandHarness harness;
    ASSERT_TRUE(harness.handle().manage(command::DbPath{db_.path()}));
    auto call = [&](nlohmann::json args) {
        return nlohmann::json::parse(
            testing::show(harness.call("env_recent_observations", std::move(args))).substr(9));
    };
    EXPECT_EQ(call({{"agentId", "kyv"}}).size(), 6u);
    EXPECT_EQ(call({{"agentId", "kyv"}, {"limit", 0}}).size(), 0u);
    EXPECT_EQ(call({{"agentId", "nobody"}, {"limit", nullptr}}).size(), 0u);
}

TEST_F(ObservationTest, ConcurrentObserversKeepRowsAndFilesTogether) {
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            auto conn = capability::open(db_.path());
            if (!conn) {
                ++failures;
                return;
            }
            ScriptedCapturer capturer;
            for (int i = 0; i < 5; ++i)
                if (!observe_screen(*conn, t % 2 == 0 ? "kyv" : "ada", capturer, 1000 + i))
                    ++failures;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(row_paths().size(), 12u);
    EXPECT_EQ(files(), row_paths());
}

TEST_F(ObservationTest, PruningRemovesOnlyOwnFilesInTheCaptureFolder) {
    // A row whose path leads outside the capture folder loses its row, never
    // the file it names.
    const auto outside = tmp_ / "keep.txt";
    std::ofstream(outside) << "keep";
    ASSERT_TRUE(insert_observation(
        *conn_, {.capture_id = "old", .agent_id = "kyv", .at = 1, .image_path = outside.string()}));
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(observe_screen(*conn_, "kyv", capturer_, 10 + i));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_EQ(row_paths().count(outside.string()), 0u);
}

class X11ObservationTest : public ObservationTest {
  protected:
    void SetUp() override {
        ObservationTest::SetUp();
        x_.add_monitor("KYV-A", 0, 0, 1920, 1080, true);
        screen_ = platform::make_x11_screen(x_.display());
    }

    testing::Xvfb x_{1920, 1080};
    std::unique_ptr<platform::ScreenFacility> screen_;
};

TEST_F(X11ObservationTest, ObservationsOfARealScreen) {
    X11Capturer capturer(*screen_);
    for (int i = 0; i < 13; ++i) {
        const auto seen = observe_screen(*conn_, i % 2 == 0 ? "kyv" : "ada", capturer, 1000 + i);
        ASSERT_TRUE(seen) << seen.error();
        EXPECT_EQ(seen->width, 1920u);
    }
    EXPECT_EQ(row_paths().size(), 12u);
    EXPECT_EQ(files(), row_paths());
    EXPECT_EQ(events()[1], "OBSERVE EVENT 1920x1080 via x11");

    // A window of a process named like a password manager: listed as denied,
    // and refused as a target.
    testing::FixtureWindow vault(
        x_.display(),
        {.title = "Passwords", .program = testing::window_program(tmp_.path(), "KeePassXC")});
    testing::FixtureWindow notes(x_.display(), {.title = "Notes", .x = 300});
    const std::vector<CaptureRule> rules(capture_store::default_rules().begin(),
                                         capture_store::default_rules().end());
    nlohmann::ordered_json sources = capture_sources(*screen_, rules);
    // The displays first, never denied, then the two windows.
    const auto displays = screen_->displays();
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_EQ(sources.size(), displays->size() + 2) << sources.dump();
    const auto first = (*displays)[0].id;
    const std::string label = fmt::format("Display {} (1920x1080)", first);
    EXPECT_EQ(sources[0].dump(), fmt::format(R"({{"target":{{"kind":"SCREEN","display":{}}},)"
                                             R"("label":"{}","process":null,"title":null,)"
                                             R"("denied":false}})",
                                             first, label));
    for (std::size_t i = 0; i < displays->size(); ++i) {
        EXPECT_EQ(sources[i]["target"]["kind"], "SCREEN");
        EXPECT_EQ(sources[i]["denied"], false);
    }
    for (const auto& source : sources) {
        if (source["title"] == "Passwords") {
            EXPECT_EQ(source["process"], "KeePassXC");
            EXPECT_EQ(source["denied"], true);
        } else if (source["title"] == "Notes") {
            EXPECT_EQ(source["denied"], false);
        }
    }
    EXPECT_EQ(
        observe_target(*conn_, "kyv", capturer, WindowTarget{vault.id()}, rules, 2000).error(),
        "capture policy denies this target (KeePassXC / Passwords)");
    const auto window =
        observe_target(*conn_, "kyv", capturer, WindowTarget{notes.id()}, rules, 2001);
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(window->display, -1);
    EXPECT_EQ(window->window, "Notes");
    EXPECT_EQ(window->app, "x11_window");

    // The window closed since it was chosen: a capture-policy refusal.
    const std::int64_t closed = notes.id();
    notes.close();
    EXPECT_EQ(observe_target(*conn_, "kyv", capturer, WindowTarget{closed}, {}, 2002).error(),
              "capture policy denies this target (unidentified process / unidentified window)");
}

// A window inside another is judged by the top-level client window that holds
// it: the client a window manager marked (WM_STATE), else the child of the
// root. What is captured is still the window asked for.
TEST_F(X11ObservationTest, AWindowInsideAnotherIsJudgedAsTheWindowThatHoldsIt) {
    X11Capturer capturer(*screen_);
    const std::vector<CaptureRule> rules(capture_store::default_rules().begin(),
                                         capture_store::default_rules().end());
    // Without a window manager: a titled top-level window and an untitled
    // child inside it.
    testing::FixtureWindow tab(x_.display(), {.title = "New Incognito tab"});
    testing::FixtureWindow content(
        x_.display(),
        {.title = std::nullopt, .rgb = 0x00FF00, .width = 50, .height = 40, .parent = tab.id()});
    // Under a window manager: an untitled frame holding the marked client,
    // which holds an untitled child; and an allowed client with one too.
    testing::FixtureWindow frame(x_.display(), {.title = std::nullopt, .x = 300});
    testing::FixtureWindow client(x_.display(), {.title = "Private Browsing",
                                                 .x = 5,
                                                 .y = 20,
                                                 .width = 150,
                                                 .height = 60,
                                                 .parent = frame.id(),
                                                 .wm_state = true});
    testing::FixtureWindow inner(
        x_.display(), {.title = std::nullopt, .width = 30, .height = 20, .parent = client.id()});
    testing::FixtureWindow editor(x_.display(), {.title = "Notes", .x = 600, .wm_state = true});
    testing::FixtureWindow page(
        x_.display(),
        {.title = std::nullopt, .rgb = 0x0000FF, .width = 20, .height = 10, .parent = editor.id()});

    const struct {
        const char* name;
        std::int64_t asked;
        const char* refusal;  // none: captured
    } cases[] = {
        {"child of a titled top-level window", content.id(),
         "capture policy denies this target (x11_window / New Incognito tab)"},
        {"the top-level window itself", tab.id(),
         "capture policy denies this target (x11_window / New Incognito tab)"},
        {"child of a marked client in a frame", inner.id(),
         "capture policy denies this target (x11_window / Private Browsing)"},
        {"a marked client", client.id(),
         "capture policy denies this target (x11_window / Private Browsing)"},
        {"the frame around a marked client", frame.id(),
         "capture policy denies this target (x11_window / Private Browsing)"},
        {"child of an allowed client", page.id(), nullptr},
    };
    std::int64_t now = 3000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seen =
            observe_target(*conn_, "kyv", capturer, WindowTarget{c.asked}, rules, ++now);
        if (c.refusal != nullptr) {
            EXPECT_EQ(seen.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(seen) << seen.error();
        EXPECT_EQ(seen->window, "Notes");
        EXPECT_EQ(seen->app, "x11_window");
        EXPECT_EQ(seen->width, 20u);
        EXPECT_EQ(seen->height, 10u);
    }
    // Only the allowed capture left a row and a file; the refusals are audited
    // with the holding window's title.
    EXPECT_EQ(row_paths().size(), 1u);
    EXPECT_EQ(files(), row_paths());
    const auto all = events();
    EXPECT_NE(std::find(all.begin(), all.end(),
                        "OBSERVE DENIED capture policy denied x11_window / New Incognito tab"),
              all.end());
    EXPECT_EQ(capture_sources(*screen_, rules).size(), screen_->displays()->size() + 2);
}

}  // namespace
}  // namespace kyv::environment::observation
