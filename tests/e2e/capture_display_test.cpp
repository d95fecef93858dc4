// What captures do to the display they read, through the real binary on an
// Xvfb of the test, each beside a harmless window that is captured: Kyv's X
// work at once never freezes the display nor ends Kyv, a capture holds the
// display only for a moment however many windows it judges, a display that
// another program holds is answered within a bound with Kyv's threads and
// connections bounded, and what a rule refuses never reaches the disk, not
// even when Kyv is killed in the middle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "fixtures/window_capture.hpp"
#include "fixtures/xvfb.hpp"
#include "platform/x11_worker.hpp"

namespace kyv {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using testing::allow_observing;
using testing::FixtureWindow;
using testing::KyvProcess;
using testing::observe_window;

constexpr milliseconds kDisplayAnswer{1000};
const std::string kHeldText =
    "the X display is held by another program: it has not answered for 3 s";

// `call` on a thread of its own.
std::future<std::string> display_call_async(std::function<std::string()> call) {
    return std::async(std::launch::async, std::move(call));
}

class CaptureDisplayEndToEnd : public ::testing::Test {
  protected:
    testing::TempDir home_;
};

// Four window captures (one of them refused), a display capture and the
// capture sources at once, round after round: after each round another
// client of the display is answered within a second, and Kyv answers, with
// nothing reported by its sanitizers. Killed while it captures, Kyv leaves
// the display answering.
TEST_F(CaptureDisplayEndToEnd, XWorkAtOnceNeverFreezesTheDisplayNorEndsKyv) {
    testing::Xvfb xvfb(480, 120);
    const std::string vault = testing::window_program(home_.path(), "vault");
    std::vector<std::unique_ptr<FixtureWindow>> windows;
    for (int i = 0; i < 4; ++i) {
        const bool refused = i == 3;
        windows.push_back(std::make_unique<FixtureWindow>(
            xvfb.display(),
            testing::WindowSpec{.title = refused ? "Secret Vault" : "Harmless Notes",
                                .x = i * 120,
                                .width = 100,
                                .height = 80,
                                .program = refused ? std::optional(vault) : std::nullopt,
                                .wm_state = true,
                                .children = 8}));
    }
    // Gone after Kyv: a call that waits is answered once Kyv has ended.
    testing::RoundTrips other(xvfb.display());
    std::vector<std::future<std::string>> windows_asked;
    KyvProcess kyv(home_.path(), std::nullopt, xvfb.display());
    allow_observing(kyv);

    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        windows_asked.clear();
        for (const auto& window : windows) {
            windows_asked.push_back(display_call_async(
                [&kyv, hwnd = window->id()] { return observe_window(kyv, hwnd); }));
        }
        auto screen =
            display_call_async([&kyv] { return kyv.call("env_observe", R"({"agentId":"kyv"})"); });
        auto sources = display_call_async([&kyv] { return kyv.call("env_capture_sources"); });
        for (std::size_t i = 0; i < windows_asked.size(); ++i) {
            const std::string answer = testing::wait_for_value(windows_asked[i], "a capture");
            if (i == 3) {
                ASSERT_EQ(answer,
                          "rejected capture policy denies this target (vault / Secret Vault)");
            } else {
                ASSERT_TRUE(answer.starts_with("resolved ")) << answer;
                EXPECT_EQ(json::parse(answer.substr(9))["width"], 100);
            }
        }
        const std::string shot = testing::wait_for_value(screen, "the display capture");
        ASSERT_TRUE(shot.starts_with("resolved ")) << shot;
        const std::string listed = testing::wait_for_value(sources, "the capture sources");
        ASSERT_TRUE(listed.starts_with("resolved [")) << listed;
        ASSERT_TRUE(other.answered_within(kDisplayAnswer));
    }
    RecordProperty("longest_wait_us", static_cast<int>(other.take_longest().count()));
    ASSERT_TRUE(kyv.call("boot_health").starts_with("resolved {"));

