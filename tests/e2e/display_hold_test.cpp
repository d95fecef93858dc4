// What an X display that is held, silent, absent or restarted does to the
// real binary: its start never waits for the display, every call that needs
// the display is answered within 5 s of its ask, the hotkeys come back with
// a display that comes back, and Kyv's own captures of one window at once
// never fail each other.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixtures/kyv_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wait.hpp"
#include "fixtures/window_capture.hpp"
#include "fixtures/x_proxy.hpp"
#include "fixtures/xvfb.hpp"

namespace kyv {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using testing::FixtureWindow;
using testing::KyvProcess;
using HoldClock = std::chrono::steady_clock;

constexpr milliseconds kAnsweredAfterAsk{5000};
const std::string kHoldHeldText =
    "the X display is held by another program: it has not answered for 3 s";

milliseconds hold_since(HoldClock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(HoldClock::now() - start);
}

// hotkeys_status's reply.
json hotkeys_now(const KyvProcess& kyv) {
    const std::string answer = kyv.call("hotkeys_status");
    EXPECT_TRUE(answer.starts_with("resolved ")) << answer;
    return answer.starts_with("resolved ") ? json::parse(answer.substr(9)) : json();
}

// The default binding's outcome: registered, or waiting for the display
// because of `why`.
json default_hotkey(const std::optional<std::string>& why = std::nullopt) {
    json outcome = {{"outcome", why ? "failed" : "registered"},
                    {"action", "toggleOverlay"},
                    {"combo", "CTRL+ALT+S"}};
    if (why) outcome["because"] = "waiting for the X display: " + *why;
    return json::array({outcome});
}

// Whether the default binding waits for the display, for any reason.
bool hotkey_waits(const json& status) {
    return status.size() == 1 && status[0].value("outcome", "") == "failed" &&
           status[0].value("because", "").starts_with("waiting for the X display: ");
}

// The overlay's mode, as overlay_mode says it.
std::string overlay_now(const KyvProcess& kyv) {
    return kyv.call("overlay_mode");
}

// Presses CTRL+ALT+S on `display` and waits for the overlay to reach `mode`.
void press_default_hotkey(const KyvProcess& kyv, const std::string& display,
                          const std::string& mode) {
    testing::press_keys(display, {"Control_L", "Alt_L", "s"});
    testing::wait_until([&] { return overlay_now(kyv) == "resolved \"" + mode + "\""; },
                        "the hotkey to switch the overlay to " + mode);
}

// How a display keeps Kyv waiting: another program holds it (a server
// grab), or its server is stopped (SIGSTOP).
enum class Hold { Grab, Stop };

// The display held so while this lives.
class HeldDisplay {
  public:
    HeldDisplay(const testing::Xvfb& xvfb, Hold hold) {
        if (hold == Hold::Grab)
            grab_.emplace(xvfb.display());
        else
            stopped_.emplace(xvfb);
    }

