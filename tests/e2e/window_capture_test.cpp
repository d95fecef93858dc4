// What a window capture holds decides, through the real binary on an Xvfb of
// the test: `kyv` with DISPLAY on it, outside any PID namespace of its own, so
// every window's owning process is identified and each refusal is for the
// rule's reason. Windows are fixture clients arranged as a window manager
// arranges them (WM_STATE on its clients, an untitled frame around one), with
// dialogs (WM_TRANSIENT_FOR) and override-redirect popups; each refusal sits
// beside a control of the same shape that is captured.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "fixtures/fake_model_server.hpp"
#include "fixtures/image_decode.hpp"
#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/window_capture.hpp"
#include "fixtures/xvfb.hpp"

namespace kyv {
namespace {

using json = nlohmann::json;
using testing::FixtureWindow;
using testing::KyvProcess;
using testing::WindowSpec;

json capture_rule(const char* field, const char* mode, const char* pattern) {
    return json{{"rule", {{"field", field}, {"mode", mode}, {"pattern", pattern}}}};
}

json window_target(std::int64_t hwnd) {
    return {{"kind", "WINDOW"}, {"hwnd", hwnd}};
}

// The capture folder's files, by path.
std::set<std::string> captured_files(const KyvProcess& kyv) {
    const std::filesystem::path folder = kyv.call_resolved("env_capture_dir", json::object());
    std::set<std::string> files;
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files.insert(entry.path().string());
    return files;
}

// The stored observations of the assistant, all of them.
json stored_observations(const KyvProcess& kyv) {
    return kyv.call_resolved("env_recent_observations", json{{"agentId", "kyv"}, {"limit", 50}});
}

std::set<std::string> stored_paths(const json& observations) {
    std::set<std::string> paths;
    for (const json& o : observations) paths.insert(o["imagePath"].get<std::string>());
    return paths;
}

// A fixture window that outlives the statement that opens it.
std::unique_ptr<FixtureWindow> open_window(const testing::Xvfb& xvfb, const WindowSpec& spec) {
    return std::make_unique<FixtureWindow>(xvfb.display(), spec);
}

// Whether the stored capture at `path` holds a pixel of the colour `rgb`.
bool capture_holds_colour(const std::string& path, std::uint32_t rgb) {
    const testing::Decoded image = testing::decode_image(testing::read_file(path));
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x)
            if (image.at(x, y) == (rgb << 8 | 0xFF)) return true;
    return false;
}

// A window a capture asks for, and what becomes of it (see
// testing::expect_window_capture).
struct CaptureAsked {
    const char* what;
    std::int64_t hwnd;
    std::string refused_by;  // "process / title" of the window named; empty: captured
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class WindowCaptureEndToEnd : public ::testing::Test {
  protected:
    testing::TempDir home_;
};

// A capture is refused when it would hold the pixels of a window that would
// be refused if it were asked for by itself: a client (WM_STATE) inside the
// window asked for, under a window manager's frame too; the window a dialog
// is transient for; the window whose client opened an override-redirect
// popup. Under an allow rule a client inside an allowed window must be
// allowed itself. The refusal names the window the rule matched, with its
// title when it has one; the listing marks the same windows denied, the look
// refuses them alike, and nothing refused is stored.
TEST_F(WindowCaptureEndToEnd, ACaptureIsRefusedForAnyWindowItHoldsOrBelongsTo) {
    testing::Xvfb xvfb(1280, 480);
    const std::string vault = testing::window_program(home_.path(), "vault");
    const std::string xw6 = testing::window_program(home_.path(), "xw6");
    const auto client_inside = [&](std::int64_t parent, const char* title,
                                   std::optional<std::string> program) {
        return open_window(xvfb, {.title = title,
                                  .rgb = 0x00FF00,
                                  .x = 20,
                                  .y = 20,
                                  .width = 150,
                                  .height = 100,
                                  .program = std::move(program),
                                  .parent = parent,
                                  .wm_state = true});
    };
    // A client holding the vault's client; an untitled client holding it; a
    // frame around a client holding it; the control: a client holding a
    // harmless client, and one holding a client no allow rule names.
    const auto shell = open_window(
        xvfb, {.title = "Harmless Shell", .width = 300, .height = 200, .wm_state = true});
    const auto shell_vault = client_inside(shell->id(), "Secret Vault", vault);
    const auto bare = open_window(
        xvfb, {.title = std::nullopt, .x = 320, .width = 300, .height = 200, .wm_state = true});
    const auto bare_vault = client_inside(bare->id(), "Secret Vault", vault);
    const auto frame =
        open_window(xvfb, {.title = std::nullopt, .x = 640, .width = 300, .height = 200});
    const auto framed = open_window(xvfb, {.title = "Harmless Shell",
                                           .x = 5,
                                           .y = 20,
                                           .width = 280,
                                           .height = 170,
                                           .parent = frame->id(),
                                           .wm_state = true});
    const auto framed_vault = client_inside(framed->id(), "Secret Vault", vault);
    const auto calm = open_window(
        xvfb, {.title = "Harmless Shell", .x = 960, .width = 300, .height = 200, .wm_state = true});
    const auto calm_notes = client_inside(calm->id(), "Harmless Notes", std::nullopt);
    // The vault's own window with a dialog and a popup of its client; the
    // control: a harmless window with the same.
    const auto vault_app = open_window(
        xvfb, {.title = "Secret Vault",
               .y = 240,
               .program = vault,
               .wm_state = true,
               .popup = WindowSpec::Place{.x = 0, .y = 380, .width = 80, .height = 60}});
    const auto save_as = open_window(xvfb, {.title = "Save As",
                                            .x = 220,
                                            .y = 240,
                                            .wm_state = true,
                                            .transient_for = vault_app->id()});
    const auto editor = open_window(
        xvfb, {.title = "Harmless Editor",
               .x = 440,
               .y = 240,
               .wm_state = true,
               .popup = WindowSpec::Place{.x = 440, .y = 380, .width = 80, .height = 60}});
    const auto editor_save = open_window(
        xvfb,
        {.title = "Save As", .x = 660, .y = 240, .wm_state = true, .transient_for = editor->id()});
    // A titled window of xw6 whose client, found inside it, is xw6's too
    // but untitled.
    const auto plain = open_window(
        xvfb, {.title = "Plain Name", .x = 880, .y = 240, .width = 300, .program = xw6});
    const auto plain_client = open_window(xvfb, {.title = std::nullopt,
                                                 .x = 10,
                                                 .y = 10,
                                                 .width = 50,
                                                 .height = 50,
                                                 .program = xw6,
                                                 .parent = plain->id(),
                                                 .wm_state = true});
    KyvProcess kyv(home_.path(), std::nullopt, xvfb.display());
    kyv.call_resolved("env_grant", json{{"agentId", "kyv"}, {"capability", "OBSERVE_SCREEN"}});

    struct Asked {
        const char* what;
        std::int64_t hwnd;
        std::string refused_by;  // "process / title" of the window named; empty: captured
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    const std::string by_vault = "vault / Secret Vault";
    // The popup is the vault's own process's, untitled: a process rule
    // matches it by itself.
    const auto vault_around = [&](const std::string& popup_refused_by) {
        return std::vector<Asked>{
            {"a client holding the vault's client", shell->id(), by_vault},
            {"an untitled client holding it", bare->id(), by_vault},
            {"a frame around a client holding it", frame->id(), by_vault},
            {"the framed client holding it", framed->id(), by_vault},
            {"a dialog transient for the vault", save_as->id(), by_vault},
            {"a popup of the vault's client", vault_app->popup_id(), popup_refused_by},
            {"control: a client holding a harmless client", calm->id(), "", 300, 200},
            {"control: a dialog of a harmless window", editor_save->id(), "", 200, 100},
            {"control: a popup of a harmless window", editor->popup_id(), "", 80, 60},
        };
    };
    const struct {
        json rule;
        std::vector<Asked> asked;
    } cases[] = {
        {capture_rule("WINDOW_TITLE", "DENY", "secret vault"), vault_around(by_vault)},
        {capture_rule("PROCESS_NAME", "DENY", "vault"),
         vault_around("vault / unidentified window")},
        // A client that matches no rule inside an allowed window, also when
        // asked for by itself.
        {capture_rule("WINDOW_TITLE", "ALLOW", "harmless"),
         {{"an allowed client holding the vault's client", shell->id(), by_vault},
          {"the vault's client inside an allowed client", shell_vault->id(), by_vault},
          {"control: an allowed client holding an allowed client", calm->id(), "", 300, 200},
          {"control: the allowed client inside it", calm_notes->id(), "", 150, 100}}},
        // The rule matches the untitled client and its titled window alike:
        // the titled one is named.
        {capture_rule("PROCESS_NAME", "DENY", "xw6"),
         {{"a titled window of a denied process", plain->id(), "xw6 / Plain Name"},
          {"control: another process's window", calm->id(), "", 300, 200}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kyv.call("env_capture_rule_add", c.rule.dump()), "resolved null");
        const json sources = kyv.call_resolved("env_capture_sources", json::object());
        for (const Asked& a : c.asked) {
            SCOPED_TRACE(c.rule.dump() + ": " + a.what);
            const json target = window_target(a.hwnd);
            testing::expect_window_capture(kyv, a.hwnd, a.refused_by, a.width, a.height);
            // A listed window is marked denied exactly when it is refused.
            for (const json& source : sources) {
                if (source["target"] == target) {
                    EXPECT_EQ(source["denied"], !a.refused_by.empty()) << source.dump();
                }
            }
        }
        EXPECT_EQ(kyv.call("env_capture_rule_remove", c.rule.dump()), "resolved true");
    }
    EXPECT_EQ(captured_files(kyv), stored_paths(stored_observations(kyv)));

    // The look, through the selected capture target, refuses alike; the
    // control is seen.
    testing::FakeModelServer server;
    server.set_installed({{"qwen3:14b", 9, "14B", "Q4_K_M"}, {"qwen2.5vl:7b", 6, "7B", "Q4_K_M"}});
    for (const auto& [key, value] : {std::pair{"runtime.endpoint", server.endpoint()},
                                     {"runtime.reasoning_model", std::string("qwen3:14b")},
                                     {"runtime.vision_model", std::string("qwen2.5vl:7b")}})
        kyv.call_resolved("settings_set", json{{"key", key}, {"value", value}});
    kyv.call_resolved("env_capture_rule_add", capture_rule("WINDOW_TITLE", "DENY", "secret vault"));
    const auto look_at = [&kyv](std::int64_t hwnd) {
        kyv.call_resolved("env_capture_target_set", json{{"target", window_target(hwnd)}});
        return kyv.call_resolved("kyv_look", json{{"asked", "what is open?"}});
    };
    EXPECT_EQ(look_at(shell->id()),
              json({{"outcome", "CouldNotSee"},
                    {"reason", "could not see the screen: capture policy denies this target (" +
                                   by_vault + ")"}}));
    for (const auto& request : server.requests()) EXPECT_NE(request.target, "/api/generate");
    server.script("POST", "/api/generate",
                  testing::Reply::json(json{
                      {"model", "qwen2.5vl:7b"},
                      {"response", "SUMMARY: \"A shell\""},
                      {"done", true}}.dump()));
    server.set_generated_text("A shell.");
    const json saw = look_at(calm->id());
    EXPECT_EQ(saw["outcome"], "Saw") << saw.dump();
    EXPECT_EQ(saw["observation"]["width"], 300);
}

// The rules judge the window's title, and the capture reads it again: while
// it alternates between a harmless title and a refused one every
// millisecond, whatever is stored carries a title the rules allow, and every
// capture refused, before or after its pixels were read, is audited as
// refused and leaves no file behind.
TEST_F(WindowCaptureEndToEnd, TheTitleStoredIsTheTitleJudged) {
    testing::Xvfb xvfb(320, 200);
    FixtureWindow window(
        xvfb.display(),
        {.title = "Harmless", .wm_state = true, .alternate_title = "Secret Vault", .every_ms = 1});
    KyvProcess kyv(home_.path(), std::nullopt, xvfb.display());
    kyv.call_resolved("env_grant", json{{"agentId", "kyv"}, {"capability", "OBSERVE_SCREEN"}});
    kyv.call_resolved("env_capture_rule_add", capture_rule("WINDOW_TITLE", "DENY", "secret vault"));

    const std::string refusal =
        "rejected capture policy denies this target (x11_window / Secret Vault)";
    const std::string args =
        json{{"agentId", "kyv"}, {"target", window_target(window.id())}}.dump();
    std::size_t refused = 0;
    std::set<std::string> stored;  // every observation answered, by capture id
    for (int i = 0; i < 40; ++i) {
        const std::string answer = kyv.call("env_observe_target", args);
        if (answer == refusal) {
            ++refused;
            continue;
        }
        ASSERT_TRUE(answer.starts_with("resolved ")) << answer;
        const json seen = json::parse(answer.substr(9));
        EXPECT_EQ(seen["window"], "Harmless") << seen.dump();
        stored.insert(seen["captureId"].get<std::string>());
    }
    const json observations = stored_observations(kyv);
    for (const json& o : observations) {
        EXPECT_EQ(o["window"], "Harmless") << o.dump();
        EXPECT_TRUE(stored.contains(o["captureId"].get<std::string>())) << o.dump();
    }
    EXPECT_EQ(captured_files(kyv), stored_paths(observations));
    std::size_t audited = 0;
    for (const json& event : kyv.call_resolved("env_audit", json{{"limit", 1000}})) {
        if (event["kind"] != "OBSERVE" || event["decision"] != "DENIED") continue;
        EXPECT_EQ(event["detail"], "capture policy denied x11_window / Secret Vault");
        ++audited;
    }
    EXPECT_EQ(audited, refused);
}

// Every window between the one asked for and the root is judged as it would
// be if asked for by itself. A titled window without WM_STATE, embedded in a
// client held in another (as a toolkit embeds another program's window),
// refuses a capture of the window inside it, under titled clients and
// untitled ones; a client above the one that holds the window asked for is
// an application of its own, which an allow rule must name too. The same
// trees around a harmless embedded window are captured, stored under the
// client that holds the window asked for (none when it has no title).
TEST_F(WindowCaptureEndToEnd, EveryWindowAboveTheOneAskedIsJudged) {
    testing::Xvfb xvfb(1600, 220);
    const std::string vault = testing::window_program(home_.path(), "vault");
    struct Nest {
        std::unique_ptr<FixtureWindow> outer, inner, embedded, child;
    };
    // Two clients, one inside the other, holding an embedded window of
    // `program` and `rgb` that holds one child window of its own.
    const auto nest = [&](int x, std::optional<std::string> outer_title,
                          std::optional<std::string> inner_title, const char* embedded_title,
                          std::optional<std::string> program, std::uint32_t rgb) {
        Nest n;
        n.outer = open_window(xvfb, {.title = std::move(outer_title),
                                     .rgb = 0x808080,
                                     .x = x,
                                     .width = 300,
                                     .height = 200,
                                     .wm_state = true});
        n.inner = open_window(xvfb, {.title = std::move(inner_title),
                                     .rgb = 0xC0C0C0,
                                     .x = 10,
                                     .y = 10,
                                     .width = 260,
                                     .height = 160,
                                     .parent = n.outer->id(),
                                     .wm_state = true});
        n.embedded = open_window(xvfb, {.title = embedded_title,
                                        .rgb = rgb,
                                        .x = 10,
                                        .y = 10,
                                        .width = 200,
                                        .height = 120,
                                        .program = program,
                                        .parent = n.inner->id()});
        n.child = open_window(xvfb, {.title = std::nullopt,
                                     .rgb = rgb,
                                     .x = 10,
                                     .y = 10,
                                     .width = 80,
                                     .height = 60,
                                     .program = program,
                                     .parent = n.embedded->id()});
        return n;
    };
    const Nest titled =
        nest(0, "Harmless Shell", "Harmless Inner", "Secret Vault", vault, 0xFF0000);
    const Nest untitled = nest(320, std::nullopt, std::nullopt, "Secret Vault", vault, 0xFF0000);
    const Nest calm =
        nest(640, "Harmless Shell", "Harmless Inner", "Harmless Plugin", std::nullopt, 0x0000FF);
    const Nest calm_untitled =
        nest(960, std::nullopt, std::nullopt, "Harmless Plugin", std::nullopt, 0x0000FF);
    const Nest plain =
        nest(1280, "Plain Host", "Harmless Inner", "Harmless Plugin", std::nullopt, 0x0000FF);
    KyvProcess kyv(home_.path(), std::nullopt, xvfb.display());
    kyv.call_resolved("env_grant", json{{"agentId", "kyv"}, {"capability", "OBSERVE_SCREEN"}});

    const std::string by_vault = "vault / Secret Vault";
    const std::vector<CaptureAsked> around_vault = {
        {"the outer client", titled.outer->id(), by_vault},
        {"the inner client", titled.inner->id(), by_vault},
        {"the embedded vault", titled.embedded->id(), by_vault},
        {"the vault's child", titled.child->id(), by_vault},
        {"the vault's child under untitled clients", untitled.child->id(), by_vault},
        {"control: a harmless embedded window's child", calm.child->id(), "", 80, 60},
        {"control: the same under untitled clients", calm_untitled.child->id(), "", 80, 60},
    };
    const struct {
        json rule;
        std::vector<CaptureAsked> asked;
    } cases[] = {
        {capture_rule("WINDOW_TITLE", "DENY", "secret vault"), around_vault},
        {capture_rule("PROCESS_NAME", "DENY", "vault"), around_vault},
        {capture_rule("WINDOW_TITLE", "ALLOW", "harmless"),
         {{"a child held by an allowed client inside one no rule allows", plain.child->id(),
           "x11_window / Plain Host"},
          {"control: the same inside an allowed client", calm.child->id(), "", 80, 60}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kyv.call("env_capture_rule_add", c.rule.dump()), "resolved null");
        for (const CaptureAsked& a : c.asked) {
            SCOPED_TRACE(c.rule.dump() + ": " + a.what);
            testing::expect_window_capture(kyv, a.hwnd, a.refused_by, a.width, a.height);
            if (!a.refused_by.empty()) continue;
            // Stored under the client that holds it, with its own pixels and
            // none of that client's.
            const json stored = stored_observations(kyv)[0];
            EXPECT_EQ(stored["window"],
                      a.hwnd == calm.child->id() ? json("Harmless Inner") : json(nullptr));
            EXPECT_FALSE(capture_holds_colour(stored["imagePath"].get<std::string>(), 0xC0C0C0));
            EXPECT_TRUE(capture_holds_colour(stored["imagePath"].get<std::string>(), 0x0000FF));
        }
        EXPECT_EQ(kyv.call("env_capture_rule_remove", c.rule.dump()), "resolved true");
    }
}

// Every walk the judgement takes has a bound, and reaching one refuses the
// capture as unidentified: the walk up from a window more than 256 levels
// below its top-level window, the search for the client in a frame that
// holds more than 4096 windows before it, the windows read inside the window
// asked for (4096 at most), and a chain of dialogs more than 8 owners long.
// Within each bound the same shapes are judged by the rules: refused by the
// vault, captured when harmless.
TEST_F(WindowCaptureEndToEnd, EveryBoundOfTheJudgementRefuses) {
    testing::Xvfb xvfb(1280, 480);
    const std::string vault = testing::window_program(home_.path(), "vault");
    const auto tower = [&](std::optional<std::string> program, const char* title, int levels) {
        return open_window(xvfb, {.title = title,
                                  .width = 300,
                                  .height = 200,
                                  .program = std::move(program),
                                  .nested = levels});
    };
    const auto vault_257 = tower(vault, "Secret Vault", 257);
    const auto vault_256 = tower(vault, "Secret Vault", 256);
    const auto calm_257 = tower(std::nullopt, "Harmless Tower", 257);
    const auto calm_256 = tower(std::nullopt, "Harmless Tower", 256);
    // An untitled frame holding `windows` small windows, then a client, then
    // the window asked for.
    struct Frame {
        std::unique_ptr<FixtureWindow> frame, client, asked;
    };
    const auto frame = [&](int windows, std::optional<std::string> program, const char* title) {
        Frame f;
        f.frame = open_window(
            xvfb,
            {.title = std::nullopt, .y = 240, .width = 300, .height = 200, .children = windows});
        f.client = open_window(xvfb, {.title = title,
                                      .x = 100,
                                      .y = 20,
                                      .width = 150,
                                      .height = 100,
                                      .program = std::move(program),
                                      .parent = f.frame->id(),
                                      .wm_state = true});
        f.asked = open_window(xvfb, {.title = std::nullopt,
                                     .rgb = 0x00FF00,
                                     .x = 100,
                                     .y = 100,
                                     .width = 100,
                                     .height = 80,
                                     .parent = f.frame->id()});
        return f;
    };
    const Frame crowded = frame(4096, vault, "Secret Vault");
    const Frame sparse = frame(8, vault, "Secret Vault");
    const Frame calm_frame = frame(8, std::nullopt, "Harmless Notes");
    const auto shell = [&](int windows) {
        return open_window(xvfb, {.title = "Harmless Shell",
                                  .x = 320,
                                  .y = 240,
                                  .width = 300,
                                  .height = 200,
                                  .wm_state = true,
                                  .children = windows});
    };
    const auto crowded_shell = shell(4096);
    const auto calm_shell = shell(8);
    // Dialogs, each transient for the next, the last owning none.
    const auto dialogs = [&](int owners) {
        std::vector<std::unique_ptr<FixtureWindow>> chain;
        for (int i = 0; i <= owners; ++i) {
            std::optional<std::int64_t> owner;
            if (!chain.empty()) owner = chain.back()->id();
            chain.push_back(open_window(xvfb, {.title = "Harmless Dialog",
                                               .x = 640,
                                               .y = 240,
                                               .wm_state = true,
                                               .transient_for = owner}));
        }
        return chain;
    };
    const auto long_chain = dialogs(9);
    const auto chain = dialogs(8);
    KyvProcess kyv(home_.path(), std::nullopt, xvfb.display());
    kyv.call_resolved("env_grant", json{{"agentId", "kyv"}, {"capability", "OBSERVE_SCREEN"}});
    kyv.call_resolved("env_capture_rule_add", capture_rule("WINDOW_TITLE", "DENY", "secret vault"));

    const std::string unidentified = "unidentified process / unidentified window";
    const std::string by_vault = "vault / Secret Vault";
    const CaptureAsked asked[] = {
        {"257 levels below the vault", vault_257->deepest_id(), unidentified},
        {"256 levels below the vault", vault_256->deepest_id(), by_vault},
        {"257 levels below a harmless window", calm_257->deepest_id(), unidentified},
        {"control: 256 levels below a harmless window", calm_256->deepest_id(), "", 300, 200},
        {"a frame holding 4096 windows before the vault's client", crowded.asked->id(),
         unidentified},
        {"a frame holding 8 windows before it", sparse.asked->id(), by_vault},
        {"control: the same before a harmless client", calm_frame.asked->id(), "", 100, 80},
        {"a client holding 4096 windows", crowded_shell->id(), unidentified},
        {"control: a client holding 8", calm_shell->id(), "", 300, 200},
        {"a dialog 9 owners below the last", long_chain.back()->id(), unidentified},
        {"control: a dialog 8 owners below it", chain.back()->id(), "", 200, 100},
    };
    for (const CaptureAsked& a : asked) {
        SCOPED_TRACE(a.what);
        testing::expect_window_capture(kyv, a.hwnd, a.refused_by, a.width, a.height);
    }
}

// The window tree cannot change between the judging and the pixels: while
// "Secret Vault" is moved into a harmless window and out again, whether
// every 3 ms or in for 60 ms and out for 5, no capture of that window that
// is stored holds a pixel of the vault, and each refusal is the vault's. A
// harmless window moved the same way into another is captured every time,
// and its pixels are in the captures taken while it was inside.
TEST_F(WindowCaptureEndToEnd, TheTreeStandsStillWhileACaptureReadsIt) {
    testing::Xvfb xvfb(640, 220);
    const std::string vault = testing::window_program(home_.path(), "vault");
    KyvProcess kyv(home_.path(), std::nullopt, xvfb.display());
    kyv.call_resolved("env_grant", json{{"agentId", "kyv"}, {"capability", "OBSERVE_SCREEN"}});
    kyv.call_resolved("env_capture_rule_add", capture_rule("WINDOW_TITLE", "DENY", "secret vault"));
    const auto host_at = [&](int x) {
        return open_window(xvfb, {.title = "Harmless Host",
                                  .rgb = 0x00FF00,
                                  .x = x,
                                  .width = 300,
                                  .height = 200,
                                  .wm_state = true});
    };
    const auto observe = [&kyv](std::int64_t hwnd) {
        return kyv.call("env_observe_target",
                        json{{"agentId", "kyv"}, {"target", window_target(hwnd)}}.dump());
    };
    constexpr int kCaptures = 100;
    constexpr std::uint32_t kVaultColour = 0xFF0000;
    constexpr std::uint32_t kGuestColour = 0x0000FF;
    const struct {
        int in_ms;
        int out_ms;
    } paces[] = {{3, 3}, {60, 5}};
    for (const auto& pace : paces) {
        const std::string at_pace = fmt::format("{}_{}ms", pace.in_ms, pace.out_ms);
        SCOPED_TRACE(at_pace);
        const auto host = host_at(0);
        const auto guest_host = host_at(320);
        const auto moving = [&](const char* title, std::optional<std::string> program,
                                std::uint32_t rgb, std::int64_t into) {
            return open_window(xvfb,
                               {.title = title,
                                .rgb = rgb,
                                .x = 20,
                                .y = 20,
                                .width = 100,
                                .height = 80,
                                .program = std::move(program),
                                .moves = WindowSpec::Moves{
                                    .into = into, .in_ms = pace.in_ms, .out_ms = pace.out_ms}});
        };
        const auto mover = moving("Secret Vault", vault, kVaultColour, host->id());
        const auto guest = moving("Harmless Guest", std::nullopt, kGuestColour, guest_host->id());
        int taken = 0;
        int holding_vault = 0;
        for (int i = 0; i < kCaptures; ++i) {
            const std::string answer = observe(host->id());
            if (answer == "rejected capture policy denies this target (vault / Secret Vault)")
                continue;
            ASSERT_TRUE(answer.starts_with("resolved ")) << answer;
            const json seen = json::parse(answer.substr(9));
            EXPECT_EQ(seen["window"], "Harmless Host");
            ++taken;
            if (capture_holds_colour(seen["imagePath"].get<std::string>(), kVaultColour))
                ++holding_vault;
        }
        RecordProperty("taken_" + at_pace, taken);
        RecordProperty("holding_vault_" + at_pace, holding_vault);
        EXPECT_EQ(holding_vault, 0) << "of " << taken << " taken";
        int holding_guest = 0;
        for (int i = 0; i < kCaptures / 4; ++i) {
            const std::string answer = observe(guest_host->id());
            ASSERT_TRUE(answer.starts_with("resolved ")) << answer;
            const json seen = json::parse(answer.substr(9));
            if (capture_holds_colour(seen["imagePath"].get<std::string>(), kGuestColour))
                ++holding_guest;
        }
        EXPECT_GT(holding_guest, 0);
    }
}

}  // namespace
}  // namespace kyv