    // Killed in the middle of captures: the display is Kyv's no more.
    windows_asked.clear();
    for (int i = 0; i < 8; ++i) {
        windows_asked.push_back(display_call_async(
            [&kyv, hwnd = windows[i % 4]->id()] { return observe_window(kyv, hwnd); }));
    }
    std::this_thread::sleep_for(milliseconds(30));
    const testing::KyvRun run = kyv.stop(SIGKILL);
    EXPECT_TRUE(other.answered_within(kDisplayAnswer));
    for (auto& answer : windows_asked) (void)testing::wait_for_value(answer, "a capture cut short");
    EXPECT_EQ(run.err.find("AddressSanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
}

// While another program holds the display, every capture is answered within
// 5 s that the display is held, later ones at once, and calls that need no
// display are answered meanwhile; Kyv keeps at most its few workers and
// their connections however many captures are asked. Once the other program
// lets go, captures work again, and Kyv stops cleanly.
TEST_F(CaptureDisplayEndToEnd, ADisplayAnotherProgramHoldsIsSaidToBeHeld) {
    testing::Xvfb xvfb(320, 120);
    const FixtureWindow window(xvfb.display(), {.title = "Harmless Notes", .wm_state = true});
    KyvProcess kyv(home_.path(), std::nullopt, xvfb.display());
    allow_observing(kyv);
    ASSERT_TRUE(observe_window(kyv, window.id()).starts_with("resolved "));

    const std::string held_window =
        "rejected window capture for unknown window (unknown process): " + kHeldText;
    // The captures asked, answered once the grab is gone.
    std::vector<std::future<std::string>> asked;
    {
        testing::ForeignServerGrab grab(xvfb.display());
        for (int wave = 0; wave < 3; ++wave) {
            SCOPED_TRACE(::testing::Message() << "wave " << wave);
            asked.clear();
            const auto asked_at = std::chrono::steady_clock::now();
            for (int i = 0; i < 5; ++i) {
                asked.push_back(display_call_async(
                    [&kyv, hwnd = window.id()] { return observe_window(kyv, hwnd); }));
            }
            asked.push_back(display_call_async(
                [&kyv] { return kyv.call("env_observe", R"({"agentId":"kyv"})"); }));
            // What needs no display is answered while the captures wait.
            EXPECT_EQ(kyv.call("env_capture_rules").substr(0, 9), "resolved ");
            EXPECT_TRUE(kyv.call("boot_health").starts_with("resolved {"));
            if (wave == 0) {
                EXPECT_NE(asked.back().wait_for(milliseconds(0)), std::future_status::ready);
            }
            // Each answered within 5 s of being asked.
            const auto left = [&] {
                return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                                     asked_at + milliseconds(5000) -
                                                     std::chrono::steady_clock::now()));
            };
            for (std::size_t i = 0; i + 1 < asked.size(); ++i)
                EXPECT_EQ(testing::wait_for_value(asked[i], "a capture", left()), held_window);
            EXPECT_EQ(testing::wait_for_value(asked.back(), "a display capture", left()),
                      "rejected " + kHeldText);
            RecordProperty("answered_ms_" + std::to_string(wave),
                           static_cast<int>(std::chrono::duration_cast<milliseconds>(
                                                std::chrono::steady_clock::now() - asked_at)
                                                .count()));
            EXPECT_LE(kyv.threads_named("kyv-x11"), platform::kX11Workers);
            // The key grabber's connection, and the workers'.
            EXPECT_LE(grab.connections_of(kyv.pid()), platform::kX11Workers + 1);
        }
    }
    testing::wait_until([&] { return observe_window(kyv, window.id()).starts_with("resolved "); },
                        "a capture once the display is let go");
    const json audit = kyv.call_resolved("env_audit", json{{"limit", 1}});
    EXPECT_EQ(audit[0]["detail"], "200x100 via x11");
    // And it ends as it should, nothing left behind.
    const testing::KyvRun run = kyv.stop(SIGTERM);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
}

// A window holding 1000 or 4000 harmless windows is judged window by window
// with the display free: another client's round trips wait only for the
// moment the pixels are copied, a small part of what the capture takes
// (the figures are recorded; the bound on the hold is measured in
// bench/window_capture_bench.cpp).
TEST_F(CaptureDisplayEndToEnd, AWindowOfManyWindowsHoldsTheDisplayForAMoment) {
    testing::Xvfb xvfb(640, 240);
    KyvProcess kyv(home_.path(), std::nullopt, xvfb.display());
    allow_observing(kyv);
    testing::RoundTrips other(xvfb.display());
    for (const int children : {1000, 4000}) {
        SCOPED_TRACE(::testing::Message() << children << " windows inside");
        const FixtureWindow crowded(xvfb.display(), {.title = "Harmless Shell",
                                                     .width = 300,
                                                     .height = 200,
                                                     .wm_state = true,
                                                     .children = children});
        (void)other.take_longest();
        const auto asked = std::chrono::steady_clock::now();
        const std::string answer = observe_window(kyv, crowded.id());
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - asked);
        const auto stall = other.take_longest();
        ASSERT_TRUE(answer.starts_with("resolved ")) << answer;
        EXPECT_EQ(json::parse(answer.substr(9))["width"], 300);
        RecordProperty("stall_us_" + std::to_string(children), static_cast<int>(stall.count()));
        RecordProperty("capture_us_" + std::to_string(children), static_cast<int>(took.count()));
        // A walk made while held would keep the display about half the
        // capture; a thousand windows make too short a walk to tell that
        // from a busy machine's pauses.
        if (children == 4000) {
            EXPECT_LT(stall * 4, took) << stall.count() << " us of " << took.count() << " us";
        }
    }
}