  private:
    std::optional<testing::ForeignServerGrab> grab_;
    std::optional<testing::StoppedServer> stopped_;
};

// What a call waiting for a display held so gives up with: held by another
// program while its server runs, not answered while it is stopped.
std::string hold_words(Hold hold) {
    return hold == Hold::Grab
               ? "the X display is held by another program: it has not answered for [123] s"
               : "the X display has not answered for [123] s";
}

// What a call answered, and how long after its ask.
struct TimedAnswer {
    std::string answer;
    milliseconds took{0};
};

// `command` asked on a thread of its own.
std::future<TimedAnswer> ask_timed(const KyvProcess& kyv, std::string command, std::string args) {
    return std::async(std::launch::async,
                      [&kyv, command = std::move(command), args = std::move(args)] {
                          const auto at = HoldClock::now();
                          std::string answer = kyv.call(command, args);
                          return TimedAnswer{std::move(answer), hold_since(at)};
                      });
}

// One call of those that wait for the display, and what it answers while
// the display is held (a regular expression).
struct HeldCall {
    std::string command;
    std::string args;
    std::string answer;
};

// The calls that need the display or wait for one that does, with what
// they answer while it is held so.
std::vector<HeldCall> calls_under(Hold hold, std::int64_t window) {
    const std::string words = hold_words(hold);
    return {
        {"hotkeys_set",
         R"({"bindings":[{"action":"toggleOverlay","combo":"Ctrl+Alt+S","enabled":true}]})",
         "resolved \\[.*\\]"},
        {"hotkeys_status", "{}", "resolved \\[.*\\]"},
        {"hotkeys_clear", "{}", "resolved null"},
        {"env_capture_sources", "{}", "resolved \\[.*\\]"},
        {"env_observe", R"({"agentId":"kyv"})", "rejected " + words},
        {"env_observe_target",
         json{{"agentId", "kyv"}, {"target", {{"kind", "WINDOW"}, {"hwnd", window}}}}.dump(),
         "rejected window capture for unknown window \\(unknown process\\): " + words},
    };
}

// A capture asked while the display is held, once its display worker is
// opening its connection (Kyv asked the display nothing before).
std::future<TimedAnswer> capture_opening(const KyvProcess& kyv, std::int64_t window) {
    EXPECT_EQ(kyv.threads_named("kyv-x11"), 0u);
    auto opening = ask_timed(
        kyv, "env_observe_target",
        json{{"agentId", "kyv"}, {"target", {{"kind", "WINDOW"}, {"hwnd", window}}}}.dump());
    testing::wait_until([&] { return kyv.threads_named("kyv-x11") > 0; },
                        "a display worker to open its connection");
    std::this_thread::sleep_for(milliseconds(300));
    return opening;
}

class DisplayEndToEnd : public ::testing::Test {
  protected:
    // A home of its own for one run.
    std::filesystem::path home(const std::string& name) {
        const auto path = home_.path() / name;
        std::filesystem::create_directories(path);
        return path;
    }

    // Kyv started in `home` with DISPLAY `display`, and how long it took
    // until boot_health answered.
    std::unique_ptr<KyvProcess> start(const std::filesystem::path& at,
                                      const std::optional<std::string>& display,
                                      milliseconds& took) {
        const auto started = HoldClock::now();
        auto kyv = std::make_unique<KyvProcess>(at, std::nullopt, display);
        const std::string health = kyv->call("boot_health");
        took = hold_since(started);
        EXPECT_TRUE(health.starts_with("resolved {")) << health;
        return kyv;
    }

    testing::TempDir home_;
};

// Whatever the display does (another program holds it across the start, a
// listener takes the connection and never answers, nothing is there), Kyv
// answers boot_health while the display keeps its hotkeys waiting, they say
// they wait for the display and why, and a hotkeys_set is answered at once.
// Once the held display is let go, the hotkeys are registered and work; a
// Kyv whose display never answers stops cleanly.
TEST_F(DisplayEndToEnd, AStartNeverWaitsOnTheDisplay) {
    testing::Xvfb held(320, 120);
    // A socket path nothing listens on: a display number given back could be
    // taken by another test's server meanwhile.
    const std::string absent = (home_.path() / "no-display").string() + ":0";
    const testing::SilentDisplay silent;
    auto grab = std::make_unique<testing::ForeignServerGrab>(held.display());

    milliseconds without_display{0};
    (void)start(home("control"), std::nullopt, without_display);
    struct StartCase {
        std::string what;
        std::string display;
        std::string why;
    };
    const std::vector<StartCase> cases = {
        {"held", held.display(), "it has not answered the connection yet"},
        {"silent", silent.display(), "it has not answered the connection yet"},
        {"absent", absent, "could not open the X display \"" + absent + "\""},
    };
    std::vector<std::unique_ptr<KyvProcess>> runs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        milliseconds took{0};
        runs.push_back(start(home(cases[i].what), cases[i].display, took));
        RecordProperty("health_ms_" + cases[i].what, static_cast<int>(took.count()));
        // Until they say why they wait, or the wait limit.
        const auto deadline = HoldClock::now() + testing::kWaitLimit;
        json said = hotkeys_now(*runs[i]);
        while (said != default_hotkey(cases[i].why) && HoldClock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(50));
            said = hotkeys_now(*runs[i]);
        }
        EXPECT_EQ(said, default_hotkey(cases[i].why));
        const auto asked = HoldClock::now();
        EXPECT_TRUE(runs[i]
                        ->call("hotkeys_set", R"({"bindings":[{"action":"toggleOverlay",)"
                                              R"("combo":"Ctrl+Alt+S","enabled":true}]})")
                        .starts_with("resolved "));
        EXPECT_LT(hold_since(asked), kAnsweredAfterAsk);
        EXPECT_EQ(hotkeys_now(*runs[i]), default_hotkey(cases[i].why));
    }
    // A capture on the display that never answered is said not to answer,
    // within 5 s of its ask; nothing holds it.
    testing::allow_observing(*runs[1]);
    const auto asked_silent = HoldClock::now();
    EXPECT_EQ(runs[1]->call("env_observe", R"({"agentId":"kyv"})"),
              "rejected the X display has not answered for 3 s");
    EXPECT_LT(hold_since(asked_silent), kAnsweredAfterAsk);
    // Each answered while the display still keeps the hotkeys waiting: the
    // start asked nothing of it. How soon, against a start without a
    // display, is recorded (a busy machine makes starts vary by seconds).
    RecordProperty("health_ms_control", static_cast<int>(without_display.count()));

    // Let go: the hotkeys are registered and work.
    grab.reset();
    testing::wait_until([&] { return hotkeys_now(*runs[0]) == default_hotkey(); },
                        "the hotkeys once the display answers");
    press_default_hotkey(*runs[0], held.display(), "overlay");
    // The display that never answers keeps no stop waiting.
    const auto asked = HoldClock::now();
    const testing::KyvRun run = runs[1]->stop(SIGTERM);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_LT(hold_since(asked), kAnsweredAfterAsk);
}

// While another program holds the display, every call that asks it something
// (or waits behind one that does) is answered within 5 s of its ask: the
// hotkeys' set and status, the overlay's, the capture sources, a display and
// a window capture. The hotkeys then say why they wait; once the display is
// let go they are registered again and work.
TEST_F(DisplayEndToEnd, EveryCallIsAnsweredWithinFiveSecondsOfItsAsk) {
    testing::Xvfb xvfb(320, 120);
    const FixtureWindow window(xvfb.display(), {.title = "Harmless Notes", .wm_state = true});
    KyvProcess kyv(home_.path(), std::nullopt, xvfb.display());
    testing::allow_observing(kyv);
    testing::wait_until([&] { return hotkeys_now(kyv) == default_hotkey(); },
                        "the hotkeys to be registered");
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"hotkeys_set",
         R"({"bindings":[{"action":"toggleOverlay","combo":"Ctrl+Alt+S","enabled":true}]})"},
        {"hotkeys_status", "{}"},
        {"overlay_set_mode", R"({"mode":"overlay","operatorInitiated":true})"},
        {"overlay_mode", "{}"},
        {"env_capture_sources", "{}"},
        {"env_observe", R"({"agentId":"kyv"})"},
        {"env_observe_target",
         json{{"agentId", "kyv"}, {"target", {{"kind", "WINDOW"}, {"hwnd", window.id()}}}}.dump()},
    };
    {
        const testing::ForeignServerGrab grab(xvfb.display());
        std::vector<std::future<std::pair<std::string, milliseconds>>> asked;
        for (const auto& [command, args] : calls) {
            asked.push_back(std::async(std::launch::async, [&kyv, command, args] {
                const auto at = HoldClock::now();
                std::string answer = kyv.call(command, args);
                return std::pair(std::move(answer), hold_since(at));
            }));
            std::this_thread::sleep_for(milliseconds(100));
        }
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(calls[i].first);
            const auto [answer, took] = testing::wait_for_value(asked[i], "an answer");
            RecordProperty("answered_ms_" + calls[i].first, static_cast<int>(took.count()));
            EXPECT_LT(took, kAnsweredAfterAsk) << answer;
            EXPECT_TRUE(answer.starts_with("resolved ") ||
                        answer.find(kHoldHeldText) != std::string::npos)
                << answer;
        }
        EXPECT_EQ(hotkeys_now(kyv), default_hotkey(kHoldHeldText));
    }
    testing::wait_until([&] { return hotkeys_now(kyv) == default_hotkey(); },
                        "the hotkeys once the display is let go");
    press_default_hotkey(kyv, xvfb.display(), "normal");
}