// The files created in a folder, by name, as inotify tells them.
class FolderWatch {
  public:
    explicit FolderWatch(const std::filesystem::path& folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
            throw std::runtime_error("cannot watch " + folder.string());
    }
    ~FolderWatch() { ::close(fd_); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Every name created since the last call.
    std::set<std::string> created() {
        std::set<std::string> names;
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return names;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) names.insert(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

  private:
    int fd_;
};

// A capture that a rule refuses creates no file, not for a moment: the
// vault asked for itself, and a harmless window the vault moves into and
// out of every 3 ms, refused when the vault is inside it as its pixels are
// copied. The watched capture folder sees only the files of captures that
// were stored, also when Kyv is killed in the middle of refused captures.
TEST_F(CaptureDisplayEndToEnd, WhatARuleRefusesNeverReachesTheDisk) {
    testing::Xvfb xvfb(640, 240);
    const std::string vault = testing::window_program(home_.path(), "vault");
    const FixtureWindow host(
        xvfb.display(),
        {.title = "Harmless Host", .rgb = 0x00FF00, .width = 300, .height = 200, .wm_state = true});
    const FixtureWindow mover(xvfb.display(), {.title = "Secret Vault",
                                               .x = 20,
                                               .y = 20,
                                               .width = 100,
                                               .height = 80,
                                               .program = vault,
                                               .moves = testing::WindowSpec::Moves{
                                                   .into = host.id(), .in_ms = 3, .out_ms = 3}});
    const FixtureWindow secret(xvfb.display(), {.title = "Secret Vault",
                                                .x = 320,
                                                .width = 100,
                                                .height = 80,
                                                .program = vault,
                                                .wm_state = true});
    const FixtureWindow calm(
        xvfb.display(),
        {.title = "Harmless Notes", .x = 440, .width = 100, .height = 80, .wm_state = true});
    std::vector<std::future<std::string>> cut_short;  // answered once Kyv is gone
    KyvProcess kyv(home_.path(), std::nullopt, xvfb.display());
    allow_observing(kyv);
    const std::string control = observe_window(kyv, calm.id());
    ASSERT_TRUE(control.starts_with("resolved ")) << control;
    const std::filesystem::path folder =
        kyv.call_resolved("env_capture_dir", json::object()).get<std::string>();
    FolderWatch watch(folder);

    const std::string refused = "rejected capture policy denies this target (vault / Secret Vault)";
    std::set<std::string> stored;  // the files of the captures answered
    int refused_count = 0;
    const auto note = [&](const std::string& answer) {
        if (answer == refused) {
            ++refused_count;
            return;
        }
        ASSERT_TRUE(answer.starts_with("resolved ")) << answer;
        const std::filesystem::path path =
            json::parse(answer.substr(9))["imagePath"].get<std::string>();
        stored.insert(path.filename().string());
    };
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(observe_window(kyv, secret.id()), refused);
        note(observe_window(kyv, host.id()));
        note(observe_window(kyv, calm.id()));
    }
    RecordProperty("refused", refused_count);
    EXPECT_GT(refused_count, 0);
    std::set<std::string> created = watch.created();
    EXPECT_EQ(created, stored);

    // Killed while refused captures run: none of them left a file.
    for (int i = 0; i < 6; ++i) {
        cut_short.push_back(
            display_call_async([&kyv, hwnd = secret.id()] { return observe_window(kyv, hwnd); }));
    }
    std::this_thread::sleep_for(milliseconds(20));
    testing::RoundTrips other(xvfb.display());
    (void)kyv.stop(SIGKILL);
    EXPECT_TRUE(other.answered_within(kDisplayAnswer));
    for (auto& answer : cut_short) {
        const std::string said = testing::wait_for_value(answer, "a capture cut short");
        EXPECT_TRUE(said == refused || said.starts_with("failed ")) << said;
    }
    EXPECT_TRUE(watch.created().empty());
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        left.insert(entry.path().filename().string());
    stored.insert(
        std::filesystem::path(json::parse(control.substr(9))["imagePath"].get<std::string>())
            .filename()
            .string());
    EXPECT_TRUE(std::ranges::includes(stored, left));
}

}  // namespace
}  // namespace kyv