// One way of holding the display, with or without a capture that opens its
// connection under the hold before the other calls are asked.
struct HoldCase {
    std::string name;
    Hold hold;
    bool capture_first;

    friend void PrintTo(const HoldCase& c, std::ostream* out) { *out << c.name; }
};

// An Xvfb with one window, and Kyv on it, allowed to observe, its hotkeys
// registered; the calls to ask under the case's hold.
class DisplayHoldEndToEnd : public DisplayEndToEnd, public ::testing::WithParamInterface<HoldCase> {
  protected:
    DisplayHoldEndToEnd() {
        testing::allow_observing(kyv_);
        testing::wait_until([&] { return hotkeys_now(kyv_) == default_hotkey(); },
                            "the hotkeys to be registered");
    }

    testing::Xvfb xvfb_{320, 120};
    const FixtureWindow window_{xvfb_.display(), {.title = "Harmless Notes", .wm_state = true}};
    KyvProcess kyv_{home(GetParam().name), std::nullopt, xvfb_.display()};
    const std::vector<HeldCall> calls_ = calls_under(GetParam().hold, window_.id());
};

// A capture whose display worker opens its connection while the display is
// held (another program grabs the server) or stopped (SIGSTOP) keeps no
// other call waiting: the hotkeys' set, status and clear, the capture
// sources, a display and a window capture asked after it are each answered
// within 5 s of their ask, a capture with the words of the hold; the hotkeys
// say that their registration is under way while their pass waits, and then
// what keeps them waiting. Beside each, the control: the same calls with no
// capture opening first. Once the display answers again the hotkeys are
// registered and work.
TEST_P(DisplayHoldEndToEnd, NoCallWaitsBehindACaptureThatOpensUnderTheHold) {
    const HoldCase& c = GetParam();
    const json under_way = json::array({{{"outcome", "failed"},
                                         {"action", "toggleOverlay"},
                                         {"combo", "CTRL+ALT+S"},
                                         {"because", "its registration is under way"}}});
    // Declared first, so that a failure lets the display go before it waits
    // for them.
    std::vector<std::future<TimedAnswer>> asked;
    std::optional<std::future<TimedAnswer>> first;
    {
        const HeldDisplay held(xvfb_, c.hold);
        if (c.capture_first) first = capture_opening(kyv_, window_.id());
        // hotkeys_set first: while its pass waits, the binding reads as
        // under way; the others asked one after the other meanwhile.
        asked.push_back(ask_timed(kyv_, calls_[0].command, calls_[0].args));
        const auto set_at = HoldClock::now();
        bool seen_under_way = false;
        while (!seen_under_way && hold_since(set_at) < kAnsweredAfterAsk &&
               asked[0].wait_for(milliseconds(50)) == std::future_status::timeout)
            seen_under_way = hotkeys_now(kyv_) == under_way;
        EXPECT_TRUE(seen_under_way);
        for (std::size_t i = 1; i < calls_.size(); ++i) {
            asked.push_back(ask_timed(kyv_, calls_[i].command, calls_[i].args));
            std::this_thread::sleep_for(milliseconds(100));
        }
        if (first) asked.push_back(std::move(*first));
        for (std::size_t i = 0; i < asked.size(); ++i) {
            const HeldCall& call = i < calls_.size() ? calls_[i] : calls_.back();
            const std::string what = i < calls_.size() ? call.command : "first_capture";
            SCOPED_TRACE(what);
            const TimedAnswer answered = testing::wait_for_value(asked[i], "an answer");
            RecordProperty("answered_ms_" + what, static_cast<int>(answered.took.count()));
            EXPECT_LT(answered.took, kAnsweredAfterAsk) << answered.answer;
            EXPECT_TRUE(std::regex_match(answered.answer, std::regex(call.answer)))
                << answered.answer;
            if (c.hold == Hold::Stop) {
                EXPECT_EQ(answered.answer.find("held by another program"), std::string::npos);
            }
        }
        // The binding set again waits for the display, saying why.
        asked.push_back(ask_timed(kyv_, calls_[0].command, calls_[0].args));
        const TimedAnswer again = testing::wait_for_value(asked.back(), "the binding set again");
        EXPECT_LT(again.took, kAnsweredAfterAsk);
        EXPECT_TRUE(again.answer.starts_with("resolved ")) << again.answer;
        const json status = hotkeys_now(kyv_);
        ASSERT_TRUE(hotkey_waits(status)) << status.dump();
        EXPECT_TRUE(
            std::regex_match(status[0]["because"].get<std::string>(),
                             std::regex("waiting for the X display: " + hold_words(c.hold))))
            << status.dump();
    }
    testing::wait_until([&] { return hotkeys_now(kyv_) == default_hotkey(); },
                        "the hotkeys once the display answers again");
    press_default_hotkey(kyv_, xvfb_.display(), "overlay");
}

// Ten calls at once under the hold (behind a capture that opens its
// connection first, or not) are each answered within 5 s of their ask, and
// hold no thread past their answer: every thread of Kyv's pool ends while
// the display is still held (an idle one ends 10 s after its last task).
TEST_P(DisplayHoldEndToEnd, TenCallsAtOnceEachAnswerAndHoldNoThread) {
    const HoldCase& c = GetParam();
    kyv_.wait_start_settled();
    // Declared first, so that a failure lets the display go before it waits
    // for them.
    std::vector<std::future<TimedAnswer>> asked;
    std::future<TimedAnswer> first;
    const HeldDisplay held(xvfb_, c.hold);
    if (c.capture_first) first = capture_opening(kyv_, window_.id());
    for (std::size_t i = 0; i < 10; ++i) {
        const HeldCall& call = calls_[i % calls_.size()];
        asked.push_back(ask_timed(kyv_, call.command, call.args));
    }
    milliseconds longest{0};
    for (std::size_t i = 0; i < asked.size(); ++i) {
        const HeldCall& call = calls_[i % calls_.size()];
        SCOPED_TRACE(call.command);
        const TimedAnswer answered = testing::wait_for_value(asked[i], "an answer");
        longest = std::max(longest, answered.took);
        EXPECT_LT(answered.took, kAnsweredAfterAsk) << answered.answer;
        EXPECT_TRUE(std::regex_match(answered.answer, std::regex(call.answer))) << answered.answer;
    }
    if (first.valid()) {
        EXPECT_LT(testing::wait_for_value(first, "the capture opening first").took,
                  kAnsweredAfterAsk);
    }
    RecordProperty("longest_ms", static_cast<int>(longest.count()));
    testing::wait_until([&] { return kyv_.threads_named("kyv-blocking") == 0; },
                        "every thread of the pool to be idle and end");
}

INSTANTIATE_TEST_SUITE_P(
    Holds, DisplayHoldEndToEnd,
    ::testing::Values(HoldCase{"GrabWithACaptureOpeningFirst", Hold::Grab, true},
                      HoldCase{"GrabControl", Hold::Grab, false},
                      HoldCase{"StopWithACaptureOpeningFirst", Hold::Stop, true},
                      HoldCase{"StopControl", Hold::Stop, false}),
    [](const ::testing::TestParamInfo<HoldCase>& hold_case) { return hold_case.param.name; });

// A capture under way when another program takes the display, after the
// display kept it waiting 2.4 s and answered again for a moment, is
// answered within 5 s of its ask, saying how long the display has not
// answered.
TEST_F(DisplayEndToEnd, TheBoundCountsFromTheAsk) {
    testing::Xvfb xvfb(640, 240);
    const FixtureWindow crowded(xvfb.display(), {.title = "Harmless Shell",
                                                 .width = 300,
                                                 .height = 200,
                                                 .wm_state = true,
                                                 .children = 1000});
    KyvProcess kyv(home_.path(), std::nullopt, xvfb.display());
    testing::allow_observing(kyv);
    ASSERT_TRUE(testing::observe_window(kyv, crowded.id()).starts_with("resolved "));

    auto grab = std::make_unique<testing::ForeignServerGrab>(xvfb.display());
    const auto asked = HoldClock::now();
    auto answer =
        std::async(std::launch::async, [&] { return testing::observe_window(kyv, crowded.id()); });
    std::this_thread::sleep_until(asked + milliseconds(2400));
    grab.reset();
    std::this_thread::sleep_for(milliseconds(20));
    grab = std::make_unique<testing::ForeignServerGrab>(xvfb.display());
    const std::string said = testing::wait_for_value(answer, "the capture");
    const milliseconds took = hold_since(asked);
    grab.reset();
    RecordProperty("answered_ms", static_cast<int>(took.count()));
    EXPECT_LT(took, kAnsweredAfterAsk) << said;
    EXPECT_TRUE(std::regex_match(
        said, std::regex("rejected window capture for unknown window \\(unknown process\\): the X "
                         "display is held by another program: it has not answered for [123] s")))
        << said;
}

// The X server stops and starts again on the same display while Kyv runs:
// the hotkeys say they wait for the display from the moment it is gone until
// it is back, then they are registered again and a press through the new
// server switches the overlay, without a restart of Kyv.
TEST_F(DisplayEndToEnd, HotkeysComeBackWhenTheXServerDoes) {
    testing::Xvfb xvfb(320, 120, true);
    KyvProcess kyv(home_.path(), std::nullopt, xvfb.display());
    testing::wait_until([&] { return hotkeys_now(kyv) == default_hotkey(); },
                        "the hotkeys to be registered");
    press_default_hotkey(kyv, xvfb.display(), "overlay");

    xvfb.stop();
    testing::wait_until([&] { return hotkey_waits(hotkeys_now(kyv)); },
                        "the hotkeys to say the display is gone");
    // Said all the while the server is away, whatever the reason given.
    for (int i = 0; i < 30; ++i) {
        const json status = hotkeys_now(kyv);
        ASSERT_TRUE(hotkey_waits(status)) << status.dump();
        std::this_thread::sleep_for(milliseconds(50));
    }
    xvfb.start();
    testing::wait_until([&] { return hotkeys_now(kyv) == default_hotkey(); },
                        "the hotkeys once the server is back");
    press_default_hotkey(kyv, xvfb.display(), "normal");
    const testing::KyvRun run = kyv.stop(SIGTERM);
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

// The X server goes and comes back again and again, killed or stopped,
// back at once or after a while, as a user who logs out and in leaves it
// while captures of its windows and of its capture sources run all along:
// after each return the hotkeys are registered again, a press switches the
// overlay once, and a capture of a window of the new server works. At the
// end Kyv holds no more display threads and X connections than it may, and
// no more descriptors than after the first return.
TEST_F(DisplayEndToEnd, XRestartsUnderCapturesLeaveNothingStuck) {
    struct Return {
        bool killed;
        milliseconds away;
    };
    const std::vector<Return> returns = {{false, milliseconds(0)},    {true, milliseconds(0)},
                                         {false, milliseconds(1500)}, {true, milliseconds(300)},
                                         {true, milliseconds(0)},     {false, milliseconds(0)},
                                         {true, milliseconds(1500)},  {false, milliseconds(300)},
                                         {true, milliseconds(0)},     {false, milliseconds(0)}};
    testing::Xvfb xvfb(320, 240, true);
    KyvProcess kyv(home_.path(), std::nullopt, xvfb.display());
    testing::allow_observing(kyv);
    testing::wait_until([&] { return hotkeys_now(kyv) == default_hotkey(); },
                        "the hotkeys to be registered");

    // The windows the loops capture: those of the server up now.
    std::mutex windows_mutex;
    std::vector<std::int64_t> windows;
    // Stopped and joined when the test ends, however it ends.
    std::vector<std::jthread> loops;
    for (std::size_t i = 0; i < 3; ++i) {
        loops.emplace_back([&, i](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
                std::int64_t window = 0;
                {
                    const std::lock_guard lock(windows_mutex);
                    if (i < windows.size()) window = windows[i];
                }
                if (window != 0)
                    (void)testing::observe_window(kyv, window);
                else
                    std::this_thread::sleep_for(milliseconds(20));
            }
        });
    }
    loops.emplace_back([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) (void)kyv.call("env_capture_sources");
    });

    std::vector<std::unique_ptr<FixtureWindow>> shown;
    std::string mode = "normal";
    std::size_t first_descriptors = 0;
    for (std::size_t round = 0; round < returns.size(); ++round) {
        SCOPED_TRACE("return " + std::to_string(round + 1));
        {
            const std::lock_guard lock(windows_mutex);
            windows.clear();
        }
        if (returns[round].killed)
            xvfb.kill();
        else
            xvfb.stop();
        shown.clear();
        std::this_thread::sleep_for(returns[round].away);
        xvfb.start();
        const auto back = HoldClock::now();
        testing::wait_until([&] { return hotkeys_now(kyv) == default_hotkey(); },
                            "the hotkeys once the server is back");
        RecordProperty("registered_ms_" + std::to_string(round + 1),
                       static_cast<int>(hold_since(back).count()));
        mode = mode == "normal" ? "overlay" : "normal";
        press_default_hotkey(kyv, xvfb.display(), mode);
        for (int i = 0; i < 3; ++i) {
            shown.push_back(std::make_unique<FixtureWindow>(
                xvfb.display(), testing::WindowSpec{.title = "Harmless Notes " + std::to_string(i),
                                                    .rgb = 0x00FF00u << (8 * i),
                                                    .wm_state = true}));
        }
        const std::string captured = testing::observe_window(kyv, shown[0]->id());
        EXPECT_TRUE(captured.starts_with("resolved ")) << captured;
        {
            const std::lock_guard lock(windows_mutex);
            for (const auto& window : shown) windows.push_back(window->id());
        }
        if (round == 0) first_descriptors = kyv.descriptors();
    }
    // The press after the last return switched the overlay once.
    EXPECT_EQ(overlay_now(kyv), "resolved \"" + mode + "\"");
    const std::size_t last_descriptors = kyv.descriptors();
    loops.clear();
    RecordProperty("descriptors_first", static_cast<int>(first_descriptors));
    RecordProperty("descriptors_last", static_cast<int>(last_descriptors));
    EXPECT_LE(last_descriptors, first_descriptors + 12);
    EXPECT_LE(kyv.threads_named("kyv-x11"), 4u);
    EXPECT_EQ(kyv.threads_named("kyv-x11-keys"), 1u);
    testing::ForeignServerGrab counter(xvfb.display());
    EXPECT_LE(counter.connections_of(kyv.pid()), 5u);
}

// One of Kyv's own connections to the display is taken and never answered
// (a proxy holds it) while the display answers every other: captures asked
// meanwhile are each answered within 5 s of their ask, done or saying that
// Kyv's own connection still waits for the server, never that another
// program holds the display. Once the connection goes through, captures
// work again; the control, another program grabbing the server after that,
// is said to hold it.
TEST_F(DisplayEndToEnd, AConnectionOfKyvsOwnLeftWaitingIsSaidSo) {
    testing::Xvfb xvfb(320, 120);
    const FixtureWindow window(xvfb.display(), {.title = "Harmless Notes", .wm_state = true});
    testing::XProxy proxy(xvfb);
    KyvProcess kyv(home_.path(), std::nullopt, proxy.display());
    testing::allow_observing(kyv);
    testing::wait_until([&] { return hotkeys_now(kyv) == default_hotkey(); },
                        "the hotkeys to be registered");

    proxy.hold_next();
    std::vector<HeldCall> captures = calls_under(Hold::Grab, window.id());
    captures.erase(captures.begin(), captures.begin() + 4);  // the captures only
    const std::string own_words =
        "Kyv's own connection to the X display is still waiting for the server, which answers "
        "other connections: it has not answered it for [123] s";
    std::vector<std::future<TimedAnswer>> asked;
    asked.push_back(ask_timed(kyv, captures[1].command, captures[1].args));
    testing::wait_until([&] { return proxy.held() == 1; }, "a connection of Kyv's to be held");
    for (int i = 0; i < 6; ++i) {
        asked.push_back(ask_timed(kyv, captures[i % 2].command, captures[i % 2].args));
        std::this_thread::sleep_for(milliseconds(200));
    }
    milliseconds longest{0};
    for (auto& answer : asked) {
        const TimedAnswer answered = testing::wait_for_value(answer, "a capture");
        longest = std::max(longest, answered.took);
        EXPECT_LT(answered.took, kAnsweredAfterAsk) << answered.answer;
        EXPECT_TRUE(answered.answer.starts_with("resolved ") ||
                    std::regex_match(answered.answer, std::regex("rejected (.*: )?" + own_words)))
            << answered.answer;
    }

    RecordProperty("longest_ms", static_cast<int>(longest.count()));
    proxy.release();
    testing::wait_until(
        [&] { return testing::observe_window(kyv, window.id()).starts_with("resolved "); },
        "a capture once the connection goes through");
    const testing::ForeignServerGrab grab(xvfb.display());
    auto under_grab = ask_timed(kyv, captures[1].command, captures[1].args);
    const TimedAnswer held = testing::wait_for_value(under_grab, "a capture under a grab");
    EXPECT_LT(held.took, kAnsweredAfterAsk) << held.answer;
    EXPECT_TRUE(std::regex_match(held.answer, std::regex(captures[1].answer))) << held.answer;
}

// Four captures of one window at once, round after round, with no
// compositing manager: each redirects the window itself or uses the
// redirect another made, and none fails because another ended first.
TEST_F(DisplayEndToEnd, CapturesOfOneWindowAtOnceNeverFailEachOther) {
    testing::Xvfb xvfb(320, 120);
    const FixtureWindow window(xvfb.display(), {.title = "Harmless Notes", .wm_state = true});
    KyvProcess kyv(home_.path(), std::nullopt, xvfb.display());
    testing::allow_observing(kyv);
    constexpr int kRounds = 150;
    int failed = 0;
    std::string first_failure;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::future<std::string>> asked;
        for (int i = 0; i < 4; ++i) {
            asked.push_back(std::async(std::launch::async, [&kyv, hwnd = window.id()] {
                return testing::observe_window(kyv, hwnd);
            }));
        }
        for (auto& answer : asked) {
            const std::string said = testing::wait_for_value(answer, "a capture");
            if (said.starts_with("resolved ")) continue;
            if (failed++ == 0) first_failure = said;
        }
    }
    RecordProperty("failed", failed);
    EXPECT_EQ(failed, 0) << first_failure;
}

}  // namespace
}  // namespace kyv
